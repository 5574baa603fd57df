// A receipt for one DATA packet sent over a link: DELIVERED when the peer's
// signed proof for it arrives, FAILED when the timeout passes first (or the
// link closes). One of the two callbacks runs, once, on the callback thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rns/bytes.h"

namespace meshlark::rns {

class PacketReceipt;
using PacketReceiptRef = std::shared_ptr<PacketReceipt>;

class PacketReceipt {
 public:
  enum class Status : std::uint8_t { failed = 0, sent = 1, delivered = 2, culled = 0xFF };
  using Callback = std::function<void(const PacketReceiptRef&)>;

  PacketReceipt(Bytes packet_hash, double timeout, double now)
      : hash_(std::move(packet_hash)), sent_at_(now), timeout_(timeout) {}

  const Bytes& hash() const { return hash_; }  // the full packet hash the proof must name
  Status status() const;
  // Seconds from sending to the proof (DELIVERED only).
  std::optional<double> rtt() const;
  // Replaces the timeout (seconds from sending).
  void set_timeout(double seconds);
  // Not replayed if the receipt has already concluded.
  void set_delivery_callback(Callback callback);
  void set_timeout_callback(Callback callback);

 private:
  friend class Link;
  double deadline() const;
  Callback conclude(Status status, double now);

  const Bytes hash_;
  const double sent_at_;
  mutable std::mutex mutex_;
  double timeout_;                   // guarded by mutex_
  Status status_ = Status::sent;     // guarded by mutex_
  std::optional<double> proved_at_;  // guarded by mutex_
  Callback delivered_;               // guarded by mutex_
  Callback timed_out_;               // guarded by mutex_
};

}  // namespace meshlark::rns
