// Our LXMF router (lxmf::Router) behind the seam (mesh::LXMRouter).
//
// Messages: each app message handed to handle_outbound becomes an
// lxmf::OutgoingMessage with the same recipient, source, title, content and
// method; its delivered and failed outcomes call the app message's
// notify_delivered and notify_failed, on the router's callback thread, once
// each at most. cancel_outbound finds the outgoing message made for the same
// app message and cancels it, for as long as the router still holds it.
//
// Propagation node downloads: the router's sync states fold into the
// seam's six (path, connecting, receiving, done, failed, idle), and its
// error states into the failure that ended the download.
//
// Identities and destinations: those handed in must be the ones the stack
// adapters made (StackIdentity, StackDestination); they map back to the rns
// objects they wrap. Received messages reach the app with their source
// destination wrapped the same way.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "lxmf/router.h"
#include "mesh/lxmf.h"

namespace meshlark::mesh {

// The router's download state and last result (messages, duplicates) as the
// seam reports them.
PropagationSync propagation_sync_of(lxmf::SyncState state, std::pair<std::size_t, std::size_t> result);

class StackLXMRouter : public LXMRouter {
 public:
  // `router` is never null.
  explicit StackLXMRouter(std::shared_ptr<lxmf::Router> router) : router_(std::move(router)) {}

  // Throws std::invalid_argument for an identity not made by the stack adapters.
  DestinationPtr register_delivery_identity(IdentityPtr identity, const std::string& display_name) override;
  void register_delivery_callback(std::function<void(const InboundMessage&)> callback) override;
  void register_dropped_callback(std::function<void(const DroppedMessage&)> callback) override;
  void set_outbound_propagation_node(const std::optional<Bytes>& destination_hash) override;
  std::optional<Bytes> outbound_propagation_node() const override;
  void request_messages_from_propagation_node() override;
  PropagationSync propagation_sync() const override;
  void announce(const Bytes& destination_hash) override;
  void set_display_name(const std::string& display_name) override;
  // Throws std::invalid_argument for a recipient destination not made by the
  // stack adapters, and whatever lxmf::Router::handle_outbound throws.
  void handle_outbound(LXMessagePtr message) override;
  void cancel_outbound(const LXMessagePtr& message) override;

  // The router underneath.
  const std::shared_ptr<lxmf::Router>& router() const { return router_; }

 private:
  std::shared_ptr<lxmf::Router> router_;
  // The outgoing message made for each app message; an entry expires when
  // the router lets go of the outgoing message. Keys stay valid while their
  // entry lives: the outgoing message's callbacks hold the app message.
  mutable std::mutex mutex_;
  std::map<const LXMessage*, std::weak_ptr<lxmf::OutgoingMessage>> outgoing_;  // guarded by mutex_
  std::optional<Bytes> propagation_node_;  // the last node the router accepted; guarded by mutex_
};

}  // namespace meshlark::mesh
