#include "rns/request_receipt.h"

namespace meshlark::rns {

Bytes RequestReceipt::request_id() const {
  std::lock_guard lock(mutex_);
  return request_id_;
}

RequestReceipt::Status RequestReceipt::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool RequestReceipt::concluded() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::ready || status_ == Status::failed;
}

Bytes RequestReceipt::response() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::ready ? response_ : Bytes{};
}

std::optional<Bytes> RequestReceipt::metadata() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::ready ? metadata_ : std::nullopt;
}

double RequestReceipt::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::optional<std::uint64_t> RequestReceipt::response_size() const {
  std::lock_guard lock(mutex_);
  return response_size_;
}

RequestReceipt::Failure RequestReceipt::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::optional<double> RequestReceipt::response_time() const {
  std::lock_guard lock(mutex_);
  if (status_ != Status::ready || !concluded_at_) return std::nullopt;
  return *concluded_at_ - sent_at_;
}

void RequestReceipt::set_request_id(Bytes id) {
  std::lock_guard lock(mutex_);
  request_id_ = std::move(id);
}

void RequestReceipt::set_deadline(std::optional<double> deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
}

std::optional<double> RequestReceipt::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

void RequestReceipt::set_status(Status status) {
  std::lock_guard lock(mutex_);
  if (status_ != Status::ready && status_ != Status::failed) status_ = status;
}

bool RequestReceipt::set_progress(double progress) {
  std::lock_guard lock(mutex_);
  progress_ = progress;
  if (progress_ < reported_progress_ + 0.01) return false;
  reported_progress_ = progress_;
  return true;
}

void RequestReceipt::set_response_size(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  response_size_ = size;
}

RequestReceipt::Callback RequestReceipt::conclude_ready(Bytes response, std::optional<Bytes> metadata, double now) {
  std::lock_guard lock(mutex_);
  if (status_ == Status::ready || status_ == Status::failed) return {};
  status_ = Status::ready;
  response_ = std::move(response);
  metadata_ = std::move(metadata);
  progress_ = 1.0;
  concluded_at_ = now;
  Callback callback = std::move(callbacks_.response);
  callbacks_ = {};  // nothing fires twice, and nothing the callbacks hold outlives the request
  return callback;
}

RequestReceipt::Callback RequestReceipt::conclude_failed(double now, Failure why) {
  std::lock_guard lock(mutex_);
  if (status_ == Status::ready || status_ == Status::failed) return {};
  status_ = Status::failed;
  failure_ = why;
  concluded_at_ = now;
  Callback callback = std::move(callbacks_.failed);
  callbacks_ = {};
  return callback;
}

RequestReceipt::Callback RequestReceipt::progress_callback() const {
  std::lock_guard lock(mutex_);
  return callbacks_.progress;
}

}  // namespace meshlark::rns
