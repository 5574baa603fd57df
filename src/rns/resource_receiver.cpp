#include "rns/resource_receiver.h"

#include <algorithm>

#include "rns/bz2_codec.h"
#include "rns/hash.h"
#include "rns/link_constants.h"
#include "rns/request_codec.h"

namespace meshlark::rns {

using resource::Status;

namespace {

std::uint32_t read_u32(ByteView bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

// Floors that keep the timer arithmetic finite on degenerate measurements.
constexpr double MIN_RTT = 1e-6;
constexpr double MIN_EIFR = 1000.0;  // bits per second

// The data (metadata included) this segment carries by the sizes announced:
// a full segment, or what remains of the total for the last one.
std::uint64_t announced_segment_size(const ResourceAdvertisement& adv) {
  const std::uint64_t before = (adv.segment_index - 1) * resource::MAX_EFFICIENT_SIZE;
  if (adv.segment_index == 0 || adv.data_size <= before) return 0;
  return std::min<std::uint64_t>(adv.data_size - before, resource::MAX_EFFICIENT_SIZE);
}

}  // namespace

std::unique_ptr<IncomingResource> IncomingResource::accept(const ResourceAdvertisement& adv, std::size_t sdu,
                                                           Carryover carryover, double link_rtt,
                                                           double establishment_cost, Limits limits, double now) {
  if (sdu == 0 || adv.transfer_size == 0 || adv.hashmap.empty()) return nullptr;
  std::size_t total_parts = static_cast<std::size_t>((adv.transfer_size + sdu - 1) / sdu);
  if (adv.hashmap.size() / resource::MAPHASH_LEN > total_parts) return nullptr;
  if (adv.transfer_size > announced_segment_size(adv) + resource::STREAM_OVERHEAD) return nullptr;
  std::unique_ptr<IncomingResource> resource(new IncomingResource(adv, sdu, limits));
  resource->total_parts_ = total_parts;
  // The stream is kept as the parts that came, not allocated at its
  // advertised size: an advertisement costs nothing until data arrives.
  resource->stream_size_ = static_cast<std::size_t>(adv.transfer_size);
  resource->parts_.resize(total_parts);
  resource->received_.assign(total_parts, false);
  resource->hashmap_.assign(total_parts, 0);
  resource->hash_known_.assign(total_parts, false);
  if (carryover.window) resource->window_ = std::max(*carryover.window, resource::WINDOW_MIN);
  resource->previous_eifr_ = carryover.eifr;
  resource->link_rtt_ = link_rtt;
  resource->establishment_cost_ = establishment_cost;
  resource->last_activity_ = now;
  resource->store_map_hashes(0, adv.hashmap);
  return resource;
}

void IncomingResource::store_map_hashes(std::size_t first_index, ByteView hashes) {
  for (std::size_t j = 0; j + resource::MAPHASH_LEN <= hashes.size(); j += resource::MAPHASH_LEN) {
    std::size_t index = first_index + j / resource::MAPHASH_LEN;
    if (index >= total_parts_) break;  // more hashes than parts: ignore the excess
    if (!hash_known_[index]) {
      hash_known_[index] = true;
      ++hashmap_height_;
    }
    hashmap_[index] = read_u32(hashes.subspan(j, resource::MAPHASH_LEN));
  }
}

void IncomingResource::start(ResourceIO& io, double now) { request_next(io, now); }

void IncomingResource::request_next(ResourceIO& io, double now) {
  if (concluded() || waiting_for_hmu_) return;
  outstanding_parts_ = 0;
  bool exhausted = false;
  Bytes requested;
  std::size_t count = 0;
  std::size_t first = static_cast<std::size_t>(consecutive_completed_height_ + 1);
  std::size_t end = std::min(total_parts_, first + window_);
  for (std::size_t index = first; index < end; ++index) {
    if (!received_[index]) {
      if (hash_known_[index]) {
        append_u32(requested, hashmap_[index]);
        ++outstanding_parts_;
        ++count;
      } else {
        exhausted = true;
      }
    }
    if (count >= window_ || exhausted) break;
  }

  Bytes payload;
  payload.reserve(1 + resource::MAPHASH_LEN + FULL_HASH_SIZE + requested.size());
  payload.push_back(exhausted ? resource::HASHMAP_IS_EXHAUSTED : resource::HASHMAP_IS_NOT_EXHAUSTED);
  if (exhausted) {
    // The last map hash we hold tells the sender where our hashmap ends.
    std::size_t last = hashmap_height_ > 0 ? hashmap_height_ - 1 : 0;
    append_u32(payload, hashmap_[last]);
    waiting_for_hmu_ = true;
  }
  payload.insert(payload.end(), adv_.hash.begin(), adv_.hash.end());
  payload.insert(payload.end(), requested.begin(), requested.end());

  std::size_t sent = io.active() ? io.send_packet(PacketType::data, context::RESOURCE_REQ, payload) : 0;
  if (sent == 0) {
    cancel(io);
    return;
  }
  last_activity_ = now;
  req_sent_ = now;
  req_sent_bytes_ = sent;
  rtt_rxd_bytes_at_part_req_ = rtt_rxd_bytes_;
  req_resp_.reset();
}

void IncomingResource::on_part(ResourceIO& io, ByteView data, std::size_t packet_size, double now) {
  if (concluded()) return;
  last_activity_ = now;
  retries_left_ = resource::MAX_RETRIES;

  if (!req_resp_) {
    // The first part after a request: measure the round trip and its rate.
    req_resp_ = now;
    double sample = now - req_sent_;
    part_timeout_factor_ = resource::PART_TIMEOUT_FACTOR_AFTER_RTT;
    if (!rtt_)
      rtt_ = link_rtt_;
    else if (sample < *rtt_)
      rtt_ = std::max(*rtt_ - *rtt_ * 0.05, sample);
    else if (sample > *rtt_)
      rtt_ = std::min(*rtt_ + *rtt_ * 0.05, sample);
    if (sample > 0) {
      req_resp_rtt_rate_ = static_cast<double>(packet_size + req_sent_bytes_) / sample;
      if (req_resp_rtt_rate_ > resource::RATE_FAST && fast_rate_rounds_ < resource::FAST_RATE_THRESHOLD) {
        if (++fast_rate_rounds_ == resource::FAST_RATE_THRESHOLD) window_max_ = resource::WINDOW_MAX_FAST;
      }
    }
  }

  Bytes digest = full_hash(concat(data, adv_.random_hash));
  std::uint32_t part_hash = read_u32(digest);
  std::size_t first = static_cast<std::size_t>(consecutive_completed_height_ + 1);
  std::size_t end = std::min(total_parts_, first + window_);
  for (std::size_t index = first; index < end; ++index) {
    if (!hash_known_[index] || hashmap_[index] != part_hash || received_[index]) continue;
    std::size_t offset = index * sdu_;
    std::size_t expected = std::min(sdu_, stream_size_ - offset);
    if (data.size() != expected) continue;  // right hash, wrong size: not this part
    parts_[index].assign(data.begin(), data.end());
    received_[index] = true;
    ++received_count_;
    rtt_rxd_bytes_ += data.size();
    if (outstanding_parts_ > 0) --outstanding_parts_;
    while (static_cast<std::size_t>(consecutive_completed_height_ + 1) < total_parts_ &&
           received_[static_cast<std::size_t>(consecutive_completed_height_ + 1)]) {
      ++consecutive_completed_height_;
    }
    break;
  }

  if (received_count_ == total_parts_) {
    assemble(io);
    return;
  }
  if (outstanding_parts_ != 0) return;

  // The round is complete: widen the window and measure the round's rate.
  if (window_ < window_max_) {
    ++window_;
    if (window_ - window_min_ > resource::WINDOW_FLEXIBILITY - 1) ++window_min_;
  }
  double round = now - req_sent_;
  if (round > 0) {
    req_data_rtt_rate_ = static_cast<double>(rtt_rxd_bytes_ - rtt_rxd_bytes_at_part_req_) / round;
    update_eifr();
    rtt_rxd_bytes_at_part_req_ = rtt_rxd_bytes_;
    if (req_data_rtt_rate_ > resource::RATE_FAST && fast_rate_rounds_ < resource::FAST_RATE_THRESHOLD) {
      if (++fast_rate_rounds_ == resource::FAST_RATE_THRESHOLD) window_max_ = resource::WINDOW_MAX_FAST;
    }
    if (fast_rate_rounds_ == 0 && req_data_rtt_rate_ < resource::RATE_VERY_SLOW &&
        very_slow_rate_rounds_ < resource::VERY_SLOW_RATE_THRESHOLD) {
      if (++very_slow_rate_rounds_ == resource::VERY_SLOW_RATE_THRESHOLD) window_max_ = resource::WINDOW_MAX_VERY_SLOW;
    }
  }
  request_next(io, now);
}

void IncomingResource::on_hashmap_update(ResourceIO& io, ByteView plaintext, double now) {
  if (concluded() || !waiting_for_hmu_ || plaintext.size() < FULL_HASH_SIZE) return;
  auto elements = msgpack_array_elements(plaintext.subspan(FULL_HASH_SIZE));
  if (!elements || elements->size() != 2) return;
  auto segment = msgpack_uint((*elements)[0]);
  auto hashes = msgpack_bytes((*elements)[1]);
  if (!segment || !hashes) return;
  last_activity_ = now;
  retries_left_ = resource::MAX_RETRIES;
  if (hashes->size() < resource::MAPHASH_LEN || *segment >= total_parts_ ||
      *segment * resource::HASHMAP_MAX_LEN >= total_parts_) {  // an empty update ends the transfer
    cancel(io);
    return;
  }
  store_map_hashes(static_cast<std::size_t>(*segment) * resource::HASHMAP_MAX_LEN, *hashes);
  waiting_for_hmu_ = false;
  request_next(io, now);
}

void IncomingResource::on_advertised_again(ResourceIO& io, double now) {
  if (concluded() || req_resp_) return;
  waiting_for_hmu_ = false;
  request_next(io, now);
}

void IncomingResource::update_eifr() {
  double rtt = std::max(rtt_.value_or(link_rtt_), MIN_RTT);
  double rate;
  if (req_data_rtt_rate_ != 0)
    rate = req_data_rtt_rate_ * 8;
  else if (previous_eifr_)
    rate = *previous_eifr_;
  else
    rate = establishment_cost_ * 8 / rtt;
  eifr_ = std::max(rate, MIN_EIFR);
}

void IncomingResource::tick(ResourceIO& io, double now) {
  if (status_ != Status::transferring) return;
  double retries_used = static_cast<double>(resource::MAX_RETRIES - retries_left_);
  double extra_wait = retries_used * resource::PER_RETRY_DELAY;
  update_eifr();
  double sdu = static_cast<double>(sdu_);
  double hmu_wait = (waiting_for_hmu_ || outstanding_parts_ == 0) ? sdu * 8 * resource::HMU_WAIT_FACTOR / *eifr_ : 0;
  double deadline;
  if (req_resp_rtt_rate_ != 0) {
    double time_of_flight = static_cast<double>(outstanding_parts_) * sdu * 8 / *eifr_;
    deadline =
        last_activity_ + part_timeout_factor_ * time_of_flight + hmu_wait + resource::RETRY_GRACE_TIME + extra_wait;
  } else {
    deadline = last_activity_ + part_timeout_factor_ * (3 * sdu / *eifr_) + resource::RETRY_GRACE_TIME + extra_wait;
  }
  if (now <= deadline) return;
  if (retries_left_ == 0) {
    cancel(io);
    return;
  }
  // Ask again, for less at a time.
  if (window_ > window_min_) {
    --window_;
    if (window_max_ > window_min_) {
      --window_max_;
      if (window_max_ - window_ > resource::WINDOW_FLEXIBILITY - 1) --window_max_;
    }
  }
  --retries_left_;
  waiting_for_hmu_ = false;
  request_next(io, now);
}

void IncomingResource::assemble(ResourceIO& io) {
  status_ = Status::assembling;
  auto corrupt = [&] {
    status_ = Status::corrupt;
    if (io.active()) io.send_packet(PacketType::data, context::RESOURCE_RCL, adv_.hash);
  };
  Bytes stream;
  stream.reserve(stream_size_);
  for (Bytes& part : parts_) {
    stream.insert(stream.end(), part.begin(), part.end());
    Bytes().swap(part);
  }
  std::vector<Bytes>().swap(parts_);
  std::optional<Bytes> plain = io.decrypt(stream);
  Bytes().swap(stream);
  if (!plain || plain->size() < resource::RANDOM_HASH_SIZE) return corrupt();
  Bytes data;
  ByteView body = ByteView(*plain).subspan(resource::RANDOM_HASH_SIZE);
  const std::size_t announced = static_cast<std::size_t>(announced_segment_size(adv_));
  if (adv_.compressed()) {
    Bz2Result inflated = bz2_decompress(body, std::min(limits_.max_decompressed, announced));
    if (!inflated.data) return corrupt();
    data = std::move(*inflated.data);
  } else {
    if (body.size() > announced) return corrupt();  // more than it announced
    data.assign(body.begin(), body.end());
  }
  plain.reset();
  if (full_hash(concat(data, adv_.random_hash)) != adv_.hash) return corrupt();
  if (adv_.has_metadata() && adv_.segment_index == 1) {
    if (data.size() < 3) return corrupt();
    std::size_t length = static_cast<std::size_t>(data[0]) << 16 | data[1] << 8 | data[2];
    if (3 + length > data.size()) return corrupt();
  }
  proof_payload_ = concat(adv_.hash, full_hash(concat(data, adv_.hash)));
  data_ = std::move(data);
  status_ = Status::complete;
  if (io.active()) io.send_packet(PacketType::proof, context::RESOURCE_PRF, proof_payload_);
}

void IncomingResource::cancel(ResourceIO& io) {
  if (concluded()) return;
  if (io.active()) io.send_packet(PacketType::data, context::RESOURCE_RCL, adv_.hash);
  status_ = Status::failed;
  std::vector<Bytes>().swap(parts_);
}

void IncomingResource::on_sender_cancelled() {
  if (concluded()) return;
  status_ = Status::failed;
  std::vector<Bytes>().swap(parts_);
}

double IncomingResource::progress() const {
  if (status_ == Status::complete) return 1.0;
  return total_parts_ ? static_cast<double>(received_count_) / static_cast<double>(total_parts_) : 0.0;
}

}  // namespace meshlark::rns
