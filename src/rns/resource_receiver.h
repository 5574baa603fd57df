// The receiving side of one resource segment.
//
// It asks for parts a window at a time by their map hashes, places arriving
// parts by map hash, grows or shrinks the window with the measured rate, asks
// for more map hashes when it runs out (the sender answers with a hashmap
// update), and, when every part is in: decrypts the stream, strips the random
// prefix, decompresses (capped), checks the hash and sends the proof.
//
// Timers (driven by tick): a round whose parts do not all arrive in time is
// re-requested with a smaller window, up to 16 times in a row, then the
// transfer is cancelled. Every path ends in complete, failed or corrupt.
//
// A segment holds no more than its share of the announced data size: an
// advertisement whose stream could carry more is not taken, and data that
// comes out larger (inflated, or sent uncompressed past it) is corrupt.
//
// Not thread-safe: the link calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rns/bytes.h"
#include "rns/resource_advertisement.h"
#include "rns/resource_constants.h"
#include "rns/resource_io.h"

namespace meshlark::rns {

class IncomingResource {
 public:
  // What the previous resource on the same link ended with.
  struct Carryover {
    std::optional<std::size_t> window;
    std::optional<double> eifr;  // expected in-flight rate, bits per second
  };
  struct Limits {
    std::size_t max_decompressed = resource::AUTO_COMPRESS_MAX_SIZE;
  };

  // Nothing when the advertisement cannot start a transfer (no map hashes,
  // more map hashes than parts, no parts, or a stream larger than the data
  // size announced for this segment can explain).
  static std::unique_ptr<IncomingResource> accept(const ResourceAdvertisement& adv, std::size_t sdu,
                                                  Carryover carryover, double link_rtt, double establishment_cost,
                                                  Limits limits, double now);

  // Sends the first part request.
  void start(ResourceIO& io, double now);
  void on_part(ResourceIO& io, ByteView data, std::size_t packet_size, double now);
  void on_hashmap_update(ResourceIO& io, ByteView plaintext, double now);
  // The sender advertised this resource again: it has not heard our request.
  // Unless parts have come since, the request goes out again at once rather
  // than at our own timeout (which, early in a transfer, can be the later of
  // the two, and the sender gives up after four advertisements).
  void on_advertised_again(ResourceIO& io, double now);
  void tick(ResourceIO& io, double now);
  // Receiver cancel (RESOURCE_RCL when the link still carries packets).
  void cancel(ResourceIO& io);
  // The sender cancelled (RESOURCE_ICL).
  void on_sender_cancelled();

  resource::Status status() const { return status_; }
  bool concluded() const { return status_ >= resource::Status::complete; }
  const ResourceAdvertisement& advertisement() const { return adv_; }
  const Bytes& hash() const { return adv_.hash; }
  std::size_t window() const { return window_; }
  std::optional<double> eifr() const { return eifr_; }
  // The share of this segment's parts that has arrived, 0 to 1.
  double progress() const;
  // After completion: the proof payload sent (hash || proof), for cache requests.
  const Bytes& proof_payload() const { return proof_payload_; }
  // After completion: the segment's bytes (a metadata block included, if any).
  Bytes take_data() { return std::move(data_); }

 private:
  IncomingResource(ResourceAdvertisement adv, std::size_t sdu, Limits limits)
      : adv_(std::move(adv)), sdu_(sdu), limits_(limits) {}
  void store_map_hashes(std::size_t first_index, ByteView hashes);
  void request_next(ResourceIO& io, double now);
  void update_eifr();
  void assemble(ResourceIO& io);

  ResourceAdvertisement adv_;
  std::size_t sdu_;
  Limits limits_;

  std::size_t total_parts_ = 0;
  std::size_t stream_size_ = 0;  // of the encrypted stream, as advertised
  std::vector<Bytes> parts_;     // the stream's parts that have arrived, by index
  std::vector<bool> received_;
  std::size_t received_count_ = 0;
  std::vector<std::uint32_t> hashmap_;
  std::vector<bool> hash_known_;
  std::size_t hashmap_height_ = 0;
  bool waiting_for_hmu_ = false;
  long consecutive_completed_height_ = -1;

  std::size_t window_ = resource::WINDOW;
  std::size_t window_max_ = resource::WINDOW_MAX_SLOW;
  std::size_t window_min_ = resource::WINDOW_MIN;
  std::size_t outstanding_parts_ = 0;
  std::size_t retries_left_ = resource::MAX_RETRIES;
  double part_timeout_factor_ = resource::PART_TIMEOUT_FACTOR;

  double link_rtt_ = 0;
  double establishment_cost_ = 0;
  std::optional<double> rtt_;
  std::optional<double> eifr_;
  std::optional<double> previous_eifr_;
  double last_activity_ = 0;
  double req_sent_ = 0;
  std::size_t req_sent_bytes_ = 0;
  std::optional<double> req_resp_;
  double req_resp_rtt_rate_ = 0;
  double req_data_rtt_rate_ = 0;
  std::size_t rtt_rxd_bytes_ = 0;
  std::size_t rtt_rxd_bytes_at_part_req_ = 0;
  std::size_t fast_rate_rounds_ = 0;
  std::size_t very_slow_rate_rounds_ = 0;

  resource::Status status_ = resource::Status::transferring;
  Bytes data_;
  Bytes proof_payload_;
};

}  // namespace meshlark::rns
