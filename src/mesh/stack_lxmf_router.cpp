/*
 * Translates between the app's message router interface and the LXMF router underneath. Outbound
 * messages are rebuilt as outgoing messages and remembered by address, so that a later cancel can
 * find them; inbound and dropped messages are copied into the app's structs inside callback
 * wrappers. Download progress is not pushed but computed from the router's state when asked.
 * mutex_ guards just the outgoing map and the chosen node, and is never held during a call into
 * the router.
 */
#include "mesh/stack_lxmf_router.h"

#include <algorithm>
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

// Called only from the default branch of propagation_sync_of, so progress states do not get here.
// Four states share the value refused, and any state without a case of its own counts as
// malformed.
PropagationSync::Failure failure_of(lxmf::SyncState state) {
  using Failure = PropagationSync::Failure;
  switch (state) {
    case lxmf::SyncState::no_path: return Failure::no_path;
    case lxmf::SyncState::link_failed: return Failure::link_failed;
    case lxmf::SyncState::transfer_failed: return Failure::transfer_failed;
    case lxmf::SyncState::no_identity_rcvd: return Failure::no_identity;
    case lxmf::SyncState::no_access: return Failure::no_access;
    case lxmf::SyncState::invalid_key:
    case lxmf::SyncState::invalid_data:
    case lxmf::SyncState::invalid_stamp:
    case lxmf::SyncState::not_found: return Failure::refused;
    case lxmf::SyncState::throttled: return Failure::throttled;
    case lxmf::SyncState::node_timeout: return Failure::node_timeout;
    default: return Failure::malformed;
  }
}

}  // namespace

PropagationSync propagation_sync_of(lxmf::SyncState state, std::pair<std::size_t, std::size_t> result) {
  using State = PropagationSync::State;
  PropagationSync sync;
  switch (state) {
    case lxmf::SyncState::idle: sync.state = State::idle; break;
    case lxmf::SyncState::path_requested: sync.state = State::path; break;
    case lxmf::SyncState::link_establishing:
    case lxmf::SyncState::link_established: sync.state = State::connecting; break;
    case lxmf::SyncState::request_sent:
    case lxmf::SyncState::receiving:
    case lxmf::SyncState::response_received: sync.state = State::receiving; break;
    case lxmf::SyncState::complete:
      sync.state = State::done;
      // Clamped before the subtraction, because the counts are unsigned and would wrap: (5, 2)
      // gives 2 duplicates and 3 received, while (2, 5) gives 2 and 0 instead of a huge number.
      sync.duplicates = std::min(result.second, result.first);
      sync.received = result.first - sync.duplicates;
      break;
    // Any state not listed above is reported as failed, so a new progress state needs its own case
    // here.
    default:
      sync.state = State::failed;
      sync.failure = failure_of(state);
      break;
  }
  return sync;
}

DestinationPtr StackLXMRouter::register_delivery_identity(IdentityPtr identity, const std::string& display_name) {
  return wrap_destination(router_->register_delivery_identity(stack_identity(identity), display_name));
}

void StackLXMRouter::register_delivery_callback(std::function<void(const InboundMessage&)> callback) {
  // An empty function must be passed on as null: wrapped in the lambda it would look set and throw
  // std::bad_function_call at the first message.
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
  // The router goes first: if it throws, the earlier node stays on record.
  router_->set_outbound_propagation_node(destination_hash);
  std::lock_guard lock(mutex_);
  propagation_node_ = destination_hash;
}

std::optional<Bytes> StackLXMRouter::outbound_propagation_node() const {
  std::lock_guard lock(mutex_);
  return propagation_node_;
}

void StackLXMRouter::request_messages_from_propagation_node() { router_->request_messages_from_propagation_node(); }

PropagationSync StackLXMRouter::propagation_sync() const {
  return propagation_sync_of(router_->sync_state(), router_->last_sync_result());
}

void StackLXMRouter::announce(const Bytes& destination_hash) { router_->announce(destination_hash); }

void StackLXMRouter::set_display_name(const std::string& display_name) { router_->set_display_name(display_name); }

void StackLXMRouter::handle_outbound(LXMessagePtr message) {
  if (!message) throw std::invalid_argument("no message");
  rns::DestinationRef destination;
  // A message without a destination object is allowed and relies on destination_hash(); a foreign
  // one throws instead of being taken for a missing one.
  if (message->destination()) {
    destination = stack_destination(message->destination());
    if (!destination) throw std::invalid_argument("the recipient destination was not made by this stack");
  }
  auto outgoing = std::make_shared<lxmf::OutgoingMessage>(
      std::move(destination), stack_destination(message->source()), message->content(), message->title(),
      method_of(message->desired_method()), message->destination_hash());
  outgoing->register_delivery_callback([message](lxmf::OutgoingMessage&) { message->notify_delivered(); });
  outgoing->register_failed_callback([message](lxmf::OutgoingMessage&) { message->notify_failed(); });
  {
    std::lock_guard lock(mutex_);
    // Each send clears out entries whose outgoing message is gone, so the map does not keep
    // growing with finished messages.
    std::erase_if(outgoing_, [](const auto& entry) { return entry.second.expired(); });
    // Recorded before the router gets the message, so a cancel can find it from the moment sending
    // starts. Sending the same message again replaces the entry, and a cancel then reaches only
    // the newer one.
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
    // Takes a strong reference under the lock, so the outgoing message stays alive once mutex_ is
    // released. The router is called after that, because a callback re-entering this class on the
    // same thread would otherwise deadlock.
    outgoing = it->second.lock();
    if (!outgoing) outgoing_.erase(it);
  }
  if (outgoing) router_->cancel_outbound(outgoing);
}

}  // namespace meshlark::mesh
