#include "mesh/stack_lxmf_router.h"

#include <stdexcept>

#include "mesh/stack_destination.h"
#include "mesh/stack_identity.h"

namespace meshlark::mesh {

namespace {

lxmf::Method method_of(LXMessage::Method method) {
  switch (method) {
    case LXMessage::OPPORTUNISTIC: return lxmf::Method::opportunistic;
    case LXMessage::PROPAGATED: return lxmf::Method::propagated;
    case LXMessage::DIRECT: return lxmf::Method::direct;
  }
  return lxmf::Method::direct;
}

InboundMessage inbound_of(const lxmf::InboundMessage& message) {
  InboundMessage inbound;
  inbound.source_hash = message.source_hash;
  inbound.source = wrap_destination(message.source);
  inbound.title = message.title;
  inbound.content = message.content;
  inbound.timestamp = message.timestamp;
  inbound.hash = message.hash;
  inbound.signature_validated = message.signature_validated;
  inbound.signature = message.signature;
  inbound.signed_part = message.signed_part;
  return inbound;
}

DroppedMessage::Reason reason_of(lxmf::DroppedMessage::Reason reason) {
  switch (reason) {
    case lxmf::DroppedMessage::Reason::signature_invalid: return DroppedMessage::Reason::signature_invalid;
  }
  return DroppedMessage::Reason::signature_invalid;
}

}  // namespace

DestinationPtr StackLXMRouter::register_delivery_identity(IdentityPtr identity, const std::string& display_name) {
  return wrap_destination(router_->register_delivery_identity(stack_identity(identity), display_name));
}

void StackLXMRouter::register_delivery_callback(std::function<void(const InboundMessage&)> callback) {
  if (!callback) {
    router_->register_delivery_callback(nullptr);
    return;
  }
  router_->register_delivery_callback(
      [callback = std::move(callback)](const lxmf::InboundMessage& message) { callback(inbound_of(message)); });
}

void StackLXMRouter::register_dropped_callback(std::function<void(const DroppedMessage&)> callback) {
  if (!callback) {
    router_->register_dropped_callback(nullptr);
    return;
  }
  router_->register_dropped_callback([callback = std::move(callback)](const lxmf::DroppedMessage& message) {
    callback(DroppedMessage{message.source_hash, message.hash, reason_of(message.reason)});
  });
}

void StackLXMRouter::set_outbound_propagation_node(const std::optional<Bytes>& destination_hash) {
  router_->set_outbound_propagation_node(destination_hash);
}

void StackLXMRouter::announce(const Bytes& destination_hash) { router_->announce(destination_hash); }

void StackLXMRouter::set_display_name(const std::string& display_name) { router_->set_display_name(display_name); }

void StackLXMRouter::handle_outbound(LXMessagePtr message) {
  if (!message) throw std::invalid_argument("no message");
  rns::DestinationRef destination;
  if (message->destination()) {
    destination = stack_destination(message->destination());
    if (!destination) throw std::invalid_argument("the recipient destination was not made by this stack");
  }
  auto outgoing = std::make_shared<lxmf::OutgoingMessage>(std::move(destination), stack_destination(message->source()),
                                                          message->content(), message->title(),
                                                          method_of(message->desired_method()),
                                                          message->destination_hash());
  outgoing->register_delivery_callback([message](lxmf::OutgoingMessage&) { message->notify_delivered(); });
  outgoing->register_failed_callback([message](lxmf::OutgoingMessage&) { message->notify_failed(); });
  {
    std::lock_guard lock(mutex_);
    std::erase_if(outgoing_, [](const auto& entry) { return entry.second.expired(); });
    outgoing_[message.get()] = outgoing;
  }
  router_->handle_outbound(std::move(outgoing));
}

void StackLXMRouter::cancel_outbound(const LXMessagePtr& message) {
  lxmf::OutgoingMessageRef outgoing;
  {
    std::lock_guard lock(mutex_);
    auto it = outgoing_.find(message.get());
    if (it == outgoing_.end()) return;
    outgoing = it->second.lock();
    if (!outgoing) outgoing_.erase(it);
  }
  if (outgoing) router_->cancel_outbound(outgoing);
}

}  // namespace meshlark::mesh
