/*
 * Carries one payload to a receiver as a chain of segments, each compressed if that helps,
 * encrypted, cut into parts, advertised and proven before the next one begins. prepare_segment
 * rebuilds the state that belongs to a segment, and advertise then sets the status that lets
 * on_request and on_proof act; both ignore packets that come before that or after the transfer has
 * concluded. on_request sends parts and further map hashes, and on_proof either moves to the next
 * segment or finishes. tick covers silence from the receiver, using retries_left_, which is
 * refilled with a different limit as the status changes.
 */
#include "rns/resource_sender.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "rns/bz2_codec.h"
#include "rns/crypto/random.h"
#include "rns/hash.h"
#include "rns/request_codec.h"
#include "rns/resource_advertisement.h"

namespace meshlark::rns {

using resource::Status;

namespace {

// Takes the first four bytes of the hash as a big-endian number, so bytes 01 02 03 04 give
// 0x01020304. The random hash goes in after the part, which is why drawing a new one changes the
// map hash of every part.
std::uint32_t map_hash_value(ByteView part, ByteView random_hash) {
  Bytes hash = full_hash(concat(part, random_hash));
  return static_cast<std::uint32_t>(hash[0]) << 24 | hash[1] << 16 | hash[2] << 8 | hash[3];
}

}  // namespace

OutgoingResource::OutgoingResource(Bytes data, Options options, std::size_t sdu)
    : options_(std::move(options)), sdu_(sdu) {
  // prepare_segment divides by this size.
  if (sdu_ == 0) throw std::invalid_argument("resource part size must be positive");
  if (options_.packed_metadata) {
    const Bytes& metadata = *options_.packed_metadata;
    if (metadata.size() > resource::METADATA_MAX_SIZE) throw std::invalid_argument("resource metadata too large");
    whole_.reserve(3 + metadata.size() + data.size());
    // The metadata length goes first as three big-endian bytes: 300 becomes 00 01 2C. From here on
    // the block counts as payload, so it is included in total_size_ and in the split into
    // segments.
    whole_.push_back(static_cast<std::uint8_t>(metadata.size() >> 16));
    whole_.push_back(static_cast<std::uint8_t>(metadata.size() >> 8));
    whole_.push_back(static_cast<std::uint8_t>(metadata.size()));
    whole_.insert(whole_.end(), metadata.begin(), metadata.end());
    whole_.insert(whole_.end(), data.begin(), data.end());
  } else {
    whole_ = std::move(data);
  }
  total_size_ = whole_.size();
  if (whole_.size() > resource::MAX_EFFICIENT_SIZE) {
    // Rounds up: one byte over the limit gives 2 segments, and exactly twice the limit also gives
    // 2. A payload that just fits keeps the default of 1.
    total_segments_ = (whole_.size() - 1) / resource::MAX_EFFICIENT_SIZE + 1;
  }
}

void OutgoingResource::start(ResourceIO& io, double now) {
  if (status_ != Status::none && status_ != Status::queued) return;
  prepare_segment(io, 1);
  advertise(io, now);
}

// Builds everything the given segment needs but does not touch the status, so advertise has to
// follow. The index counts from 1 and must not exceed total_segments_, or the length below would
// wrap around. An empty payload is still a valid segment 1 of length zero.
void OutgoingResource::prepare_segment(ResourceIO& io, std::size_t index) {
  std::size_t start = (index - 1) * resource::MAX_EFFICIENT_SIZE;
  std::size_t length = std::min(resource::MAX_EFFICIENT_SIZE, whole_.size() - start);
  segment_data_.assign(whole_.begin() + static_cast<std::ptrdiff_t>(start),
                       whole_.begin() + static_cast<std::ptrdiff_t>(start + length));

  // The limit is compared with the whole payload less its metadata block, not with this segment,
  // so the test comes out the same for every segment. Whether compression pays is decided for each
  // segment separately.
  std::size_t payload_size = whole_.size() - (options_.packed_metadata ? 3 + options_.packed_metadata->size() : 0);
  Bytes compressed;
  compressed_ = false;
  if (options_.auto_compress && payload_size <= options_.compress_limit) {
    compressed = bz2_compress(segment_data_);
    compressed_ = compressed.size() < segment_data_.size();
  }
  // This prefix is separate from random_hash_, which is drawn below and sent in the advertisement.
  Bytes stream = crypto::random_bytes(resource::RANDOM_HASH_SIZE);
  const Bytes& body = compressed_ ? compressed : segment_data_;
  stream.insert(stream.end(), body.begin(), body.end());
  encrypted_ = io.encrypt(stream);
  // Rounds up, so 1000 bytes with parts of 400 give 3 parts, the last one 200 bytes long.
  part_count_ = std::max<std::size_t>(1, (encrypted_.size() + sdu_ - 1) / sdu_);

  // Pick a random hash under which no map hash repeats within the collision
  // guard, so a receiver can always place a part by its map hash.
  while (true) {
    random_hash_ = crypto::random_bytes(resource::RANDOM_HASH_SIZE);
    hashmap_.clear();
    hashmap_.reserve(part_count_ * resource::MAPHASH_LEN);
    std::unordered_map<std::uint32_t, std::size_t> last_seen;
    bool collision = false;
    for (std::size_t i = 0; i < part_count_ && !collision; ++i) {
      std::uint32_t value = map_hash_value(part(i), random_hash_);
      auto it = last_seen.find(value);
      // Only the latest index of each value is kept, as the nearest repeat is the one that
      // matters. Repeats further apart are accepted because on_request searches no more than
      // COLLISION_GUARD_SIZE parts at a time.
      if (it != last_seen.end() && i - it->second <= resource::COLLISION_GUARD_SIZE) {
        collision = true;
      } else {
        last_seen[value] = i;
        append_u32(hashmap_, value);
      }
    }
    if (!collision) break;
  }
  // Both hashes cover the plain segment, before compression and encryption, and the proof hash
  // also takes in hash_, so this order is fixed. The loop above must have settled on its random
  // hash first.
  hash_ = full_hash(concat(segment_data_, random_hash_));
  expected_proof_ = full_hash(concat(segment_data_, hash_));
  if (index == 1) original_hash_ = hash_;

  segment_index_ = index;
  // Clears what the previous segment left behind. Without a fresh rtt_, the next segment would go
  // on using the old measurement.
  sent_.assign(part_count_, false);
  sent_parts_ = 0;
  receiver_min_consecutive_height_ = 0;
  seen_requests_.clear();
  rtt_.reset();
}

// The last part may be shorter than sdu_. The index must be below part_count_, or the subtraction
// wraps around.
ByteView OutgoingResource::part(std::size_t index) const {
  std::size_t start = index * sdu_;
  std::size_t length = std::min(sdu_, encrypted_.size() - start);
  return ByteView(encrypted_).subspan(start, length);
}

// Packs the current segment's state anew on each call. transfer_size is this segment's encrypted
// stream, while data_size is the plain size of all segments together.
Bytes OutgoingResource::advertisement() const {
  ResourceAdvertisement adv;
  adv.transfer_size = encrypted_.size();
  adv.data_size = total_size_;
  adv.parts = part_count_;
  adv.hash = hash_;
  adv.random_hash = random_hash_;
  adv.original_hash = original_hash_;
  adv.segment_index = segment_index_;
  adv.total_segments = total_segments_;
  adv.request_id = options_.request_id;
  adv.flags = resource::FLAG_ENCRYPTED;
  if (compressed_) adv.flags |= resource::FLAG_COMPRESSED;
  if (total_segments_ > 1) adv.flags |= resource::FLAG_SPLIT;
  if (options_.request_id) adv.flags |= options_.is_response ? resource::FLAG_IS_RESPONSE : resource::FLAG_IS_REQUEST;
  if (options_.packed_metadata) adv.flags |= resource::FLAG_HAS_METADATA;
  // Only the first HASHMAP_MAX_LEN map hashes go out here; send_hashmap_update supplies the later
  // ones when asked.
  std::size_t shown = std::min(part_count_, resource::HASHMAP_MAX_LEN) * resource::MAPHASH_LEN;
  adv.hashmap.assign(hashmap_.begin(), hashmap_.begin() + static_cast<std::ptrdiff_t>(shown));
  return adv.pack();
}

void OutgoingResource::advertise(ResourceIO& io, double now) {
  if (!io.active() || io.send_packet(PacketType::data, context::RESOURCE_ADV, advertisement()) == 0) {
    fail(io);
    return;
  }
  status_ = Status::advertised;
  adv_sent_ = now;
  last_activity_ = now;
  retries_left_ = resource::MAX_ADV_RETRIES;
  advertisement_timeout_ = options_.advertisement_timeout.value_or(io.link_rtt() * link::TRAFFIC_TIMEOUT_FACTOR);
}

// The plaintext is a flag byte, then the receiver's last known map hash if the flag says its
// hashmap is exhausted, then the resource hash, then the wanted map hashes. The resource hash is
// skipped here, since the caller has matched it already.
void OutgoingResource::on_request(ResourceIO& io, ByteView plaintext, ByteView packet_hash, double now) {
  if (concluded() || status_ < Status::advertised) return;
  bool exhausted = !plaintext.empty() && plaintext[0] == resource::HASHMAP_IS_EXHAUSTED;
  std::size_t pad = exhausted ? 1 + resource::MAPHASH_LEN : 1;
  if (plaintext.size() < pad + FULL_HASH_SIZE) return;
  // A repeated request would move the receiver's window twice.
  if (!seen_requests_.insert(std::string(packet_hash.begin(), packet_hash.end())).second) return;

  // Only a segment's first request sets this, measured from the latest advertisement.
  if (!rtt_) rtt_ = now - adv_sent_;
  status_ = Status::transferring;
  retries_left_ = resource::MAX_RETRIES;

  ByteView requested = plaintext.subspan(pad + FULL_HASH_SIZE);
  // Within this span no map hash occurs twice, so each wanted hash picks at most one part. Parts
  // leave in index order, whatever the order of the request.
  std::size_t search_end = std::min(part_count_, receiver_min_consecutive_height_ + resource::COLLISION_GUARD_SIZE);
  for (std::size_t i = receiver_min_consecutive_height_; i < search_end; ++i) {
    ByteView map_hash = ByteView(hashmap_).subspan(i * resource::MAPHASH_LEN, resource::MAPHASH_LEN);
    bool wanted = false;
    for (std::size_t j = 0; j + resource::MAPHASH_LEN <= requested.size(); j += resource::MAPHASH_LEN) {
      if (std::equal(map_hash.begin(), map_hash.end(), requested.begin() + static_cast<std::ptrdiff_t>(j))) {
        wanted = true;
        break;
      }
    }
    if (!wanted) continue;
    if (!io.active() || io.send_packet(PacketType::data, context::RESOURCE, part(i)) == 0) {
      fail(io);
      return;
    }
    // A part sent again is not counted again, so sent_parts_ reaches part_count_ only once every
    // part has gone out.
    if (!sent_[i]) {
      sent_[i] = true;
      ++sent_parts_;
    }
    last_activity_ = now;
    last_part_sent_ = now;
  }

  if (exhausted) send_hashmap_update(io, plaintext.subspan(1, resource::MAPHASH_LEN));
  // The update may have cancelled or failed the transfer, and the lines below would overwrite that
  // status.
  if (concluded()) return;
  if (sent_parts_ == part_count_) {
    status_ = Status::awaiting_proof;
    retries_left_ = resource::MAX_PROOF_QUERIES;
  }
}

// Finds the part whose map hash the receiver holds last and sends the next block of hashes.
// part_index ends one past the match, which is the number of parts the receiver has hashes for.
void OutgoingResource::send_hashmap_update(ResourceIO& io, ByteView last_map_hash) {
  std::size_t search_end = std::min(part_count_, receiver_min_consecutive_height_ + resource::COLLISION_GUARD_SIZE);
  std::size_t part_index = receiver_min_consecutive_height_;
  for (std::size_t i = receiver_min_consecutive_height_; i < search_end; ++i) {
    ++part_index;
    ByteView map_hash = ByteView(hashmap_).subspan(i * resource::MAPHASH_LEN, resource::MAPHASH_LEN);
    if (std::equal(map_hash.begin(), map_hash.end(), last_map_hash.begin())) break;
  }
  // The search start stays a full window behind the last known hash, as parts in that window may
  // still be asked for. If WINDOW_MAX were 75, a part_index of 148 would give 72; small values
  // give 0 instead of wrapping.
  receiver_min_consecutive_height_ = part_index > 1 + resource::WINDOW_MAX ? part_index - 1 - resource::WINDOW_MAX : 0;
  if (part_index % resource::HASHMAP_MAX_LEN != 0) {  // the receiver's hashmap ends elsewhere: out of step
    cancel(io);
    return;
  }
  // This segment is a block of the hashmap, not of the payload. With blocks of 10 and 25 parts, a
  // part_index of 20 gives block 2, holding hashes 20 to 24.
  std::size_t segment = part_index / resource::HASHMAP_MAX_LEN;
  std::size_t first = segment * resource::HASHMAP_MAX_LEN;
  std::size_t last = std::min((segment + 1) * resource::HASHMAP_MAX_LEN, part_count_);
  if (first >= last) {
    cancel(io);
    return;
  }
  Bytes update = hash_;
  MsgpackWriter writer(update);
  writer.array(2);
  writer.uint(segment);
  writer.bin(ByteView(hashmap_).subspan(first * resource::MAPHASH_LEN, (last - first) * resource::MAPHASH_LEN));
  if (!io.active() || io.send_packet(PacketType::data, context::RESOURCE_HMU, update) == 0) fail(io);
}

// Only the second half of the payload is compared. A wrong length or proof is ignored and leaves
// the timers running.
void OutgoingResource::on_proof(ResourceIO& io, ByteView proof, double now) {
  if (concluded() || status_ < Status::advertised) return;
  if (proof.size() != 2 * FULL_HASH_SIZE) return;
  ByteView claimed = proof.subspan(FULL_HASH_SIZE);
  if (!std::equal(claimed.begin(), claimed.end(), expected_proof_.begin())) return;
  ++completed_segments_;
  if (segment_index_ < total_segments_) {
    prepare_segment(io, segment_index_ + 1);
    advertise(io, now);
    return;
  }
  status_ = Status::complete;
  // Swapping with an empty value frees the memory, which clear() need not do.
  Bytes().swap(encrypted_);
  Bytes().swap(segment_data_);
  Bytes().swap(whole_);
}

void OutgoingResource::on_rejected() {
  if (!concluded()) status_ = Status::rejected;
}

// The receiver is told only if the segment was advertised; the transfer ends as failed whether or
// not that packet gets out.
void OutgoingResource::cancel(ResourceIO& io) {
  if (concluded()) return;
  if (io.active() && status_ >= Status::advertised) io.send_packet(PacketType::data, context::RESOURCE_ICL, hash_);
  status_ = Status::failed;
}

// Sends nothing, unlike cancel, because it is called when the link is inactive or a send has just
// failed.
void OutgoingResource::fail(ResourceIO&) {
  if (!concluded()) status_ = Status::failed;
}

void OutgoingResource::tick(ResourceIO& io, double now) {
  switch (status_) {
    case Status::advertised:
      if (now > adv_sent_ + advertisement_timeout_ + resource::PROCESSING_GRACE) {
        if (retries_left_ == 0) {
          cancel(io);
        } else {
          --retries_left_;
          // Sent directly and not through advertise, which would refill retries_left_ and so
          // repeat without end.
          if (!io.active() || io.send_packet(PacketType::data, context::RESOURCE_ADV, advertisement()) == 0) {
            fail(io);
            return;
          }
          adv_sent_ = now;
          last_activity_ = now;
        }
      }
      break;
    case Status::transferring: {
      // The receiver's own retries (up to 16, each waiting longer) must fit in.
      double max_extra_wait = 0;
      // Adds 1 + 2 + ... up to MAX_RETRIES; with 16 retries that is 136 times PER_RETRY_DELAY.
      for (std::size_t r = 0; r < resource::MAX_RETRIES; ++r)
        max_extra_wait += static_cast<double>(r + 1) * resource::PER_RETRY_DELAY;
      double max_wait = rtt_.value_or(io.link_rtt()) * link::TRAFFIC_TIMEOUT_FACTOR * resource::MAX_RETRIES +
                        resource::SENDER_GRACE_TIME + max_extra_wait;
      if (now > last_activity_ + max_wait) cancel(io);
      break;
    }
    case Status::awaiting_proof:
      if (now > last_part_sent_ + rtt_.value_or(io.link_rtt()) * resource::PROOF_TIMEOUT_FACTOR +
                    resource::SENDER_GRACE_TIME) {
        if (retries_left_ == 0) {
          cancel(io);
        } else {
          // Ask the receiver to send its proof again.
          --retries_left_;
          // The request names the proof packet by its hash, so this payload must equal what the
          // receiver sent, byte for byte.
          Bytes expected = concat(hash_, expected_proof_);
          io.send_packet(PacketType::data, context::CACHE_REQUEST,
                         io.packet_hash(PacketType::proof, context::RESOURCE_PRF, expected));
          last_part_sent_ = now;
        }
      }
      break;
    default: break;
  }
}

double OutgoingResource::progress() const {
  if (status_ == Status::complete) return 1.0;
  double current = part_count_ ? static_cast<double>(sent_parts_) / static_cast<double>(part_count_) : 0.0;
  // With 3 segments, one proven and half of the second sent, this gives (1 + 0.5) / 3 = 0.5.
  return std::min(1.0, (static_cast<double>(completed_segments_) + current) / static_cast<double>(total_segments_));
}

}  // namespace meshlark::rns
