// The requests a link has sent and waits on: their receipts, their
// deadlines and the hand-over of responses.
//
// Locking: a LinkRequests belongs to one Link and is guarded by that link's
// mutex; every method is called with it held (the link's *_locked rule).
// It never calls out: receipts' callbacks go to `post`, which queues them
// for the callback thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "rns/bytes.h"
#include "rns/log.h"
#include "rns/request_receipt.h"
#include "rns/resource_constants.h"

namespace meshlark::rns {

class LinkRequests {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // `link_id` is the owning link's, read for log lines only.
  LinkRequests(Post post, const Logger* log, const Bytes& link_id);

  // Waits on `request` from now on.
  void add(RequestReceiptRef request);
  // The waiting request with this id; null when none waits (not ours, or
  // already answered, failed or timed out).
  RequestReceiptRef find(ByteView request_id) const;
  std::size_t size() const { return pending_.size(); }

  // The response arrived: the request concludes with it. Nothing for an id
  // no request waits on.
  void answer(ByteView request_id, Bytes packed_or_data, std::optional<Bytes> metadata, double now);
  // A response resource of `size` bytes was accepted: the request is receiving.
  void receiving(const RequestReceiptRef& request, std::uint64_t size);
  // More of the response to `request_id` arrived: `share` of it, 0 to 1. The
  // progress callback runs once per whole percent.
  void progressed(ByteView request_id, double share);
  // The response was advertised at `size` bytes, more than the link takes:
  // the request fails as too large, its size kept on the receipt.
  void refuse_too_large(const RequestReceiptRef& request, std::uint64_t size, double now);
  // A request that travelled as a resource: once the peer has it, the wait
  // for the response starts; if it did not get there, the request fails.
  void request_resource_ended(const RequestReceiptRef& request, resource::Status status, double now);
  void fail(const RequestReceiptRef& request, double now, RequestReceipt::Failure why);
  // Fails the requests whose wait for a response has passed.
  void expire(double now);
  // The link closed: every waiting request fails.
  void fail_all(double now);

 private:
  const Post post_;
  const Logger* const log_;
  const Bytes& link_id_;
  std::vector<RequestReceiptRef> pending_;
};

}  // namespace meshlark::rns
