// Resources over a link (the Link class's resource half): advertisements,
// part traffic, proofs, cancels, multi-segment assembly and hand-over of
// finished transfers to requests, responses or the application.
#include <algorithm>
#include <limits>

#include "rns/hash.h"
#include "rns/link.h"
#include "rns/request_codec.h"

namespace meshlark::rns {

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();

std::string key_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

bool Link::send_resource(Bytes data, OutgoingResource::Options options, ResourceCallback concluded, double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (!established()) return false;
  outgoing_.push_back(OutgoingEntry{
      std::make_unique<OutgoingResource>(std::move(data), std::move(options), resource::sdu_for_mtu(mtu_)),
      std::move(concluded), {}});
  start_next_outgoing(now);
  settle_resources(now);
  return true;
}

void Link::start_next_outgoing(double now) {
  if (outgoing_.empty() || !established()) return;
  OutgoingResource& front = *outgoing_.front().resource;
  if (front.status() == resource::Status::none) front.start(*this, now);
}

// ---------------------------------------------------------------- advertisements

void Link::handle_advertisement(const Packet& packet, double now) {
  std::optional<Bytes> plaintext = decrypt(packet.data);
  if (!plaintext) return;
  std::optional<ResourceAdvertisement> adv = ResourceAdvertisement::unpack(*plaintext);
  if (!adv) {
    // The reference treats a malformed advertisement as a broken link.
    if (env_.log) env_.log->info("Malformed resource advertisement on " + to_hex(link_id_) + "; closing the link");
    close_locked(initiator_ ? TeardownReason::initiator_closed : TeardownReason::destination_closed, true, now);
    return;
  }
  // A later segment of a transfer already under way goes where segment 1 went.
  if (adv->segment_index > 1) {
    auto it = assemblies_.find(key_of(adv->original_hash));
    if (it == assemblies_.end()) {
      reject_resource(*adv);
      return;
    }
    Purpose purpose = it->second.purpose;
    accept_resource(*adv, purpose, now);
    return;
  }
  if (adv->is_request()) {
    if (!owner_ || !owner_->has_request_handlers()) return;
    std::optional<std::size_t> limit = owner_->max_request_size();
    if (limit && adv->data_size > *limit) {
      reject_resource(*adv);
      return;
    }
    accept_resource(*adv, Purpose::request, now);
    return;
  }
  if (adv->is_response()) {
    RequestReceiptRef request = find_request(*adv->request_id);
    if (!request || request->concluded()) return;
    if (accept_resource(*adv, Purpose::response, now)) {
      request->set_status(RequestReceipt::Status::receiving);
      if (auto progress = request->progress_callback()) post([progress, request] { progress(request); });
    }
    return;
  }
  switch (resource_strategy_) {
    case ResourceStrategy::accept_none: return;
    case ResourceStrategy::accept_all: accept_resource(*adv, Purpose::app, now); return;
    case ResourceStrategy::accept_app:
      if (!resource_decision_) return;
      // A link already taking all it may needs no decision to refuse another.
      if (!arriving(adv->hash) && transfers_arriving() >= link::MAX_INCOMING_RESOURCES) {
        refuse_busy(*adv);
        return;
      }
      post([decision = resource_decision_, self = shared_from_this(), adv = *adv] {
        self->decide_resource(adv, decision(self, adv));
      });
      return;
  }
}

void Link::decide_resource(const ResourceAdvertisement& adv, bool accepted) {
  std::lock_guard lock(mutex_);
  if (env_.clock) clock_ = env_.clock();
  if (!established()) return;
  if (accepted) accept_resource(adv, Purpose::app, clock_);
  else reject_resource(adv);
  settle_resources(clock_);
}

IncomingResource* Link::arriving(const Bytes& hash) const {
  for (const IncomingEntry& entry : incoming_) {
    if (entry.resource->hash() == hash) return entry.resource.get();
  }
  return nullptr;
}

std::size_t Link::transfers_arriving() const {
  // Every segment of a multi-segment transfer arrives under its assembly,
  // which stays between segments.
  std::size_t transfers = assemblies_.size();
  for (const IncomingEntry& entry : incoming_) transfers += entry.resource->advertisement().total_segments == 1;
  return transfers;
}

void Link::refuse_busy(const ResourceAdvertisement& adv) {
  if (env_.log) {
    env_.log->debug("Refused a resource on " + to_hex(link_id_) + ": " +
                    std::to_string(link::MAX_INCOMING_RESOURCES) + " transfers already arriving");
  }
  reject_resource(adv);
}

bool Link::accept_resource(const ResourceAdvertisement& adv, Purpose purpose, double now) {
  if (IncomingResource* incoming = arriving(adv.hash)) {
    incoming->on_advertised_again(*this, now);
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
      reject_resource(adv);
      return false;
    }
  } else if (adv.data_size > options_.max_incoming_resource_size) {
    if (env_.log) {
      env_.log->info("Refused a resource of " + std::to_string(adv.data_size) + " bytes on " + to_hex(link_id_));
    }
    reject_resource(adv);
    return false;
  } else if (adv.hash != adv.original_hash) {
    reject_resource(adv);  // segment 1 is its own original
    return false;
  } else {
    // Segments are cut at MAX_EFFICIENT_SIZE of the announced total, so the
    // total fixes their number; a transfer of endless tiny segments is refused.
    std::uint64_t segments =
        adv.data_size <= resource::MAX_EFFICIENT_SIZE ? 1 : (adv.data_size - 1) / resource::MAX_EFFICIENT_SIZE + 1;
    if (adv.total_segments != segments) {
      reject_resource(adv);
      return false;
    }
  }

  IncomingResource::Carryover carryover{last_resource_window_, last_resource_eifr_};
  IncomingResource::Limits limits;
  // No segment holds more than the whole transfer announced: a stream that
  // inflates beyond that is a bomb, whatever the absolute cap.
  limits.max_decompressed = std::min({options_.max_incoming_resource_size, resource::AUTO_COMPRESS_MAX_SIZE,
                                      static_cast<std::size_t>(adv.data_size)});
  std::unique_ptr<IncomingResource> incoming = IncomingResource::accept(
      adv, resource::sdu_for_mtu(mtu_), carryover, rtt_.value_or(0.0), establishment_cost_, limits, now);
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
  incoming_.back().resource->start(*this, now);
  if (purpose == Purpose::app && adv.segment_index == 1 && resource_started_) {
    ResourceResult started{resource::Status::transferring, adv.original_hash, {}, std::nullopt,
                           static_cast<std::size_t>(adv.data_size)};
    post([callback = resource_started_, self = shared_from_this(), started] { callback(self, started); });
  }
  return true;
}

void Link::reject_resource(const ResourceAdvertisement& adv) {
  send_packet(PacketType::data, context::RESOURCE_RCL, adv.hash);
}

// ---------------------------------------------------------------- transfer traffic

void Link::handle_resource_request(const Packet& packet, double now) {
  std::optional<Bytes> plaintext = decrypt(packet.data);
  if (!plaintext || plaintext->empty() || outgoing_.empty()) return;
  std::size_t offset = (*plaintext)[0] == resource::HASHMAP_IS_EXHAUSTED ? 1 + resource::MAPHASH_LEN : 1;
  if (plaintext->size() < offset + FULL_HASH_SIZE) return;
  OutgoingResource& front = *outgoing_.front().resource;
  if (!same(ByteView(*plaintext).subspan(offset, FULL_HASH_SIZE), front.hash())) return;
  front.on_request(*this, *plaintext, packet.packet_hash(), now);
}

void Link::handle_hashmap_update(const Packet& packet, double now) {
  std::optional<Bytes> plaintext = decrypt(packet.data);
  if (!plaintext || plaintext->size() < FULL_HASH_SIZE) return;
  ByteView hash = ByteView(*plaintext).first(FULL_HASH_SIZE);
  for (IncomingEntry& entry : incoming_) {
    if (same(hash, entry.resource->hash())) entry.resource->on_hashmap_update(*this, *plaintext, now);
  }
}

void Link::handle_part(const Packet& packet, double now) {
  std::size_t packet_size = HEADER_MINSIZE + packet.data.size();
  for (IncomingEntry& entry : incoming_) entry.resource->on_part(*this, packet.data, packet_size, now);
}

void Link::handle_resource_proof(const Packet& packet, double now) {
  if (packet.data.size() < FULL_HASH_SIZE || outgoing_.empty()) return;
  OutgoingResource& front = *outgoing_.front().resource;
  if (!same(ByteView(packet.data).first(FULL_HASH_SIZE), front.hash())) return;
  front.on_proof(*this, packet.data, now);
}

void Link::handle_resource_cancel(const Packet& packet, bool by_sender) {
  std::optional<Bytes> plaintext = decrypt(packet.data);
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

void Link::handle_cache_request(const Packet& packet) {
  for (const CachedProof& cached : cached_proofs_) {
    if (cached.packet_hash == packet.data) {
      send_packet(PacketType::proof, context::RESOURCE_PRF, cached.payload);
      return;
    }
  }
}

// ---------------------------------------------------------------- conclusions

void Link::settle_resources(double now) {
  std::vector<IncomingEntry> finished;
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    if (it->resource->concluded()) {
      finished.push_back(std::move(*it));
      it = incoming_.erase(it);
    } else {
      ++it;
    }
  }
  for (IncomingEntry& entry : finished) finish_incoming(entry, now);

  while (!outgoing_.empty() && outgoing_.front().resource->concluded()) {
    OutgoingEntry entry = std::move(outgoing_.front());
    outgoing_.pop_front();
    finish_outgoing(entry, now);
    start_next_outgoing(now);
  }
}

void Link::finish_outgoing(OutgoingEntry& entry, double now) {
  resource::Status status = entry.resource->status();
  if (status != resource::Status::complete && env_.log) {
    env_.log->debug("Outgoing resource " + to_hex(entry.resource->original_hash()) + " on " + to_hex(link_id_) +
                    " ended " + resource::describe(status));
  }
  if (entry.request) {
    if (status == resource::Status::complete && entry.request->status() == RequestReceipt::Status::sent) {
      entry.request->set_status(RequestReceipt::Status::delivered);
      entry.request->set_deadline(now + entry.request->timeout());
    } else if (status != resource::Status::complete) {
      fail_request(entry.request, now);
    }
  }
  if (entry.concluded) {
    ResourceResult result{status, entry.resource->original_hash(), {}, std::nullopt, entry.resource->data_size()};
    post([callback = entry.concluded, self = shared_from_this(), result] { callback(self, result); });
  }
}

void Link::finish_incoming(IncomingEntry& entry, double now) {
  IncomingResource& incoming = *entry.resource;
  last_resource_window_ = incoming.window();
  if (incoming.eifr()) last_resource_eifr_ = incoming.eifr();
  const ResourceAdvertisement& adv = incoming.advertisement();
  std::string original = key_of(adv.original_hash);

  if (incoming.status() != resource::Status::complete) {
    if (env_.log) {
      env_.log->debug("Incoming resource " + to_hex(adv.hash) + " on " + to_hex(link_id_) + " ended " +
                      resource::describe(incoming.status()));
    }
    auto it = assemblies_.find(original);
    if (it != assemblies_.end()) {
      Assembly assembly = std::move(it->second);
      assemblies_.erase(it);
      fail_assembly(assembly, adv.original_hash, now);
    } else {
      Assembly single;
      single.purpose = entry.purpose;
      single.request_id = adv.request_id;
      single.data_size = adv.data_size;
      fail_assembly(single, adv.original_hash, now);
    }
    if (incoming.status() == resource::Status::corrupt) {
      // As the reference does: data that fails its hash means the link cannot be trusted.
      if (env_.log) env_.log->notice("Corrupt resource on " + to_hex(link_id_) + "; closing the link");
      close_locked(initiator_ ? TeardownReason::initiator_closed : TeardownReason::destination_closed, true, now);
    }
    return;
  }

  cached_proofs_.push_back(
      CachedProof{packet_hash(PacketType::proof, context::RESOURCE_PRF, incoming.proof_payload()), incoming.proof_payload()});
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
    deliver_incoming(entry.purpose, std::move(data), std::move(metadata), adv.original_hash, adv.request_id, now);
    return;
  }
  Assembly& assembly = it->second;
  if (metadata) assembly.packed_metadata = std::move(metadata);
  if (assembly.data.size() + data.size() > assembly.data_size) {
    Assembly broken = std::move(assembly);
    assemblies_.erase(it);
    fail_assembly(broken, adv.original_hash, now);  // more than it announced: refuse the rest
    return;
  }
  assembly.data.insert(assembly.data.end(), data.begin(), data.end());
  if (adv.segment_index < assembly.total) {
    assembly.next_index = adv.segment_index + 1;
    // The sender advertises the next segment once it has our proof, and
    // retries the advertisement; wait for that, and not forever.
    double retry = rtt_.value_or(0.0) * link::TRAFFIC_TIMEOUT_FACTOR + resource::PROCESSING_GRACE;
    assembly.deadline = now + std::max(link::SEGMENT_WAIT_MIN, retry * (resource::MAX_ADV_RETRIES + 1) + resource::SENDER_GRACE_TIME);
    return;
  }
  Assembly done = std::move(assembly);
  assemblies_.erase(it);
  deliver_incoming(done.purpose, std::move(done.data), std::move(done.packed_metadata), adv.original_hash,
                   done.request_id, now);
}

void Link::fail_assembly(const Assembly& assembly, const Bytes& original_hash, double now) {
  switch (assembly.purpose) {
    case Purpose::response:
      if (assembly.request_id) {
        if (RequestReceiptRef request = find_request(*assembly.request_id)) fail_request(request, now);
      }
      break;
    case Purpose::app:
      if (resource_concluded_) {
        ResourceResult result{resource::Status::failed, original_hash, {}, std::nullopt,
                              static_cast<std::size_t>(assembly.data_size)};
        post([callback = resource_concluded_, self = shared_from_this(), result] { callback(self, result); });
      }
      break;
    case Purpose::request:
      if (env_.log) env_.log->debug("An incoming request resource on " + to_hex(link_id_) + " failed");
      break;
  }
}

void Link::deliver_incoming(Purpose purpose, Bytes data, std::optional<Bytes> metadata, const Bytes& hash,
                            std::optional<Bytes> request_id, double now) {
  switch (purpose) {
    case Purpose::response: {
      if (metadata) {
        // A file response: raw bytes with metadata, not a packed [id, value].
        if (request_id) deliver_response(*request_id, std::move(data), std::move(metadata), true, now);
        return;
      }
      std::optional<UnpackedResponse> response = unpack_response(data);
      if (!response) {
        if (request_id) {
          if (RequestReceiptRef request = find_request(*request_id)) fail_request(request, now);
        }
        return;
      }
      deliver_response(response->request_id, std::move(response->packed_value), std::nullopt, false, now);
      return;
    }
    case Purpose::request: {
      std::optional<std::size_t> limit = owner_ ? owner_->max_request_size() : std::nullopt;
      if (limit && data.size() > *limit) return;
      handle_request(truncated_hash(data), data, now);
      return;
    }
    case Purpose::app: {
      if (!resource_concluded_) return;
      std::size_t size = data.size();
      ResourceResult result{resource::Status::complete, hash, std::move(data), std::move(metadata), size};
      post([callback = resource_concluded_, self = shared_from_this(), result = std::move(result)] {
        callback(self, result);
      });
      return;
    }
  }
}

void Link::cancel_resources(double now) {
  for (IncomingEntry& entry : incoming_) entry.resource->cancel(*this);
  for (OutgoingEntry& entry : outgoing_) entry.resource->cancel(*this);
  settle_resources(now);
  std::map<std::string, Assembly> waiting = std::move(assemblies_);
  assemblies_.clear();
  for (auto& [original, assembly] : waiting) fail_assembly(assembly, Bytes(original.begin(), original.end()), now);
}

}  // namespace meshlark::rns
