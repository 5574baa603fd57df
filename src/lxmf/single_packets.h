// Single encrypted packets to and from lxmf.delivery destinations: sending
// with a receipt (the recipient's signed proof of the packet hash), and
// proving what we receive.
//
// A proof is a PROOF packet addressed to the truncated hash of the proven
// packet, carrying the Ed25519 signature of the full packet hash by the
// destination's identity (implicit form, 64 bytes), or that hash followed
// by the signature (explicit form, 96 bytes).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "rns/identity.h"
#include "rns/packet.h"
#include "rns/transport.h"

namespace meshlark::lxmf {

using rns::Bytes;
using rns::ByteView;

// Whether `proof` (a PROOF packet's data) proves `packet_hash` for `identity`.
bool proof_valid(ByteView proof, ByteView packet_hash, const rns::Identity& identity);

// The implicit proof of `packet` by `identity` (which holds its private key).
rns::Packet make_proof(const rns::Packet& packet, const rns::Identity& identity);

// Outstanding receipts, each a transport listener on the truncated packet
// hash, kept until proven or until its lifetime ends (then forgotten
// silently: the router's retry schedule decides what a missing proof means).
// A listener that fires after this object is gone does nothing.
class SinglePacketReceipts {
 public:
  using Delivered = std::function<void()>;

  explicit SinglePacketReceipts(rns::Transport& transport) : transport_(transport), state_(std::make_shared<State>()) {}
  ~SinglePacketReceipts();
  SinglePacketReceipts(const SinglePacketReceipts&) = delete;
  SinglePacketReceipts& operator=(const SinglePacketReceipts&) = delete;

  // Encrypts `plaintext` to `recipient` (to `ratchet` when given), sends it
  // as a DATA packet to `destination_hash` and calls `delivered` (on the
  // stack's callback thread) when a valid proof arrives before `expires`.
  // False when the packet could not be sent.
  bool send(const Bytes& destination_hash, const rns::IdentityRef& recipient, ByteView plaintext,
            std::optional<Bytes> ratchet, double expires, Delivered delivered);
  // Forgets receipts whose lifetime ended.
  void expire(double now);
  std::size_t outstanding() const;

 private:
  struct Expected {
    Bytes packet_hash;
    rns::IdentityRef recipient;
    double expires = 0;
    Delivered delivered;
  };
  struct State {
    std::mutex mutex;
    std::map<Bytes, Expected> expected;  // by truncated packet hash; guarded by mutex
  };
  static void on_proof(const std::weak_ptr<State>& state, rns::Transport& transport, const Bytes& truncated,
                       const rns::Packet& proof);

  rns::Transport& transport_;
  std::shared_ptr<State> state_;
};

}  // namespace meshlark::lxmf
