#include "rns/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "rns/atomic_file.h"
#include "rns/constants.h"
#include "rns/crypto/hkdf.h"
#include "rns/crypto/sha.h"
#include "rns/crypto/token.h"
#include "rns/hash.h"

namespace meshlark::rns {

Identity::Identity(crypto::X25519PublicKey x_pub, crypto::Ed25519PublicKey ed_pub,
                   std::optional<crypto::X25519PrivateKey> x_priv, std::optional<crypto::Ed25519PrivateKey> ed_priv)
    : x25519_public_(std::move(x_pub)),
      ed25519_public_(std::move(ed_pub)),
      x25519_private_(std::move(x_priv)),
      ed25519_private_(std::move(ed_priv)),
      public_key_(concat(x25519_public_.bytes(), ed25519_public_.bytes())),
      hash_(truncated_hash(public_key_)) {}

IdentityRef Identity::create() {
  auto x = crypto::X25519PrivateKey::generate();
  auto ed = crypto::Ed25519PrivateKey::generate();
  return IdentityRef(new Identity(x.public_key(), ed.public_key(), x, ed));
}

IdentityRef Identity::from_private_key(ByteView private_key) {
  if (private_key.size() != KEY_SIZE) return nullptr;
  auto x = crypto::X25519PrivateKey::from_bytes(private_key.first(HALF_KEY_SIZE));
  auto ed = crypto::Ed25519PrivateKey::from_seed(private_key.subspan(HALF_KEY_SIZE));
  if (!x || !ed) return nullptr;
  return IdentityRef(new Identity(x->public_key(), ed->public_key(), x, ed));
}

IdentityRef Identity::from_public_key(ByteView public_key) {
  if (public_key.size() != KEY_SIZE) return nullptr;
  auto x = crypto::X25519PublicKey::from_bytes(public_key.first(HALF_KEY_SIZE));
  auto ed = crypto::Ed25519PublicKey::from_bytes(public_key.subspan(HALF_KEY_SIZE));
  if (!x || !ed) return nullptr;
  return IdentityRef(new Identity(*x, *ed, std::nullopt, std::nullopt));
}

IdentityRef Identity::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open identity file " + path.string());
  Bytes content;
  char buffer[KEY_SIZE + 1];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.insert(content.end(), buffer, buffer + in.gcount());
    if (content.size() > KEY_SIZE) break;
  }
  if (content.size() != KEY_SIZE) {
    throw std::runtime_error("identity file " + path.string() + " does not hold a 64-byte private key");
  }
  IdentityRef identity = from_private_key(content);
  if (!identity) throw std::runtime_error("identity file " + path.string() + " holds an unusable key");
  return identity;
}

void Identity::to_file(const std::filesystem::path& path) const {
  std::optional<Bytes> key = private_key();
  if (!key) throw std::runtime_error("identity has no private key to write");
  write_file_atomically(path, *key, 0600);
}

std::string Identity::hexhash() const { return to_hex(hash_); }

std::optional<Bytes> Identity::private_key() const {
  if (!x25519_private_ || !ed25519_private_) return std::nullopt;
  return concat(x25519_private_->private_bytes(), ed25519_private_->seed());
}

Bytes Identity::sign(ByteView message) const {
  if (!ed25519_private_) throw std::logic_error("identity has no private key to sign with");
  return ed25519_private_->sign(message);
}

bool Identity::verify(ByteView signature, ByteView message) const { return ed25519_public_.verify(signature, message); }

Bytes Identity::encrypt(ByteView plaintext, std::optional<ByteView> ratchet) const {
  std::optional<crypto::X25519PublicKey> ratchet_key;
  if (ratchet) {
    ratchet_key = crypto::X25519PublicKey::from_bytes(*ratchet);
    if (!ratchet_key) throw std::invalid_argument("ratchet must be a 32-byte X25519 public key");
  }
  const crypto::X25519PublicKey& target = ratchet_key ? *ratchet_key : x25519_public_;
  auto ephemeral = crypto::X25519PrivateKey::generate();
  std::optional<Bytes> shared = ephemeral.exchange(target);
  if (!shared) throw std::runtime_error("X25519 exchange failed");
  Bytes key = crypto::hkdf_sha256(64, *shared, hash_);
  return concat(ephemeral.public_key().bytes(), crypto::Token(key).encrypt(plaintext));
}

std::optional<Bytes> Identity::decrypt_with(const crypto::X25519PrivateKey& key, ByteView peer, ByteView token) const {
  auto peer_key = crypto::X25519PublicKey::from_bytes(peer);
  if (!peer_key) return std::nullopt;
  std::optional<Bytes> shared = key.exchange(*peer_key);
  if (!shared) return std::nullopt;
  return crypto::Token(crypto::hkdf_sha256(64, *shared, hash_)).decrypt(token);
}

std::optional<Bytes> Identity::decrypt(ByteView ciphertext, const std::vector<Bytes>& ratchet_private_keys,
                                       bool enforce_ratchets) const {
  if (!x25519_private_) throw std::logic_error("identity has no private key to decrypt with");
  if (ciphertext.size() <= HALF_KEY_SIZE) return std::nullopt;
  ByteView peer = ciphertext.first(HALF_KEY_SIZE);
  ByteView token = ciphertext.subspan(HALF_KEY_SIZE);
  for (const Bytes& ratchet : ratchet_private_keys) {
    auto key = crypto::X25519PrivateKey::from_bytes(ratchet);
    if (!key) continue;
    if (auto plaintext = decrypt_with(*key, peer, token)) return plaintext;
  }
  if (enforce_ratchets) return std::nullopt;
  return decrypt_with(*x25519_private_, peer, token);
}

Bytes ratchet_id(ByteView ratchet_public_key) {
  Bytes hash = crypto::sha256(ratchet_public_key);
  hash.resize(RATCHET_ID_SIZE);
  return hash;
}

}  // namespace meshlark::rns
