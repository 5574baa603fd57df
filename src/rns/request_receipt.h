// The requester's view of one request over a link.
//
// Status moves SENT -> (DELIVERED) -> (RECEIVING) -> READY, or to FAILED from
// any of the first three. Exactly one of the response and failed callbacks
// runs, once, on the stack's callback thread. The timeout covers the wait for
// the response to begin: a response packet, or the advertisement of a
// response resource (whose own timers bound the rest of the transfer). For a
// request that had to travel as a resource, the timeout starts once that
// resource has been received by the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rns/bytes.h"

namespace meshlark::rns {

class RequestReceipt;
using RequestReceiptRef = std::shared_ptr<RequestReceipt>;

class RequestReceipt {
 public:
  enum class Status : std::uint8_t { failed = 0, sent = 1, delivered = 2, receiving = 3, ready = 4 };
  // Why a FAILED request failed.
  enum class Failure : std::uint8_t {
    none,             // not failed
    timed_out,        // no response began within the timeout
    link_closed,      // the link closed first
    transfer_failed,  // the request or its response did not get across whole
    too_large,        // the response was advertised larger than the link takes; refused unread
  };
  using Callback = std::function<void(const RequestReceiptRef&)>;
  struct Callbacks {
    Callback response;
    Callback failed;
    Callback progress;  // while a response resource arrives
  };

  RequestReceipt(std::string path, double timeout, Callbacks callbacks, double now)
      : path_(std::move(path)), timeout_(timeout), sent_at_(now), callbacks_(std::move(callbacks)) {}

  const std::string& path() const { return path_; }
  Bytes request_id() const;
  Status status() const;
  bool concluded() const;
  double timeout() const { return timeout_; }
  // READY: the response value, packed MessagePack. For a file response (a
  // resource with metadata) the raw file bytes instead; see metadata().
  Bytes response() const;
  // READY with a file response: the packed metadata value.
  std::optional<Bytes> metadata() const;
  // The share of the response received, 0 to 1; a multi-segment response
  // counts every segment.
  double progress() const;
  // The size the response resource was advertised with (its data, metadata
  // included), once its advertisement is in; also set when it was refused
  // as too large. Nothing for a response that came in one packet.
  std::optional<std::uint64_t> response_size() const;
  Failure failure() const;
  // Seconds from sending to the complete response (READY only).
  std::optional<double> response_time() const;

 private:
  friend class Link;
  friend class LinkRequests;
  // Called by the link under its lock; each returns the callback to post.
  void set_request_id(Bytes id);
  void set_deadline(std::optional<double> deadline);
  std::optional<double> deadline() const;
  void set_status(Status status);
  // True when the progress moved by a whole percent or more since it was
  // last reported, so a report per part costs one callback per percent.
  bool set_progress(double progress);
  void set_response_size(std::uint64_t size);
  Callback conclude_ready(Bytes response, std::optional<Bytes> metadata, double now);
  Callback conclude_failed(double now, Failure why);
  Callback progress_callback() const;

  const std::string path_;
  const double timeout_;
  const double sent_at_;
  mutable std::mutex mutex_;
  Callbacks callbacks_;                         // guarded by mutex_
  Bytes request_id_;                            // guarded by mutex_
  Status status_ = Status::sent;                // guarded by mutex_
  std::optional<double> deadline_;              // guarded by mutex_
  Bytes response_;                              // guarded by mutex_
  std::optional<Bytes> metadata_;               // guarded by mutex_
  double progress_ = 0;                         // guarded by mutex_
  double reported_progress_ = 0;                // guarded by mutex_
  std::optional<std::uint64_t> response_size_;  // guarded by mutex_
  Failure failure_ = Failure::none;             // guarded by mutex_
  std::optional<double> concluded_at_;          // guarded by mutex_
};

}  // namespace meshlark::rns
