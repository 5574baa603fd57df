// The operations through which Meshlark reaches an LXMF router.
//
// Like the Reticulum seam, the router is an object the app is given. Its
// callbacks run on the router's own threads; the router never holds a lock of
// its own while calling out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mesh/reticulum.h"

namespace meshlark::mesh {

// One outgoing LXMF message as the app builds it. The router reads its fields
// and reports the outcome through the two registered callbacks, each called at
// most once, on a router thread.
class LXMessage {
 public:
  enum Method : int { OPPORTUNISTIC = 0x01, DIRECT = 0x02, PROPAGATED = 0x03 };
  using Callback = std::function<void(LXMessage&)>;

  // `destination` may be null only for PROPAGATED delivery, in which case
  // `destination_hash` names the recipient.
  LXMessage(DestinationPtr destination, DestinationPtr source, std::string content, std::string title,
            Method desired_method, std::optional<Bytes> destination_hash = std::nullopt)
      : destination_(std::move(destination)),
        source_(std::move(source)),
        content_(std::move(content)),
        title_(std::move(title)),
        desired_method_(desired_method),
        destination_hash_(destination_hash ? std::move(*destination_hash)
                                           : (destination_ ? destination_->hash() : Bytes{})) {}

  const DestinationPtr& destination() const { return destination_; }
  const DestinationPtr& source() const { return source_; }
  const std::string& content() const { return content_; }  // bytes (UTF-8 as the app builds it)
  const std::string& title() const { return title_; }      // bytes; empty for no subject
  Method desired_method() const { return desired_method_; }
  const Bytes& destination_hash() const { return destination_hash_; }

  void register_delivery_callback(Callback callback) {
    std::lock_guard lock(mutex_);
    delivery_callback_ = std::move(callback);
  }
  void register_failed_callback(Callback callback) {
    std::lock_guard lock(mutex_);
    failed_callback_ = std::move(callback);
  }

  // Called by the router. Each outcome is reported once at most; the lock is
  // released before the callback runs.
  void notify_delivered() { fire(delivery_callback_, delivered_fired_); }
  void notify_failed() { fire(failed_callback_, failed_fired_); }

 private:
  void fire(Callback& slot, bool& fired) {
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      if (fired) return;
      fired = true;
      callback = slot;
    }
    if (callback) callback(*this);
  }

  DestinationPtr destination_;
  DestinationPtr source_;
  std::string content_;
  std::string title_;
  Method desired_method_;
  Bytes destination_hash_;

  std::mutex mutex_;
  Callback delivery_callback_;
  Callback failed_callback_;
  bool delivered_fired_ = false;
  bool failed_fired_ = false;
};
using LXMessagePtr = std::shared_ptr<LXMessage>;

// One message delivered to us, as the router hands it to the app.
//
// The router checks each message's signature against the sender's identity
// when it knows that identity, and drops the message when the check fails.
// A message from a sender it has no identity for is delivered unvalidated,
// with the signature and the bytes it covers, so that the app can check it
// once the sender's identity turns up: identity->validate(signature, signed_part).
struct InboundMessage {
  Bytes source_hash;                 // always present
  DestinationPtr source;             // null when the router has no destination for the sender
  std::string title;                 // bytes, may be empty
  std::string content;               // bytes, may be empty
  std::optional<double> timestamp;   // seconds since the epoch
  Bytes hash;                        // may be empty
  bool signature_validated = false;  // checked against the sender's known identity
  Bytes signature;                   // when not validated: the sender's signature
  Bytes signed_part;                 // when not validated: what the signature covers
};

// A received message the router dropped, reported for the app's log.
struct DroppedMessage {
  enum class Reason {
    signature_invalid,  // the signature is not the sender's known identity's
  };
  Bytes source_hash;
  Bytes hash;
  Reason reason = Reason::signature_invalid;
};

// Where the download of the messages waiting for us at the propagation node
// stands: the one under way, or else how the last one ended.
struct PropagationSync {
  enum class State {
    idle,        // none since start-up
    path,        // waiting for a path to the node
    connecting,  // establishing the link, identifying
    receiving,   // listing and downloading the messages
    done,        // the last one finished
    failed,      // the last one ended early; `failure` says why
  };
  // Why a download ended early.
  enum class Failure {
    none,
    no_path,          // no path to the node turned up in time
    link_failed,      // the link to the node never came up
    transfer_failed,  // the link went down, or a request failed, during the transfer
    no_identity,      // the node did not get our identity
    no_access,        // the node does not let this identity download
    refused,          // the node refused the request (a key, data or stamp it would not take)
    throttled,        // the node asked us to come back later
    node_timeout,     // the node gave up on the request
    malformed,        // the node's answer could not be read
  };
  State state = State::idle;
  Failure failure = Failure::none;  // for State::failed
  std::size_t received = 0;         // for State::done: new messages delivered by the download
  std::size_t duplicates = 0;       // for State::done: downloaded again, already delivered before
};

class LXMRouter {
 public:
  virtual ~LXMRouter() = default;
  // Registers our delivery destination ("lxmf", "delivery") for `identity`,
  // announced with `display_name`; its hash is our LXMF address.
  virtual DestinationPtr register_delivery_identity(IdentityPtr identity, const std::string& display_name) = 0;
  virtual void register_delivery_callback(std::function<void(const InboundMessage&)> callback) = 0;
  // Called, on a router thread, with each received message the router drops.
  virtual void register_dropped_callback(std::function<void(const DroppedMessage&)> callback) = 0;
  // Nothing clears the node. Throws std::invalid_argument with the reason for
  // an unusable value.
  virtual void set_outbound_propagation_node(const std::optional<Bytes>& destination_hash) = 0;
  // The node set last and accepted; nothing when none is set.
  virtual std::optional<Bytes> outbound_propagation_node() const = 0;
  // Starts downloading the messages waiting for us at the propagation node
  // and returns at once; the router finds a path, links, lists, downloads and
  // hands each new message to the delivery callback, as any other. Asking
  // while a download is under way changes nothing. Throws std::runtime_error
  // when no propagation node is set.
  virtual void request_messages_from_propagation_node() = 0;
  virtual PropagationSync propagation_sync() const = 0;
  // Announces the delivery destination with its display name. May throw.
  virtual void announce(const Bytes& destination_hash) = 0;
  // The display name the delivery destination's next announce carries (and
  // the path answers after it); nothing is sent now.
  virtual void set_display_name(const std::string& display_name) = 0;
  // Takes the message over for sending. May throw.
  virtual void handle_outbound(LXMessagePtr message) = 0;
  // Stops sending a message handed over before (the user deleted it): work
  // on it ends, and its failed callback runs unless an outcome was reported
  // already. A router that cannot cancel keeps sending it.
  virtual void cancel_outbound(const LXMessagePtr& /*message*/) {}
};

// Creates the stack and the router. The real program uses our own stack; tests
// hand the app a scripted stand-in.
class MeshProvider {
 public:
  virtual ~MeshProvider() = default;
  // Starts the stack or attaches to a running one; throws std::runtime_error if it cannot.
  virtual std::shared_ptr<Reticulum> start_reticulum() = 0;
  // A router that keeps its own files under `storagepath` and runs on its own threads.
  virtual std::shared_ptr<LXMRouter> create_lxmf_router(std::shared_ptr<Reticulum> reticulum, IdentityPtr identity,
                                                        const std::filesystem::path& storagepath) = 0;
};

}  // namespace meshlark::mesh
