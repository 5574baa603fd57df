/*
 * Holds the sender's fields unchanged after construction and hands each outcome to its callback
 * through fire().
 */
#include "lxmf/outgoing_message.h"

namespace meshlark::lxmf {

OutgoingMessage::OutgoingMessage(rns::DestinationRef destination, rns::DestinationRef source, std::string content,
                                 std::string title, Method desired_method, std::optional<rns::Bytes> destination_hash)
    : destination_(std::move(destination)),
      source_(std::move(source)),
      content_(std::move(content)),
      title_(std::move(title)),
      desired_method_(desired_method),
      destination_hash_(destination_hash ? std::move(*destination_hash)
                                         : (destination_ ? destination_->hash() : rns::Bytes{})) {}

void OutgoingMessage::register_delivery_callback(Callback callback) {
  std::lock_guard lock(mutex_);
  delivery_callback_ = std::move(callback);
}

void OutgoingMessage::register_failed_callback(Callback callback) {
  std::lock_guard lock(mutex_);
  failed_callback_ = std::move(callback);
}

void OutgoingMessage::fire(Callback& slot, bool& fired) {
  // The flag is set even with no callback, so one registered later is not called. Running a copy
  // unlocked lets the callback register again without deadlock.
  Callback callback;
  {
    std::lock_guard lock(mutex_);
    if (fired) return;
    fired = true;
    callback = slot;
  }
  if (callback) callback(*this);
}

}  // namespace meshlark::lxmf
