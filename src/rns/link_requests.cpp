#include "rns/link_requests.h"

#include <algorithm>

namespace meshlark::rns {

LinkRequests::LinkRequests(Post post, const Logger* log, const Bytes& link_id)
    : post_(std::move(post)), log_(log), link_id_(link_id) {}

void LinkRequests::add(RequestReceiptRef request) { pending_.push_back(std::move(request)); }

RequestReceiptRef LinkRequests::find(ByteView request_id) const {
  for (const RequestReceiptRef& request : pending_) {
    Bytes id = request->request_id();
    if (std::equal(id.begin(), id.end(), request_id.begin(), request_id.end())) return request;
  }
  return nullptr;
}

void LinkRequests::answer(ByteView request_id, Bytes packed_or_data, std::optional<Bytes> metadata, double now) {
  RequestReceiptRef request = find(request_id);
  if (!request) return;
  std::erase(pending_, request);
  if (auto callback = request->conclude_ready(std::move(packed_or_data), std::move(metadata), now)) {
    post_([callback, request] { callback(request); });
  }
}

void LinkRequests::receiving(const RequestReceiptRef& request, std::uint64_t size) {
  request->set_status(RequestReceipt::Status::receiving);
  request->set_response_size(size);
  if (auto progress = request->progress_callback()) post_([progress, request] { progress(request); });
}

void LinkRequests::progressed(ByteView request_id, double share) {
  RequestReceiptRef request = find(request_id);
  if (!request || !request->set_progress(share)) return;
  if (auto progress = request->progress_callback()) post_([progress, request] { progress(request); });
}

void LinkRequests::refuse_too_large(const RequestReceiptRef& request, std::uint64_t size, double now) {
  if (log_) {
    log_->info("Refused a response of " + std::to_string(size) + " bytes to " + request->path() + " on " +
               to_hex(link_id_) + ": larger than the link takes");
  }
  request->set_response_size(size);
  fail(request, now, RequestReceipt::Failure::too_large);
}

void LinkRequests::request_resource_ended(const RequestReceiptRef& request, resource::Status status, double now) {
  if (status == resource::Status::complete && request->status() == RequestReceipt::Status::sent) {
    request->set_status(RequestReceipt::Status::delivered);
    request->set_deadline(now + request->timeout());
  } else if (status != resource::Status::complete) {
    fail(request, now, RequestReceipt::Failure::transfer_failed);
  }
}

void LinkRequests::fail(const RequestReceiptRef& request, double now, RequestReceipt::Failure why) {
  std::erase(pending_, request);
  if (auto callback = request->conclude_failed(now, why)) post_([callback, request] { callback(request); });
}

void LinkRequests::expire(double now) {
  std::vector<RequestReceiptRef> expired;
  for (const RequestReceiptRef& request : pending_) {
    RequestReceipt::Status status = request->status();
    std::optional<double> deadline = request->deadline();
    if ((status == RequestReceipt::Status::sent || status == RequestReceipt::Status::delivered) && deadline &&
        now > *deadline) {
      expired.push_back(request);
    }
  }
  for (const RequestReceiptRef& request : expired) {
    if (log_) log_->debug("Request for " + request->path() + " on " + to_hex(link_id_) + " timed out");
    fail(request, now, RequestReceipt::Failure::timed_out);
  }
}

void LinkRequests::fail_all(double now) {
  std::vector<RequestReceiptRef> requests = std::move(pending_);
  pending_.clear();
  for (const RequestReceiptRef& request : requests) {
    if (auto callback = request->conclude_failed(now, RequestReceipt::Failure::link_closed)) {
      post_([callback, request] { callback(request); });
    }
  }
}

}  // namespace meshlark::rns
