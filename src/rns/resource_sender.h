// The sending side of a resource: one payload (with optional metadata) sent
// over a link in segments of at most 1 MiB, one segment after another.
//
// Per segment: compress with bz2 when that makes it smaller, prefix 4 random
// bytes, encrypt the whole stream with the link key, cut it into parts of the
// link's SDU, advertise, then answer part requests (sending the parts whose
// map hashes are asked for, and hashmap updates when the receiver has used up
// the hashes it holds) until the receiver's proof arrives. The next segment is
// prepared and advertised when the previous one is proven.
//
// Timers (driven by tick): the advertisement is re-sent up to 4 times when no
// part request follows; a transfer without requests for rtt*6*16 + 78 s is
// cancelled; a missing proof is asked for with a cache request up to 3 times,
// then the transfer is cancelled. Every path ends in complete, failed or
// rejected.
//
// Not thread-safe: the link calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "rns/bytes.h"
#include "rns/resource_constants.h"
#include "rns/resource_io.h"

namespace meshlark::rns {

class OutgoingResource {
 public:
  struct Options {
    std::optional<Bytes> request_id;       // for requests and responses sent as resources
    bool is_response = false;              // with a request id: a response, else a request
    std::optional<Bytes> packed_metadata;  // a MessagePack value sent ahead of the data
    bool auto_compress = true;
    std::size_t compress_limit = resource::AUTO_COMPRESS_MAX_SIZE;  // larger data goes uncompressed
    std::optional<double> advertisement_timeout;                    // default: link rtt * 6
  };

  // Throws std::invalid_argument when the metadata exceeds its maximum size.
  OutgoingResource(Bytes data, Options options, std::size_t sdu);

  // Prepares segment 1 and advertises it.
  void start(ResourceIO& io, double now);
  // A RESOURCE_REQ whose resource hash is this segment's.
  void on_request(ResourceIO& io, ByteView plaintext, ByteView packet_hash, double now);
  // A RESOURCE_PRF for this segment; advertises the next segment when one remains.
  void on_proof(ResourceIO& io, ByteView proof, double now);
  // The receiver rejected or cancelled it (RESOURCE_RCL).
  void on_rejected();
  // Cancels (RESOURCE_ICL when the link still carries packets). No effect once concluded.
  void cancel(ResourceIO& io);
  void tick(ResourceIO& io, double now);

  resource::Status status() const { return status_; }
  bool concluded() const { return status_ >= resource::Status::complete; }
  const Bytes& hash() const { return hash_; }  // of the current segment
  const Bytes& original_hash() const { return original_hash_; }
  const std::optional<Bytes>& request_id() const { return options_.request_id; }
  bool is_response() const { return options_.is_response; }
  std::size_t data_size() const { return total_size_; }  // metadata block included
  std::size_t total_segments() const { return total_segments_; }
  std::size_t segment_index() const { return segment_index_; }
  bool compressed() const { return compressed_; }
  std::size_t parts() const { return part_count_; }
  // Sent share of all segments, 0..1.
  double progress() const;

 private:
  void prepare_segment(ResourceIO& io, std::size_t index);
  void advertise(ResourceIO& io, double now);
  Bytes advertisement() const;
  ByteView part(std::size_t index) const;
  void send_hashmap_update(ResourceIO& io, ByteView last_map_hash);
  void fail(ResourceIO& io);

  Bytes whole_;  // metadata block || data; released once proven
  std::size_t total_size_ = 0;
  Options options_;
  std::size_t sdu_;
  std::size_t total_segments_ = 1;
  Bytes original_hash_;

  // The current segment.
  std::size_t segment_index_ = 0;
  Bytes segment_data_;  // plain segment bytes, kept until proven (hash and proof are over them)
  bool compressed_ = false;
  Bytes encrypted_;
  std::size_t part_count_ = 0;
  Bytes hashmap_;  // MAPHASH_LEN bytes per part
  std::vector<bool> sent_;
  std::size_t sent_parts_ = 0;
  Bytes hash_;
  Bytes random_hash_;
  Bytes expected_proof_;
  std::size_t receiver_min_consecutive_height_ = 0;
  std::unordered_set<std::string> seen_requests_;

  resource::Status status_ = resource::Status::none;
  double advertisement_timeout_ = 0;
  double adv_sent_ = 0;
  double last_activity_ = 0;
  double last_part_sent_ = 0;
  std::optional<double> rtt_;
  std::size_t retries_left_ = 0;
  std::size_t completed_segments_ = 0;
};

}  // namespace meshlark::rns
