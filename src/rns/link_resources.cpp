#include "rns/link_resources.h"

#include <algorithm>
#include <limits>

#include "rns/link_constants.h"

namespace meshlark::rns {

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();

std::string key_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

LinkResources::LinkResources(ResourceIO& io, const Logger* log, const Bytes& link_id, std::size_t max_incoming_size)
    : io_(io), log_(log), link_id_(link_id), max_incoming_size_(max_incoming_size) {}

// ---------------------------------------------------------------- outgoing

std::size_t LinkResources::queue(Bytes data, OutgoingResource::Options options, std::size_t sdu,
                                 RequestReceiptRef request, double now) {
  const std::size_t token = next_token_++;
  outgoing_.push_back(OutgoingEntry{std::make_unique<OutgoingResource>(std::move(data), std::move(options), sdu), token,
                                    std::move(request)});
  start_next_outgoing(now);
  return token;
}

void LinkResources::start_next_outgoing(double now) {
  if (outgoing_.empty() || !io_.active()) return;
  OutgoingResource& front = *outgoing_.front().resource;
  if (front.status() == resource::Status::none) front.start(io_, now);
}

// ---------------------------------------------------------------- incoming

std::optional<ResourcePurpose> LinkResources::assembly_purpose(const Bytes& original_hash) const {
  auto it = assemblies_.find(key_of(original_hash));
  if (it == assemblies_.end()) return std::nullopt;
  return it->second.purpose;
}

IncomingResource* LinkResources::arriving(const Bytes& hash) const {
  for (const IncomingEntry& entry : incoming_) {
    if (entry.resource->hash() == hash) return entry.resource.get();
  }
  return nullptr;
}

std::size_t LinkResources::transfers_arriving() const {
  // Every segment of a multi-segment transfer arrives under its assembly,
  // which stays between segments.
  std::size_t transfers = assemblies_.size();
  for (const IncomingEntry& entry : incoming_) transfers += entry.resource->advertisement().total_segments == 1;
  return transfers;
}

bool LinkResources::busy_for(const ResourceAdvertisement& adv) const {
  return !arriving(adv.hash) && transfers_arriving() >= link::MAX_INCOMING_RESOURCES;
}

void LinkResources::refuse_busy(const ResourceAdvertisement& adv) {
  if (log_) {
    log_->debug("Refused a resource on " + to_hex(link_id_) + ": " + std::to_string(link::MAX_INCOMING_RESOURCES) +
                " transfers already arriving");
  }
  reject(adv);
}

bool LinkResources::accept(const ResourceAdvertisement& adv, ResourcePurpose purpose, std::size_t sdu, double rtt,
                           double establishment_cost, double now) {
  if (IncomingResource* incoming = arriving(adv.hash)) {
    incoming->on_advertised_again(io_, now);
    return false;
  }
  std::string original = key_of(adv.original_hash);
  auto assembly = assemblies_.find(original);
  if (adv.segment_index == 1 && transfers_arriving() >= link::MAX_INCOMING_RESOURCES) {
    refuse_busy(adv);
    return false;
  }
  if (adv.segment_index > 1) {
    if (assembly == assemblies_.end() || assembly->second.next_index != adv.segment_index ||
        assembly->second.total != adv.total_segments || assembly->second.deadline == NEVER) {
      reject(adv);
      return false;
    }
  } else if (adv.data_size > max_incoming_size_) {
    if (log_) log_->info("Refused a resource of " + std::to_string(adv.data_size) + " bytes on " + to_hex(link_id_));
    reject(adv);
    return false;
  } else if (adv.hash != adv.original_hash) {
    reject(adv);  // segment 1 is its own original
    return false;
  } else {
    // Segments are cut at MAX_EFFICIENT_SIZE of the announced total, so the
    // total fixes their number; a transfer of endless tiny segments is refused.
    std::uint64_t segments =
        adv.data_size <= resource::MAX_EFFICIENT_SIZE ? 1 : (adv.data_size - 1) / resource::MAX_EFFICIENT_SIZE + 1;
    if (adv.total_segments != segments) {
      reject(adv);
      return false;
    }
  }

  IncomingResource::Carryover carryover{last_window_, last_eifr_};
  IncomingResource::Limits limits;
  // No segment holds more than the whole transfer announced: a stream that
  // inflates beyond that is a bomb, whatever the absolute cap.
  limits.max_decompressed =
      std::min({max_incoming_size_, resource::AUTO_COMPRESS_MAX_SIZE, static_cast<std::size_t>(adv.data_size)});
  std::unique_ptr<IncomingResource> incoming =
      IncomingResource::accept(adv, sdu, carryover, rtt, establishment_cost, limits, now);
  if (!incoming) return false;

  if (adv.segment_index == 1 && adv.total_segments > 1) {
    Assembly fresh;
    fresh.purpose = purpose;
    fresh.total = adv.total_segments;
    fresh.data_size = adv.data_size;
    fresh.request_id = adv.request_id;
    assemblies_[original] = std::move(fresh);
    assembly = assemblies_.find(original);
  }
  if (assembly != assemblies_.end()) assembly->second.deadline = NEVER;  // a segment is in flight

  incoming_.push_back(IncomingEntry{std::move(incoming), purpose});
  incoming_.back().resource->start(io_, now);
  return true;
}

void LinkResources::reject(const ResourceAdvertisement& adv) {
  io_.send_packet(PacketType::data, context::RESOURCE_RCL, adv.hash);
}

// ---------------------------------------------------------------- transfer traffic

void LinkResources::on_request(const Packet& packet, double now) {
  std::optional<Bytes> plaintext = io_.decrypt(packet.data);
  if (!plaintext || plaintext->empty() || outgoing_.empty()) return;
  std::size_t offset = (*plaintext)[0] == resource::HASHMAP_IS_EXHAUSTED ? 1 + resource::MAPHASH_LEN : 1;
  if (plaintext->size() < offset + FULL_HASH_SIZE) return;
  OutgoingResource& front = *outgoing_.front().resource;
  if (!same(ByteView(*plaintext).subspan(offset, FULL_HASH_SIZE), front.hash())) return;
  front.on_request(io_, *plaintext, packet.packet_hash(), now);
}

void LinkResources::on_hashmap_update(const Packet& packet, double now) {
  std::optional<Bytes> plaintext = io_.decrypt(packet.data);
  if (!plaintext || plaintext->size() < FULL_HASH_SIZE) return;
  ByteView hash = ByteView(*plaintext).first(FULL_HASH_SIZE);
  for (IncomingEntry& entry : incoming_) {
    if (same(hash, entry.resource->hash())) entry.resource->on_hashmap_update(io_, *plaintext, now);
  }
}

std::optional<LinkResources::ResponseProgress> LinkResources::on_part(const Packet& packet, double now) {
  std::size_t packet_size = HEADER_MINSIZE + packet.data.size();
  std::optional<ResponseProgress> moved;
  for (IncomingEntry& entry : incoming_) {
    IncomingResource& incoming = *entry.resource;
    const double before = incoming.progress();
    incoming.on_part(io_, packet.data, packet_size, now);
    const ResourceAdvertisement& adv = incoming.advertisement();
    if (entry.purpose != ResourcePurpose::response || !adv.request_id || incoming.progress() == before) continue;
    // Earlier segments are whole; this one counts by its parts.
    const double segments = static_cast<double>(std::max<std::uint64_t>(adv.total_segments, 1));
    const double share = (static_cast<double>(adv.segment_index - 1) + incoming.progress()) / segments;
    moved = ResponseProgress{*adv.request_id, std::min(share, 1.0)};
  }
  return moved;
}

void LinkResources::on_proof(const Packet& packet, double now) {
  if (packet.data.size() < FULL_HASH_SIZE || outgoing_.empty()) return;
  OutgoingResource& front = *outgoing_.front().resource;
  if (!same(ByteView(packet.data).first(FULL_HASH_SIZE), front.hash())) return;
  front.on_proof(io_, packet.data, now);
}

void LinkResources::on_cancel(const Packet& packet, bool by_sender) {
  std::optional<Bytes> plaintext = io_.decrypt(packet.data);
  if (!plaintext || plaintext->size() < FULL_HASH_SIZE) return;
  ByteView hash = ByteView(*plaintext).first(FULL_HASH_SIZE);
  if (by_sender) {
    for (IncomingEntry& entry : incoming_) {
      if (same(hash, entry.resource->hash())) entry.resource->on_sender_cancelled();
    }
  } else {
    for (OutgoingEntry& entry : outgoing_) {
      if (entry.resource->status() != resource::Status::none && same(hash, entry.resource->hash())) {
        entry.resource->on_rejected();
      }
    }
  }
}

void LinkResources::on_cache_request(const Packet& packet) {
  for (const CachedProof& cached : cached_proofs_) {
    if (cached.packet_hash == packet.data) {
      io_.send_packet(PacketType::proof, context::RESOURCE_PRF, cached.payload);
      return;
    }
  }
}

// ---------------------------------------------------------------- timers and conclusions

LinkResources::Outcomes LinkResources::tick(double now) {
  for (IncomingEntry& entry : incoming_) entry.resource->tick(io_, now);
  if (!outgoing_.empty()) outgoing_.front().resource->tick(io_, now);
  Outcomes outcomes;
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    if (now <= it->second.deadline) {
      ++it;
      continue;
    }
    outcomes.incoming.push_back(failed(it->second, Bytes(it->first.begin(), it->first.end())));
    it = assemblies_.erase(it);
  }
  return outcomes;
}

LinkResources::Outcomes LinkResources::settle(double now) {
  Outcomes outcomes;
  std::vector<IncomingEntry> finished;
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    if (it->resource->concluded()) {
      finished.push_back(std::move(*it));
      it = incoming_.erase(it);
    } else {
      ++it;
    }
  }
  for (IncomingEntry& entry : finished) finish_incoming(entry, now, outcomes);

  while (!outgoing_.empty() && outgoing_.front().resource->concluded()) {
    OutgoingEntry entry = std::move(outgoing_.front());
    outgoing_.pop_front();
    const resource::Status status = entry.resource->status();
    if (status != resource::Status::complete && log_) {
      log_->debug("Outgoing resource " + to_hex(entry.resource->original_hash()) + " on " + to_hex(link_id_) +
                  " ended " + resource::describe(status));
    }
    outcomes.outgoing.push_back(OutgoingOutcome{status, entry.resource->original_hash(), entry.resource->data_size(),
                                                entry.token, std::move(entry.request)});
    start_next_outgoing(now);
  }
  return outcomes;
}

LinkResources::IncomingOutcome LinkResources::failed(const Assembly& assembly, const Bytes& original_hash) {
  IncomingOutcome outcome;
  outcome.purpose = assembly.purpose;
  outcome.original_hash = original_hash;
  outcome.request_id = assembly.request_id;
  outcome.data_size = assembly.data_size;
  return outcome;
}

void LinkResources::finish_incoming(IncomingEntry& entry, double now, Outcomes& outcomes) {
  IncomingResource& incoming = *entry.resource;
  last_window_ = incoming.window();
  if (incoming.eifr()) last_eifr_ = incoming.eifr();
  const ResourceAdvertisement& adv = incoming.advertisement();
  std::string original = key_of(adv.original_hash);

  if (incoming.status() != resource::Status::complete) {
    if (log_) {
      log_->debug("Incoming resource " + to_hex(adv.hash) + " on " + to_hex(link_id_) + " ended " +
                  resource::describe(incoming.status()));
    }
    IncomingOutcome outcome;
    auto it = assemblies_.find(original);
    if (it != assemblies_.end()) {
      outcome = failed(it->second, adv.original_hash);
      assemblies_.erase(it);
    } else {
      Assembly single;
      single.purpose = entry.purpose;
      single.request_id = adv.request_id;
      single.data_size = adv.data_size;
      outcome = failed(single, adv.original_hash);
    }
    outcome.corrupt = incoming.status() == resource::Status::corrupt;
    outcomes.incoming.push_back(std::move(outcome));
    return;
  }

  cached_proofs_.push_back(CachedProof{
      io_.packet_hash(PacketType::proof, context::RESOURCE_PRF, incoming.proof_payload()), incoming.proof_payload()});
  if (cached_proofs_.size() > link::CACHED_PROOFS) cached_proofs_.pop_front();

  Bytes data = incoming.take_data();
  std::optional<Bytes> metadata;
  if (adv.has_metadata() && adv.segment_index == 1) {
    std::size_t length = static_cast<std::size_t>(data[0]) << 16 | data[1] << 8 | data[2];
    metadata = Bytes(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    data.erase(data.begin(), data.begin() + 3 + static_cast<std::ptrdiff_t>(length));
  }

  auto it = assemblies_.find(original);
  if (it == assemblies_.end()) {
    IncomingOutcome outcome;
    outcome.purpose = entry.purpose;
    outcome.complete = true;
    outcome.original_hash = adv.original_hash;
    outcome.data_size = data.size();
    outcome.data = std::move(data);
    outcome.packed_metadata = std::move(metadata);
    outcome.request_id = adv.request_id;
    outcomes.incoming.push_back(std::move(outcome));
    return;
  }
  Assembly& assembly = it->second;
  if (metadata) assembly.packed_metadata = std::move(metadata);
  if (assembly.data.size() + data.size() > assembly.data_size) {
    outcomes.incoming.push_back(failed(assembly, adv.original_hash));  // more than it announced: refuse the rest
    assemblies_.erase(it);
    return;
  }
  assembly.data.insert(assembly.data.end(), data.begin(), data.end());
  if (adv.segment_index < assembly.total) {
    assembly.next_index = adv.segment_index + 1;
    // The sender advertises the next segment once it has our proof, and
    // retries the advertisement; wait for that, and not forever.
    double retry = io_.link_rtt() * link::TRAFFIC_TIMEOUT_FACTOR + resource::PROCESSING_GRACE;
    assembly.deadline =
        now + std::max(link::SEGMENT_WAIT_MIN, retry * (resource::MAX_ADV_RETRIES + 1) + resource::SENDER_GRACE_TIME);
    return;
  }
  IncomingOutcome outcome;
  outcome.purpose = assembly.purpose;
  outcome.complete = true;
  outcome.original_hash = adv.original_hash;
  outcome.data_size = assembly.data.size();
  outcome.data = std::move(assembly.data);
  outcome.packed_metadata = std::move(assembly.packed_metadata);
  outcome.request_id = assembly.request_id;
  assemblies_.erase(it);
  outcomes.incoming.push_back(std::move(outcome));
}

LinkResources::Outcomes LinkResources::cancel_all(double now) {
  for (IncomingEntry& entry : incoming_) entry.resource->cancel(io_);
  for (OutgoingEntry& entry : outgoing_) entry.resource->cancel(io_);
  Outcomes outcomes = settle(now);
  std::map<std::string, Assembly> waiting = std::move(assemblies_);
  assemblies_.clear();
  for (auto& [original, assembly] : waiting) {
    outcomes.incoming.push_back(failed(assembly, Bytes(original.begin(), original.end())));
  }
  return outcomes;
}

}  // namespace meshlark::rns
