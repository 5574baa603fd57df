#include "rns/link_receipt.h"

namespace meshlark::rns {

PacketReceipt::Status PacketReceipt::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<double> PacketReceipt::rtt() const {
  std::lock_guard lock(mutex_);
  if (!proved_at_) return std::nullopt;
  return *proved_at_ - sent_at_;
}

void PacketReceipt::set_timeout(double seconds) {
  std::lock_guard lock(mutex_);
  timeout_ = seconds;
}

void PacketReceipt::set_delivery_callback(Callback callback) {
  std::lock_guard lock(mutex_);
  if (status_ == Status::sent) delivered_ = std::move(callback);
}

void PacketReceipt::set_timeout_callback(Callback callback) {
  std::lock_guard lock(mutex_);
  if (status_ == Status::sent) timed_out_ = std::move(callback);
}

double PacketReceipt::deadline() const {
  std::lock_guard lock(mutex_);
  return sent_at_ + timeout_;
}

PacketReceipt::Callback PacketReceipt::conclude(Status status, double now) {
  std::lock_guard lock(mutex_);
  if (status_ != Status::sent) return {};
  status_ = status;
  if (status == Status::delivered) proved_at_ = now;
  Callback callback = status == Status::delivered ? std::move(delivered_) : std::move(timed_out_);
  delivered_ = {};
  timed_out_ = {};
  return callback;
}

}  // namespace meshlark::rns
