/*
 * Sends single encrypted packets and matches the proofs that come back, and builds proofs for
 * packets received. send() files what it expects in a shared State under the truncated packet hash
 * and registers a transport listener under the same key. An arriving proof reaches on_proof, which
 * checks it with proof_valid and removes the entry before reporting delivery, so a receipt reports
 * at most once. No timer runs here: unproven entries stay until expire() is called or the object
 * is destroyed.
 */
#include "lxmf/single_packets.h"

#include "rns/constants.h"

namespace meshlark::lxmf {

// The length alone picks the form, and any other length, zero included, is refused. In the 96-byte
// form the first 32 bytes must equal the expected hash and the other 64 are the signature. Both
// forms verify against the caller's packet_hash.
bool proof_valid(ByteView proof, ByteView packet_hash, const rns::Identity& identity) {
  if (proof.size() == rns::SIGNATURE_SIZE) return identity.verify(proof, packet_hash);
  if (proof.size() == rns::FULL_HASH_SIZE + rns::SIGNATURE_SIZE) {
    ByteView named = proof.subspan(0, rns::FULL_HASH_SIZE);
    // The four-iterator form also compares lengths, so a packet_hash of another size gives false
    // and is not read past its end.
    if (!std::equal(named.begin(), named.end(), packet_hash.begin(), packet_hash.end())) return false;
    return identity.verify(proof.subspan(rns::FULL_HASH_SIZE), packet_hash);
  }
  return false;
}

rns::Packet make_proof(const rns::Packet& packet, const rns::Identity& identity) {
  rns::Packet proof;
  proof.packet_type = rns::PacketType::proof;
  proof.destination_type = rns::DestinationType::single;
  // The same key under which the sender's send() registered its listener, which is how the proof
  // finds its receipt.
  proof.destination_hash = packet.truncated_packet_hash();
  proof.context = rns::context::NONE;
  proof.data = identity.sign(packet.packet_hash());
  return proof;
}

SinglePacketReceipts::~SinglePacketReceipts() {
  std::lock_guard lock(state_->mutex);
  for (const auto& [truncated, expected] : state_->expected) transport_.deregister_listener(truncated);
  // A listener call already under way holds its own reference to the state; it finds no entry and
  // returns.
  state_->expected.clear();
}

bool SinglePacketReceipts::send(const Bytes& destination_hash, const rns::IdentityRef& recipient, ByteView plaintext,
                                std::optional<Bytes> ratchet, double expires, Delivered delivered) {
  rns::Packet packet;
  packet.packet_type = rns::PacketType::data;
  packet.destination_type = rns::DestinationType::single;
  packet.destination_hash = destination_hash;
  packet.context = rns::context::NONE;
  if (ratchet) {
    packet.data = recipient->encrypt(plaintext, ByteView(*ratchet));
  } else {
    packet.data = recipient->encrypt(plaintext);
  }
  const Bytes truncated = packet.truncated_packet_hash();
  {
    std::lock_guard lock(state_->mutex);
    // Entry and listener are both in place before the packet goes out, since a proof may arrive on
    // the callback thread before outbound() returns.
    state_->expected[truncated] = Expected{packet.packet_hash(), recipient, expires, std::move(delivered)};
  }
  // The weak reference lets the state die with this object even if a listener is still held
  // elsewhere.
  std::weak_ptr<State> weak = state_;
  rns::Transport* transport = &transport_;
  transport_.register_listener(truncated, [weak, transport, truncated](const rns::Packet& proof) {
    on_proof(weak, *transport, truncated, proof);
  });
  if (transport_.outbound(packet)) return true;
  transport_.deregister_listener(truncated);
  std::lock_guard lock(state_->mutex);
  state_->expected.erase(truncated);
  return false;
}

void SinglePacketReceipts::on_proof(const std::weak_ptr<State>& weak, rns::Transport& transport, const Bytes& truncated,
                                    const rns::Packet& proof) {
  if (proof.packet_type != rns::PacketType::proof) return;
  std::shared_ptr<State> state = weak.lock();
  if (!state) return;
  Delivered delivered;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->expected.find(truncated);
    if (it == state->expected.end()) return;
    // A bad proof leaves the entry and its listener in place, so a valid one can still arrive
    // later.
    if (!proof_valid(proof.data, it->second.packet_hash, *it->second.recipient)) return;
    delivered = std::move(it->second.delivered);
    state->expected.erase(it);
  }
  transport.deregister_listener(truncated);
  // Called with the mutex released, so the callback may itself call send() or outstanding(), which
  // lock it.
  if (delivered) delivered();
}

void SinglePacketReceipts::expire(double now) {
  std::vector<Bytes> gone;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->expected.begin(); it != state_->expected.end();) {
      // An entry lives through its exact end time: with expires = 100, a call at 100 keeps it and
      // one at 100.5 drops it. Lifetimes are checked only here, so outstanding() counts ended
      // entries until the next call.
      if (now > it->second.expires) {
        gone.push_back(it->first);
        it = state_->expected.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Bytes& truncated : gone) transport_.deregister_listener(truncated);
}

std::size_t SinglePacketReceipts::outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->expected.size();
}

}  // namespace meshlark::lxmf
