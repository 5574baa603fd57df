#include "rns/announce.h"

#include <stdexcept>

#include "rns/constants.h"
#include "rns/hash.h"

namespace meshlark::rns {

std::uint64_t Announce::emission_time() const {
  std::uint64_t value = 0;
  for (std::size_t i = RANDOM_HASH_SIZE - 5; i < random_hash.size(); ++i) value = value << 8 | random_hash[i];
  return value;
}

Bytes Announce::signed_data() const {
  Bytes out = concat(destination_hash, public_key, name_hash, random_hash);
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  if (app_data) out.insert(out.end(), app_data->begin(), app_data->end());
  return out;
}

std::string describe(AnnounceStatus status) {
  switch (status) {
    case AnnounceStatus::valid: return "valid";
    case AnnounceStatus::not_an_announce: return "not an announce";
    case AnnounceStatus::not_single: return "not a SINGLE destination";
    case AnnounceStatus::truncated: return "truncated";
    case AnnounceStatus::bad_key: return "unusable public key";
    case AnnounceStatus::bad_signature: return "bad signature";
    case AnnounceStatus::hash_mismatch: return "destination hash mismatch";
  }
  return "unknown";
}

ParsedAnnounce parse_announce(const Packet& packet) {
  ParsedAnnounce result;
  if (packet.packet_type != PacketType::announce) {
    result.status = AnnounceStatus::not_an_announce;
    return result;
  }
  if (packet.destination_type != DestinationType::single) {
    result.status = AnnounceStatus::not_single;
    return result;
  }
  const Bytes& data = packet.data;
  std::size_t minimum = packet.context_flag ? ANNOUNCE_RATCHET_MIN_SIZE : ANNOUNCE_MIN_SIZE;
  if (data.size() < minimum) {
    result.status = AnnounceStatus::truncated;
    return result;
  }
  Announce& a = result.announce;
  a.destination_hash = packet.destination_hash;
  std::size_t offset = 0;
  auto take = [&](std::size_t length) {
    Bytes part = slice(data, offset, length);
    offset += length;
    return part;
  };
  a.public_key = take(KEY_SIZE);
  a.name_hash = take(NAME_HASH_SIZE);
  a.random_hash = take(RANDOM_HASH_SIZE);
  if (packet.context_flag) a.ratchet = take(RATCHET_SIZE);
  a.signature = take(SIGNATURE_SIZE);
  if (offset < data.size()) a.app_data = Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end());
  result.status = AnnounceStatus::valid;
  return result;
}

ParsedAnnounce validate_announce(const Packet& packet) {
  ParsedAnnounce result = parse_announce(packet);
  if (result.status != AnnounceStatus::valid) return result;
  const Announce& a = result.announce;
  IdentityRef identity = Identity::from_public_key(a.public_key);
  if (!identity) {
    result.status = AnnounceStatus::bad_key;
    return result;
  }
  if (!identity->verify(a.signature, a.signed_data())) {
    result.status = AnnounceStatus::bad_signature;
    return result;
  }
  if (destination_hash(a.name_hash, identity->hash()) != a.destination_hash) {
    result.status = AnnounceStatus::hash_mismatch;
    return result;
  }
  result.identity = std::move(identity);
  return result;
}

Packet build_announce(const Destination& destination, const AnnounceOptions& options) {
  const IdentityRef& identity = destination.identity();
  if (destination.type() != DestinationType::single || !identity || !identity->has_private_key()) {
    throw std::invalid_argument("only SINGLE destinations with a private key can announce");
  }
  if (options.ratchet && options.ratchet->size() != RATCHET_SIZE) {
    throw std::invalid_argument("a ratchet is a 32-byte X25519 public key");
  }
  Announce a;
  a.destination_hash = destination.hash();
  a.public_key = identity->public_key();
  a.name_hash = destination.name_hash();
  if (options.random_hash) {
    if (options.random_hash->size() != RANDOM_HASH_SIZE) throw std::invalid_argument("random hash is 10 bytes");
    a.random_hash = *options.random_hash;
  } else {
    a.random_hash = random_hash();
    a.random_hash.resize(5);
    for (int shift = 32; shift >= 0; shift -= 8) {
      a.random_hash.push_back(static_cast<std::uint8_t>(options.emission_time >> shift));
    }
  }
  a.ratchet = options.ratchet;
  a.app_data = options.app_data;
  if (options.stamp_trailer) {
    if (!a.app_data) a.app_data.emplace();
    a.app_data->insert(a.app_data->end(), options.stamp_trailer->begin(), options.stamp_trailer->end());
  }
  if (a.app_data && a.app_data->empty()) a.app_data.reset();
  a.signature = identity->sign(a.signed_data());

  Packet packet;
  packet.packet_type = PacketType::announce;
  packet.destination_type = DestinationType::single;
  packet.context_flag = a.ratchet.has_value();
  packet.destination_hash = a.destination_hash;
  packet.context = options.path_response ? context::PATH_RESPONSE : context::NONE;
  packet.data = concat(a.public_key, a.name_hash, a.random_hash);
  if (a.ratchet) packet.data.insert(packet.data.end(), a.ratchet->begin(), a.ratchet->end());
  packet.data.insert(packet.data.end(), a.signature.begin(), a.signature.end());
  if (a.app_data) packet.data.insert(packet.data.end(), a.app_data->begin(), a.app_data->end());
  if (HEADER_MINSIZE + packet.data.size() > MTU) throw std::invalid_argument("announce exceeds the MTU");
  return packet;
}

}  // namespace meshlark::rns
