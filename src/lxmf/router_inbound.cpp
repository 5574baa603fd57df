// Receiving: single packets and links to the delivery destination, and the
// common delivery routine every received message goes through.
#include "lxmf/message.h"
#include "lxmf/router.h"
#include "rns/crypto/sha.h"
#include "rns/hash.h"

namespace meshlark::lxmf {

// On the stack's callback thread: decrypt, prove, hand over.
void Router::on_single_packet(const rns::Packet& packet) {
  if (packet.packet_type != rns::PacketType::data || packet.context != rns::context::NONE) return;
  rns::IdentityRef identity;
  {
    std::lock_guard lock(mutex_);
    identity = identity_;
  }
  if (!identity) return;
  std::optional<Bytes> plaintext = identity->decrypt(packet.data);
  if (!plaintext) return;  // not for us: no proof
  stack_.transport->outbound(make_proof(packet, *identity));
  Bytes lxmf_bytes = rns::concat(packet.destination_hash, *plaintext);
  std::weak_ptr<Router> weak = weak_from_this();
  post([weak, lxmf_bytes = std::move(lxmf_bytes)]() mutable {
    if (auto router = weak.lock()) router->deliver(std::move(lxmf_bytes), Method::opportunistic);
  });
}

// Links to our delivery destination, and links we opened once we identified
// on them: every packet is proven (the link's proof strategy), messages come
// as packets or as resources up to the delivery limit.
void Router::configure_delivery_link(const rns::LinkRef& link) {
  std::weak_ptr<Router> weak = weak_from_this();
  const std::size_t limit = options_.delivery_limit_kb * 1000;
  link->set_proof_strategy(rns::ProofStrategy::prove_all);
  link->set_packet_callback([weak](const rns::LinkRef&, const Bytes& plaintext, const rns::Packet&) {
    if (auto router = weak.lock()) {
      router->post([weak, plaintext] {
        if (auto r = weak.lock()) r->deliver(plaintext, Method::direct);
      });
    }
  });
  link->set_resource_strategy(rns::ResourceStrategy::accept_app);
  link->set_resource_decision([limit](const rns::LinkRef&, const rns::ResourceAdvertisement& advertisement) {
    return advertisement.data_size <= limit;
  });
  link->set_resource_concluded_callback([weak](const rns::LinkRef&, const rns::ResourceResult& result) {
    if (result.status != rns::resource::Status::complete) return;
    if (auto router = weak.lock()) {
      router->post([weak, data = result.data] {
        if (auto r = weak.lock()) r->deliver(data, Method::direct);
      });
    }
  });
  link->set_remote_identified_callback([weak](const rns::LinkRef& identified, const rns::IdentityRef& identity) {
    auto router = weak.lock();
    if (!router || !identity) return;
    const Bytes peer = rns::destination_hash(rns::name_hash("lxmf.delivery"), identity->hash());
    std::lock_guard lock(router->mutex_);
    router->backchannel_links_[peer] = identified;
    router->log("Backchannel to " + rns::to_hex(peer) + " available");
  });
}

// On the router's callback thread, one message at a time.
void Router::deliver(Bytes lxmf_bytes, Method method) {
  std::string error;
  auto message = unpack_message(lxmf_bytes, &error);
  if (!message) {
    log("Dropped a received LXMF message: " + error);
    return;
  }
  rns::IdentityRef source_identity = stack_.transport->recall(message->source_hash);
  const bool validated = source_identity && signature_valid(*message, *source_identity);
  // A signature that fails against the sender's known identity is a forgery:
  // not delivered, and its id stays out of the duplicate set, so that it
  // cannot shut out the genuine message it may have copied the id of.
  const bool forged = source_identity && !validated;
  std::function<void(const InboundMessage&)> callback;
  std::function<void(const DroppedMessage&)> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!delivery_ || message->destination_hash != delivery_->hash()) {
      log("Dropped an LXMF message for another destination");
      return;
    }
    if (forged) {
      dropped = dropped_callback_;
    } else if (delivered_.contains(message->message_id)) {
      log("Ignored an already received LXMF message " + rns::to_hex(message->message_id));
      return;
    } else {
      delivered_.add(message->message_id, now());
      if (validated && tickets_.remember(message->source_hash, message->fields, now())) {
        log("Remembered a ticket from " + rns::to_hex(message->source_hash));
      }
      callback = delivery_callback_;
    }
  }
  if (forged) {
    log("Dropped LXMF message " + rns::to_hex(message->message_id) + " claiming to be from " +
        rns::to_hex(message->source_hash) + ": its signature is not the sender's");
    if (!dropped) return;
    try {
      dropped(DroppedMessage{message->source_hash, message->message_id, DroppedMessage::Reason::signature_invalid});
    } catch (const std::exception& e) {
      log(std::string("The LXMF dropped-message callback failed: ") + e.what());
    }
    return;
  }
  log("LXMF message " + rns::to_hex(message->message_id) + " received from " + rns::to_hex(message->source_hash) +
      (method == Method::propagated      ? " (propagated)"
       : method == Method::opportunistic ? " (opportunistic)"
                                         : "") +
      (validated ? "" : ", source unknown"));
  if (!callback) return;
  InboundMessage inbound;
  inbound.source_hash = message->source_hash;
  if (source_identity) {
    inbound.source =
        std::make_shared<rns::Destination>(source_identity, rns::Direction::out, rns::DestinationType::single, "lxmf",
                                           std::vector<std::string>{"delivery"});
  }
  inbound.title.assign(message->title.begin(), message->title.end());
  inbound.content.assign(message->content.begin(), message->content.end());
  inbound.timestamp = message->timestamp;
  inbound.hash = message->message_id;
  inbound.signature_validated = validated;
  if (!validated) {
    inbound.signature = message->signature;
    inbound.signed_part = message->signed_part;
  }
  try {
    callback(inbound);
  } catch (const std::exception& e) {
    log(std::string("The LXMF delivery callback failed: ") + e.what());
  }
}

// A message downloaded from the propagation node: destination hash ||
// ciphertext for our delivery destination. Runs on the callback thread.
void Router::deliver_propagated(const Bytes& entry, std::size_t& duplicates) {
  if (entry.size() < LXMF_OVERHEAD) return;
  const Bytes transient_id = rns::crypto::sha256(entry);
  rns::IdentityRef identity;
  bool ours = false;
  {
    std::lock_guard lock(mutex_);
    if (processed_.contains(transient_id) || delivered_.contains(transient_id)) {
      ++duplicates;
      return;
    }
    const double t = now();
    processed_.add(transient_id, t);
    identity = identity_;
    ours = delivery_ && std::equal(entry.begin(), entry.begin() + DESTINATION_LENGTH, delivery_->hash().begin());
    if (ours) delivered_.add(transient_id, t);
  }
  if (!ours || !identity) return;
  std::optional<Bytes> plaintext = identity->decrypt(ByteView(entry).subspan(DESTINATION_LENGTH));
  if (!plaintext) {
    log("Could not decrypt a message from the propagation node");
    return;
  }
  Bytes lxmf_bytes = rns::concat(ByteView(entry).subspan(0, DESTINATION_LENGTH), *plaintext);
  std::weak_ptr<Router> weak = weak_from_this();
  post([weak, lxmf_bytes = std::move(lxmf_bytes)]() mutable {
    if (auto router = weak.lock()) router->deliver(std::move(lxmf_bytes), Method::propagated);
  });
}

}  // namespace meshlark::lxmf
