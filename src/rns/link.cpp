#include "rns/link.h"

#include <algorithm>
#include <stdexcept>

#include "rns/hash.h"
#include "rns/link_handshake.h"
#include "rns/request_codec.h"

namespace meshlark::rns {

const char* describe(LinkState state) {
  switch (state) {
    case LinkState::pending: return "pending";
    case LinkState::handshake: return "handshake";
    case LinkState::active: return "active";
    case LinkState::stale: return "stale";
    case LinkState::closed: return "closed";
  }
  return "?";
}

const char* describe(TeardownReason reason) {
  switch (reason) {
    case TeardownReason::none: return "open";
    case TeardownReason::timeout: return "timed out";
    case TeardownReason::initiator_closed: return "closed by the initiator";
    case TeardownReason::destination_closed: return "closed by the destination";
    case TeardownReason::stamp_failure: return "no link request stamp";
  }
  return "?";
}

// ---------------------------------------------------------------- served destination

ServedDestination::ServedDestination(DestinationRef destination) : destination_(std::move(destination)) {
  if (!destination_ || destination_->type() != DestinationType::single || destination_->direction() != Direction::in ||
      !destination_->identity() || !destination_->identity()->has_private_key()) {
    throw std::invalid_argument("links can only be served on IN SINGLE destinations with a private key");
  }
}

void ServedDestination::register_request_handler(RequestHandler handler) {
  Bytes path_hash = truncated_hash(to_bytes(handler.path));
  std::lock_guard lock(mutex_);
  handlers_[std::string(path_hash.begin(), path_hash.end())] = std::move(handler);
}

void ServedDestination::deregister_request_handler(const std::string& path) {
  Bytes path_hash = truncated_hash(to_bytes(path));
  std::lock_guard lock(mutex_);
  handlers_.erase(std::string(path_hash.begin(), path_hash.end()));
}

std::optional<RequestHandler> ServedDestination::handler_for(ByteView path_hash) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(std::string(path_hash.begin(), path_hash.end()));
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

bool ServedDestination::has_request_handlers() const {
  std::lock_guard lock(mutex_);
  return !handlers_.empty();
}

void ServedDestination::set_proof_strategy(ProofStrategy strategy) {
  std::lock_guard lock(mutex_);
  proof_strategy_ = strategy;
}

ProofStrategy ServedDestination::proof_strategy() const {
  std::lock_guard lock(mutex_);
  return proof_strategy_;
}

void ServedDestination::set_resource_strategy(ResourceStrategy strategy) {
  std::lock_guard lock(mutex_);
  resource_strategy_ = strategy;
}

ResourceStrategy ServedDestination::resource_strategy() const {
  std::lock_guard lock(mutex_);
  return resource_strategy_;
}

void ServedDestination::set_max_request_size(std::optional<std::size_t> size) {
  std::lock_guard lock(mutex_);
  max_request_size_ = size;
}

std::optional<std::size_t> ServedDestination::max_request_size() const {
  std::lock_guard lock(mutex_);
  return max_request_size_;
}

void ServedDestination::set_link_established_callback(LinkCallback callback) {
  std::lock_guard lock(mutex_);
  link_established_ = std::move(callback);
}

ServedDestination::LinkCallback ServedDestination::link_established_callback() const {
  std::lock_guard lock(mutex_);
  return link_established_;
}

// ---------------------------------------------------------------- creation

Link::Link(LinkEnvironment env, Options options, bool initiator)
    : env_(std::move(env)),
      options_(options),
      initiator_(initiator),
      requests_([this](std::function<void()> task) { post(std::move(task)); }, env_.log, link_id_),
      resources_(*this, env_.log, link_id_, options_.max_incoming_resource_size) {}

Link::~Link() = default;

LinkRef Link::create_initiator(LinkEnvironment env, DestinationRef destination, Options options) {
  if (!destination || destination->type() != DestinationType::single || !destination->identity()) {
    throw std::invalid_argument("links can only be made to SINGLE destinations with a known identity");
  }
  LinkRef link(new Link(std::move(env), options, true));
  link->destination_ = destination;
  link->remote_identity_ = destination->identity();
  link->peer_ed25519_ = destination->identity()->signing_public_key();
  // A destination that asks a link cost gets a request whose X25519 key is
  // the stamp over its hash and our Ed25519 key, so that key comes first.
  link->own_ed25519_ = crypto::Ed25519PrivateKey::generate();
  if (options.request_stamp_cost_fp > 0) {
    StampSearch search;
    search.time_limit = options.request_stamp_timeout;
    link->own_x25519_ = search_key_stamp(concat(destination->hash(), link->own_ed25519_->public_key().bytes()),
                                         std::min(options.request_stamp_cost_fp, STAMP_FP_MAX), search);
    link->request_unstamped_ = !link->own_x25519_;
  }
  if (!link->own_x25519_) link->own_x25519_ = crypto::X25519PrivateKey::generate();
  std::uint32_t mtu = std::clamp<std::uint32_t>(options.mtu, MTU, link::MTU_BYTEMASK);

  Packet& request = link->request_packet_;
  request.packet_type = PacketType::link_request;
  request.destination_type = DestinationType::single;
  request.destination_hash = destination->hash();
  request.context = context::NONE;
  request.data = concat(link->own_x25519_->public_key().bytes(), link->own_ed25519_->public_key().bytes(),
                        link::signalling_bytes(mtu, link::MODE_DEFAULT));
  link->link_id_ = link::link_id_of(request);
  link->establishment_cost_ = static_cast<double>(request.pack().size());
  return link;
}

void Link::send_request(double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (!initiator_ || state_ != LinkState::pending || request_time_ != 0) return;
  request_time_ = now;
  establishment_timeout_ = options_.establishment_timeout;
  if (request_unstamped_) {
    if (env_.log)
      env_.log->info("Link request " + to_hex(link_id_) + " not sent: no stamp worth the destination's cost");
    close_locked(TeardownReason::stamp_failure, false, now);
    return;
  }
  if (!transmit(request_packet_)) {
    // No way to the network (no shared instance): say so now rather than at the timeout.
    if (env_.log) env_.log->info("Link request " + to_hex(link_id_) + " could not be sent");
    close_locked(TeardownReason::timeout, false, now);
  }
}

LinkRef Link::create_responder(LinkEnvironment env, std::shared_ptr<ServedDestination> owner, const Packet& request,
                               Options options, double now) {
  const Bytes& data = request.data;
  if (!owner || (data.size() != link::ECPUBSIZE && data.size() != link::REQUEST_DATA_SIZE)) return nullptr;
  std::uint8_t mode = link::MODE_DEFAULT;
  std::uint32_t mtu = MTU;
  if (data.size() == link::REQUEST_DATA_SIZE) {
    auto signalling = link::parse_signalling(ByteView(data).subspan(link::ECPUBSIZE));
    mode = signalling->mode;
    mtu = signalling->mtu;
  }
  if (mode != link::MODE_AES256_CBC) return nullptr;  // the only enabled mode; others get no answer
  auto peer_x25519 = crypto::X25519PublicKey::from_bytes(ByteView(data).first(HALF_KEY_SIZE));
  auto peer_ed25519 = crypto::Ed25519PublicKey::from_bytes(ByteView(data).subspan(HALF_KEY_SIZE, HALF_KEY_SIZE));
  if (!peer_x25519 || !peer_ed25519) return nullptr;
  if (options.required_request_stamp_fp && !key_stamp_meets(concat(owner->destination()->hash(), peer_ed25519->bytes()),
                                                            peer_x25519->bytes(), *options.required_request_stamp_fp)) {
    return nullptr;  // dropped unanswered, as the reference does
  }

  LinkRef link(new Link(std::move(env), options, false));
  std::lock_guard lock(link->mutex_);
  link->clock_ = now;
  link->owner_ = owner;
  link->destination_ = owner->destination();
  link->link_id_ = link::link_id_of(request);
  link->mode_ = mode;
  link->mtu_ = std::clamp<std::uint32_t>(mtu, MTU, std::max<std::uint32_t>(options.max_mtu, MTU));
  link->mdu_ = link::mdu_for_mtu(link->mtu_);
  link->peer_ed25519_ = *peer_ed25519;
  link->own_x25519_ = crypto::X25519PrivateKey::generate();
  link->derive_keys(*peer_x25519);
  if (!link->token_) return nullptr;
  link->state_ = LinkState::handshake;
  link->establishment_timeout_ =
      link::ESTABLISHMENT_TIMEOUT_PER_HOP * std::max<int>(1, request.hops) + link::KEEPALIVE_MAX;
  link->establishment_cost_ = static_cast<double>(request.pack().size());
  link->request_time_ = now;
  link->last_inbound_ = now;
  link->proof_strategy_ = owner->proof_strategy();
  link->resource_strategy_ = owner->resource_strategy();
  return link;
}

void Link::prove(double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (initiator_ || state_ != LinkState::handshake) return;
  Bytes signalling = link::signalling_bytes(mtu_, mode_);
  const IdentityRef& identity = owner_->destination()->identity();
  const Bytes& own_public = own_x25519_->public_key().bytes();
  Bytes signature =
      identity->sign(link::proof_signed_data(link_id_, own_public, identity->signing_public_key().bytes(), signalling));
  Packet proof = build(PacketType::proof, context::LRPROOF, concat(signature, own_public, signalling));
  establishment_cost_ += static_cast<double>(proof.pack().size());
  transmit(proof);
}

void Link::derive_keys(const crypto::X25519PublicKey& peer) {
  std::optional<Bytes> shared = own_x25519_->exchange(peer);
  if (!shared) return;
  token_.emplace(link::derive_link_key(*shared, link_id_));
}

// ---------------------------------------------------------------- packets out

Packet Link::build(PacketType type, std::uint8_t context, Bytes data) const {
  Packet packet;
  packet.packet_type = type;
  packet.destination_type = DestinationType::link;
  packet.destination_hash = link_id_;
  packet.context = context;
  packet.data = std::move(data);
  return packet;
}

bool Link::transmit(const Packet& packet, bool keepalive) {
  if (!env_.send || !env_.send(packet)) return false;
  last_outbound_ = clock_;
  if (keepalive)
    last_keepalive_ = clock_;
  else
    last_data_ = clock_;
  return true;
}

std::size_t Link::send_packet(PacketType type, std::uint8_t context, ByteView payload) {
  bool clear = type == PacketType::proof || context == context::RESOURCE || context == context::KEEPALIVE ||
               context == context::CACHE_REQUEST;
  if (!clear && !token_) return 0;
  Packet packet = build(type, context, clear ? Bytes(payload.begin(), payload.end()) : token_->encrypt(payload));
  std::size_t size = HEADER_MINSIZE + packet.data.size();
  if (size > mtu_) {
    if (env_.log)
      env_.log->warning("Not sending a " + std::to_string(size) + "-byte packet over link " + to_hex(link_id_) +
                        " with MTU " + std::to_string(mtu_));
    return 0;
  }
  return transmit(packet, context == context::KEEPALIVE) ? size : 0;
}

Bytes Link::packet_hash(PacketType type, std::uint8_t context, ByteView payload) const {
  return build(type, context, Bytes(payload.begin(), payload.end())).packet_hash();
}

Bytes Link::encrypt(ByteView plaintext) const { return token_ ? token_->encrypt(plaintext) : Bytes{}; }

std::optional<Bytes> Link::decrypt(ByteView token) const {
  if (!token_) return std::nullopt;
  return token_->decrypt(token);
}

double Link::link_rtt() const { return rtt_.value_or(0.0); }

bool Link::active() const { return established(); }

void Link::post(std::function<void()> task) const {
  if (!env_.post || !task) return;
  const Logger* log = env_.log;
  env_.post([task = std::move(task), log] {
    try {
      task();
    } catch (const std::exception& error) {
      if (log) log->error(std::string("Link callback failed: ") + error.what());
    } catch (...) {
      if (log) log->error("Link callback failed");
    }
  });
}

void Link::post_link_callback(const LinkCallback& callback) {
  if (!callback) return;
  post([callback, self = shared_from_this()] { callback(self); });
}

// ---------------------------------------------------------------- state

void Link::activate(double rtt, double now) {
  rtt_ = rtt;
  state_ = LinkState::active;
  activated_at_ = now;
  update_keepalive();
}

void Link::update_keepalive() {
  double rtt = rtt_.value_or(link::KEEPALIVE_MAX_RTT);
  keepalive_ =
      std::clamp(rtt * (link::KEEPALIVE_MAX / link::KEEPALIVE_MAX_RTT), link::KEEPALIVE_MIN, link::KEEPALIVE_MAX);
  stale_time_ = keepalive_ * link::STALE_FACTOR;
}

LinkState Link::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

TeardownReason Link::teardown_reason() const {
  std::lock_guard lock(mutex_);
  return teardown_reason_;
}

std::optional<double> Link::rtt() const {
  std::lock_guard lock(mutex_);
  return rtt_;
}

std::uint32_t Link::mtu() const {
  std::lock_guard lock(mutex_);
  return mtu_;
}

std::size_t Link::mdu() const {
  std::lock_guard lock(mutex_);
  return mdu_;
}

IdentityRef Link::remote_identity() const {
  std::lock_guard lock(mutex_);
  return remote_identity_;
}

DestinationRef Link::destination() const {
  std::lock_guard lock(mutex_);
  return destination_;
}

std::size_t Link::pending_requests() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t Link::resources_in_flight() const {
  std::lock_guard lock(mutex_);
  return resources_.in_flight();
}

double Link::idle_for(double now) const {
  std::lock_guard lock(mutex_);
  return now - std::max(last_data_, activated_at_);
}

void Link::set_established_callback(LinkCallback callback) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) established_callback_ = std::move(callback);
}

void Link::set_closed_callback(LinkCallback callback) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) closed_callback_ = std::move(callback);
}

void Link::set_packet_callback(PacketCallback callback) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) packet_callback_ = std::move(callback);
}

void Link::set_remote_identified_callback(IdentifiedCallback callback) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) identified_callback_ = std::move(callback);
}

void Link::set_resource_strategy(ResourceStrategy strategy) {
  std::lock_guard lock(mutex_);
  resource_strategy_ = strategy;
}

void Link::set_resource_decision(ResourceDecision decision) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) resource_decision_ = std::move(decision);
}

void Link::set_resource_started_callback(ResourceCallback callback) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) resource_started_ = std::move(callback);
}

void Link::set_resource_concluded_callback(ResourceCallback callback) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) resource_concluded_ = std::move(callback);
}

void Link::set_proof_strategy(ProofStrategy strategy) {
  std::lock_guard lock(mutex_);
  proof_strategy_ = strategy;
}

void Link::set_proof_decision(ProofDecision decision) {
  std::lock_guard lock(mutex_);
  if (state_ != LinkState::closed) proof_decision_ = std::move(decision);
}

// ---------------------------------------------------------------- closing

void Link::close(double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  close_locked(initiator_ ? TeardownReason::initiator_closed : TeardownReason::destination_closed, true, now);
}

void Link::abandon(double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  close_locked(initiator_ ? TeardownReason::initiator_closed : TeardownReason::destination_closed, false, now);
}

void Link::close_locked(TeardownReason reason, bool send_close, double now) {
  if (state_ == LinkState::closed) return;
  if (send_close && state_ != LinkState::pending && token_) {
    transmit(build(PacketType::data, context::LINKCLOSE, token_->encrypt(link_id_)));
  }
  state_ = LinkState::closed;
  teardown_reason_ = reason;
  if (env_.log) env_.log->debug("Link " + to_hex(link_id_) + " " + describe(reason));

  // The app hears of the close first, then of everything it ends, so a
  // request cut short reads as "the link closed".
  LinkCallback closed = std::move(closed_callback_);
  post_link_callback(closed);
  cancel_resources(now);
  requests_.fail_all(now);
  for (const PacketReceiptRef& receipt : receipts_) {
    if (auto callback = receipt->conclude(PacketReceipt::Status::failed, now)) {
      post([callback, receipt] { callback(receipt); });
    }
  }
  receipts_.clear();

  // Key material and callbacks go: nothing the app handed in outlives the link's use.
  token_.reset();
  own_x25519_.reset();
  own_ed25519_.reset();
  established_callback_ = {};
  closed_callback_ = {};
  packet_callback_ = {};
  identified_callback_ = {};
  resource_decision_ = {};
  resource_started_ = {};
  resource_concluded_ = {};
  proof_decision_ = {};
}

// ---------------------------------------------------------------- packets in

void Link::receive(const Packet& packet, double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (state_ == LinkState::closed) return;
  if (packet.packet_type == PacketType::proof && packet.context == context::LRPROOF) {
    handle_proof(packet, now);
    return;
  }
  // An initiator ignores the peer's keepalive requests altogether.
  if (initiator_ && packet.context == context::KEEPALIVE && packet.data == Bytes{link::KEEPALIVE_PING}) return;
  if (state_ == LinkState::pending) return;  // no keys yet
  if (awaiting_setup_) {
    if (held_packets_.size() >= link::MAX_HELD_PACKETS || held_bytes_ + packet.data.size() > link::MAX_HELD_BYTES) {
      if (dropped_early_++ == 0 && env_.log) {
        env_.log->debug("Dropping packets on " + to_hex(link_id_) +
                        " that arrive before its destination has set it up");
      }
      return;
    }
    held_bytes_ += packet.data.size();
    held_packets_.push_back(packet);
    return;
  }

  last_inbound_ = now;
  if (packet.context != context::KEEPALIVE) last_data_ = now;
  if (state_ == LinkState::stale) state_ = LinkState::active;

  if (packet.packet_type == PacketType::data) {
    handle_data(packet, now);
  } else if (packet.packet_type == PacketType::proof) {
    if (packet.context == context::RESOURCE_PRF)
      resources_.on_proof(packet, now);
    else if (packet.context == context::NONE)
      handle_packet_proof(packet, now);
  }
  if (state_ != LinkState::closed) settle_resources(now);
}

void Link::handle_proof(const Packet& packet, double now) {
  if (!initiator_ || state_ != LinkState::pending) return;
  const Bytes& data = packet.data;
  if (data.size() != link::PROOF_DATA_MIN_SIZE && data.size() != link::PROOF_DATA_SIZE) return;
  ByteView signalling;
  std::uint32_t confirmed_mtu = MTU;
  if (data.size() == link::PROOF_DATA_SIZE) {
    signalling = ByteView(data).subspan(link::PROOF_DATA_MIN_SIZE);
    auto parsed = link::parse_signalling(signalling);
    if (parsed->mode != mode_) {
      if (env_.log) env_.log->notice("Link " + to_hex(link_id_) + ": the destination answered with another mode");
      close_locked(TeardownReason::timeout, false, now);
      return;
    }
    confirmed_mtu = parsed->mtu;
  }
  ByteView responder_key = ByteView(data).subspan(SIGNATURE_SIZE, HALF_KEY_SIZE);
  auto peer_x25519 = crypto::X25519PublicKey::from_bytes(responder_key);
  if (!peer_x25519 || confirmed_mtu < MTU) return;
  const IdentityRef& identity = destination_->identity();
  Bytes signed_data =
      link::proof_signed_data(link_id_, responder_key, identity->signing_public_key().bytes(), signalling);
  if (!identity->verify(ByteView(data).first(SIGNATURE_SIZE), signed_data)) {
    if (env_.log) env_.log->debug("Ignored a link proof with an invalid signature for " + to_hex(link_id_));
    return;
  }
  derive_keys(*peer_x25519);
  if (!token_) return;
  establishment_cost_ += static_cast<double>(HEADER_MINSIZE + data.size());
  mtu_ = confirmed_mtu;
  mdu_ = link::mdu_for_mtu(mtu_);
  activate(now - request_time_, now);
  last_proof_ = now;
  last_inbound_ = now;

  Bytes rtt_packed;
  MsgpackWriter(rtt_packed).f64(*rtt_);
  send_packet(PacketType::data, context::LRRTT, rtt_packed);
  if (env_.log) {
    env_.log->debug("Link " + to_hex(link_id_) + " established, rtt " + std::to_string(*rtt_) + " s, mtu " +
                    std::to_string(mtu_));
  }
  post_link_callback(established_callback_);
}

void Link::handle_rtt(const Packet& packet, double now) {
  if (initiator_ || state_ != LinkState::handshake) return;
  std::optional<Bytes> plaintext = decrypt(packet.data);
  if (!plaintext) return;
  std::optional<double> reported = msgpack_number(*plaintext);
  double measured = now - request_time_;
  activate(std::max(measured, reported.value_or(0.0)), now);
  if (env_.log) env_.log->debug("Inbound link " + to_hex(link_id_) + " established");
  // The destination's own callback first: it is where the application
  // attaches its callbacks to the new link. Packets that arrive before it
  // has run are held and handled after it.
  awaiting_setup_ = static_cast<bool>(env_.post);
  post([self = shared_from_this(), owner = owner_] {
    // A failing callback must not leave the link holding its packets for good.
    try {
      if (auto callback = owner->link_established_callback()) callback(self);
    } catch (const std::exception& error) {
      if (self->env_.log) self->env_.log->error(std::string("Link established callback failed: ") + error.what());
    } catch (...) {
      if (self->env_.log) self->env_.log->error("Link established callback failed");
    }
    LinkCallback own;
    std::vector<Packet> held;
    double at = 0;
    {
      std::lock_guard lock(self->mutex_);
      own = self->established_callback_;
      self->awaiting_setup_ = false;
      held.swap(self->held_packets_);
      self->held_bytes_ = 0;
      at = self->clock_;
    }
    for (const Packet& packet : held) self->receive(packet, self->env_.clock ? self->env_.clock() : at);
    if (own) own(self);
  });
}

void Link::handle_data(const Packet& packet, double now) {
  switch (packet.context) {
    case context::NONE: {
      std::optional<Bytes> plaintext = decrypt(packet.data);
      if (!plaintext) return;
      if (packet_callback_) {
        post([callback = packet_callback_, self = shared_from_this(), plaintext = *plaintext, packet] {
          callback(self, plaintext, packet);
        });
      }
      if (proof_strategy_ == ProofStrategy::prove_all) {
        prove_packet(packet);
      } else if (proof_strategy_ == ProofStrategy::prove_app && proof_decision_) {
        post([decision = proof_decision_, self = shared_from_this(), plaintext = *plaintext, packet] {
          if (decision(self, plaintext, packet)) self->prove_if_still_open(packet);
        });
      }
      return;
    }
    case context::LINKIDENTIFY: {
      if (auto plaintext = decrypt(packet.data)) handle_identify(*plaintext);
      return;
    }
    case context::REQUEST: handle_request_packet(packet, now); return;
    case context::RESPONSE: handle_response_packet(packet, now); return;
    case context::LRRTT: handle_rtt(packet, now); return;
    case context::LINKCLOSE: {
      std::optional<Bytes> plaintext = decrypt(packet.data);
      if (plaintext && *plaintext == link_id_) {
        close_locked(initiator_ ? TeardownReason::destination_closed : TeardownReason::initiator_closed, false, now);
      }
      return;
    }
    case context::RESOURCE_ADV: handle_advertisement(packet, now); return;
    case context::RESOURCE_REQ: resources_.on_request(packet, now); return;
    case context::RESOURCE_HMU: resources_.on_hashmap_update(packet, now); return;
    case context::RESOURCE_ICL: resources_.on_cancel(packet, true); return;
    case context::RESOURCE_RCL: resources_.on_cancel(packet, false); return;
    case context::RESOURCE: {
      if (auto moved = resources_.on_part(packet, now)) requests_.progressed(moved->request_id, moved->share);
      return;
    }
    case context::CACHE_REQUEST: resources_.on_cache_request(packet); return;
    case context::KEEPALIVE: handle_keepalive(packet, now); return;
    default: return;  // channel data and the unused contexts: no channel is open here
  }
}

void Link::handle_keepalive(const Packet& packet, double now) {
  if (initiator_ || packet.data != Bytes{link::KEEPALIVE_PING}) return;
  if (now >= last_outbound_ + keepalive_)
    send_packet(PacketType::data, context::KEEPALIVE, Bytes{link::KEEPALIVE_PONG});
}

void Link::handle_identify(ByteView plaintext) {
  if (initiator_ || plaintext.size() != link::IDENTIFY_SIZE) return;
  ByteView public_key = plaintext.first(KEY_SIZE);
  IdentityRef identity = Identity::from_public_key(public_key);
  if (!identity || !identity->verify(plaintext.subspan(KEY_SIZE), concat(link_id_, public_key))) return;
  if (remote_identity_) return;  // the first identity stands
  remote_identity_ = identity;
  if (identified_callback_) {
    post([callback = identified_callback_, self = shared_from_this(), identity] { callback(self, identity); });
  }
}

Bytes Link::sign(ByteView message) const {
  if (initiator_) return own_ed25519_ ? own_ed25519_->sign(message) : Bytes{};
  return owner_->destination()->identity()->sign(message);
}

void Link::prove_packet(const Packet& packet) {
  Bytes hash = packet.packet_hash();
  Bytes signature = sign(hash);
  if (signature.empty()) return;
  send_packet(PacketType::proof, context::NONE, concat(hash, signature));
}

void Link::prove_if_still_open(const Packet& packet) {
  std::lock_guard lock(mutex_);
  if (env_.clock) clock_ = env_.clock();
  if (established()) prove_packet(packet);
}

void Link::handle_packet_proof(const Packet& packet, double now) {
  if (packet.data.size() != link::PACKET_PROOF_SIZE || !peer_ed25519_) return;
  ByteView hash = ByteView(packet.data).first(FULL_HASH_SIZE);
  for (auto it = receipts_.begin(); it != receipts_.end(); ++it) {
    if (!std::equal(hash.begin(), hash.end(), (*it)->hash().begin())) continue;
    if (!peer_ed25519_->verify(ByteView(packet.data).subspan(FULL_HASH_SIZE), hash)) return;
    PacketReceiptRef receipt = *it;
    receipts_.erase(it);
    last_proof_ = now;
    if (auto callback = receipt->conclude(PacketReceipt::Status::delivered, now)) {
      post([callback, receipt] { callback(receipt); });
    }
    return;
  }
}

// ---------------------------------------------------------------- sending

PacketReceiptRef Link::send(ByteView plaintext, double now, PacketReceipt::Callback delivered,
                            PacketReceipt::Callback timed_out, std::optional<double> timeout) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (!established() || plaintext.size() > mdu_) return nullptr;
  Packet packet = build(PacketType::data, context::NONE, token_->encrypt(plaintext));
  double limit =
      timeout.value_or(std::max(rtt_.value_or(0.0) * link::TRAFFIC_TIMEOUT_FACTOR, link::TRAFFIC_TIMEOUT_MIN));
  auto receipt = std::make_shared<PacketReceipt>(packet.packet_hash(), limit, now);
  receipt->set_delivery_callback(std::move(delivered));
  receipt->set_timeout_callback(std::move(timed_out));
  if (!transmit(packet)) return nullptr;
  receipts_.push_back(receipt);
  if (receipts_.size() > link::MAX_RECEIPTS) {
    PacketReceiptRef oldest = receipts_.front();
    receipts_.pop_front();
    if (auto callback = oldest->conclude(PacketReceipt::Status::culled, now)) {
      post([callback, oldest] { callback(oldest); });
    }
  }
  return receipt;
}

bool Link::identify(const Identity& identity, double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  if (!initiator_ || !established() || !identity.has_private_key()) return false;
  const Bytes& public_key = identity.public_key();
  Bytes payload = concat(public_key, identity.sign(concat(link_id_, public_key)));
  return send_packet(PacketType::data, context::LINKIDENTIFY, payload) > 0;
}

// ---------------------------------------------------------------- timers

void Link::check_receipts(double now) {
  for (auto it = receipts_.begin(); it != receipts_.end();) {
    if (now <= (*it)->deadline()) {
      ++it;
      continue;
    }
    PacketReceiptRef receipt = *it;
    it = receipts_.erase(it);
    if (auto callback = receipt->conclude(PacketReceipt::Status::failed, now)) {
      post([callback, receipt] { callback(receipt); });
    }
  }
}

void Link::watchdog(double now) {
  switch (state_) {
    case LinkState::pending:
    case LinkState::handshake:
      if (request_time_ > 0 && now >= request_time_ + establishment_timeout_) {
        if (env_.log) env_.log->debug("Link " + to_hex(link_id_) + " was not established in time");
        close_locked(TeardownReason::timeout, false, now);
      }
      break;
    case LinkState::active: {
      double last_in = std::max({last_inbound_, last_proof_, activated_at_});
      if (now >= last_in + keepalive_ || now >= last_outbound_ + keepalive_) {
        if (initiator_ && now >= last_keepalive_ + keepalive_) {
          send_packet(PacketType::data, context::KEEPALIVE, Bytes{link::KEEPALIVE_PING});
        }
        if (now >= last_in + stale_time_) {
          state_ = LinkState::stale;
          stale_since_ = now;
        }
      }
      break;
    }
    case LinkState::stale:
      if (now >= stale_since_ + rtt_.value_or(0.0) * link::KEEPALIVE_TIMEOUT_FACTOR + link::STALE_GRACE) {
        if (env_.log) env_.log->debug("Link " + to_hex(link_id_) + " went silent");
        close_locked(TeardownReason::timeout, true, now);
      }
      break;
    case LinkState::closed: break;
  }
}

void Link::tick(double now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
  watchdog(now);
  if (state_ == LinkState::closed) return;
  check_receipts(now);
  requests_.expire(now);
  route(resources_.tick(now), now);
  if (state_ != LinkState::closed) settle_resources(now);
}

}  // namespace meshlark::rns
