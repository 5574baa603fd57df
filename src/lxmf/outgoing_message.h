// One message to send, as its sender hands it to the router
// (Router::handle_outbound). The router reads its fields and reports the
// outcome through the two registered callbacks: each is called at most once,
// on the router's callback thread, with no lock held. (The router's own
// record of the message on its way is Outbound, in outbound_message.h.)
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lxmf/constants.h"
#include "rns/bytes.h"
#include "rns/destination.h"

namespace meshlark::lxmf {

class OutgoingMessage {
 public:
  using Callback = std::function<void(OutgoingMessage&)>;

  // `destination` (the recipient's lxmf.delivery) may be null only for
  // propagated delivery, in which case `destination_hash` names the
  // recipient; otherwise the hash is the destination's. `source` is the
  // sender's own delivery destination. `desired_method` is opportunistic,
  // direct or propagated; anything else is sent directly.
  OutgoingMessage(rns::DestinationRef destination, rns::DestinationRef source, std::string content, std::string title,
                  Method desired_method, std::optional<rns::Bytes> destination_hash = std::nullopt);

  const rns::DestinationRef& destination() const { return destination_; }
  const rns::DestinationRef& source() const { return source_; }
  const std::string& content() const { return content_; }  // bytes (UTF-8 as senders build it)
  const std::string& title() const { return title_; }      // bytes; empty for no subject
  Method desired_method() const { return desired_method_; }
  const rns::Bytes& destination_hash() const { return destination_hash_; }

  void register_delivery_callback(Callback callback);
  void register_failed_callback(Callback callback);

  // Called by the router. Each outcome is reported once at most; the lock is
  // released before the callback runs.
  void notify_delivered() { fire(delivery_callback_, delivered_fired_); }
  void notify_failed() { fire(failed_callback_, failed_fired_); }

 private:
  void fire(Callback& slot, bool& fired);

  rns::DestinationRef destination_;
  rns::DestinationRef source_;
  std::string content_;
  std::string title_;
  Method desired_method_;
  rns::Bytes destination_hash_;

  std::mutex mutex_;
  Callback delivery_callback_;    // guarded by mutex_
  Callback failed_callback_;      // guarded by mutex_
  bool delivered_fired_ = false;  // guarded by mutex_
  bool failed_fired_ = false;     // guarded by mutex_
};
using OutgoingMessageRef = std::shared_ptr<OutgoingMessage>;

}  // namespace meshlark::lxmf
