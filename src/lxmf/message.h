// The LXMF message format: packing, the message id, signing, unpacking and
// signature checks.
//
//   packed      = destination hash 16 || source hash 16 || signature 64 || payload
//   payload     = msgpack [timestamp, title, content, fields] (+ stamp as element 4)
//   hashed part = destination hash || source hash || msgpack of the 4-element payload
//   message id  = SHA-256(hashed part)
//   signature   = Ed25519(source identity, hashed part || message id)
//
// The stamp sits outside the hash and the signature, so the id is known
// before the stamp (which is derived from it) exists. A receiver of a stamped
// payload re-encodes its first four elements canonically before hashing;
// an unstamped payload is hashed as received.
#pragma once

#include <optional>
#include <string>

#include "lxmf/constants.h"
#include "rns/bytes.h"
#include "rns/identity.h"

namespace meshlark::lxmf {

using rns::Bytes;
using rns::ByteView;

// What the sender decides: the four hashed payload elements.
struct MessageContent {
  double timestamp = 0;  // Unix seconds
  Bytes title;           // UTF-8 by convention; may be empty
  Bytes content;         // UTF-8 by convention; may be empty
  Bytes fields{0x80};    // one packed msgpack map (empty map by default)
};

struct PackedMessage {
  Bytes message_id;  // 32 bytes
  Bytes signature;   // 64 bytes
  Bytes payload;     // packed payload, the stamp included when given
  Bytes packed;      // the whole packed message
};

// The canonical 4-element payload of `content`. Throws std::invalid_argument
// if `fields` is not exactly one packed map.
Bytes hashed_payload(const MessageContent& content);
// SHA-256(destination hash || source hash || payload).
Bytes message_id(ByteView destination_hash, ByteView source_hash, ByteView hashed_payload);

// Packs and signs with `source` (which must hold its private key). A stamp
// becomes payload element 4.
PackedMessage pack_message(ByteView destination_hash, ByteView source_hash, const rns::Identity& source,
                           const MessageContent& content, std::optional<ByteView> stamp = std::nullopt);

// A received message, taken apart. Title and content are the bytes of a bin
// or str element (empty for anything else); fields are re-encoded canonically.
struct UnpackedMessage {
  Bytes destination_hash;
  Bytes source_hash;
  Bytes signature;
  std::optional<double> timestamp;  // absent when element 0 is no number
  Bytes title;
  Bytes content;
  Bytes fields;                // canonical packed map (an empty map for nil)
  std::optional<Bytes> stamp;  // element 4 when it is a byte string
  bool has_stamp_element = false;
  Bytes message_id;
  Bytes signed_part;  // hashed part || message id
  Bytes packed;       // the bytes as received
};

// Nothing, with the reason in `error`, for data that is no LXMF message: too
// short, a payload that is not one msgpack array of at least 4 elements, or
// fields that are neither a map nor nil.
std::optional<UnpackedMessage> unpack_message(ByteView lxmf_bytes, std::string* error = nullptr);

// Whether the message's signature was made by `source`.
bool signature_valid(const UnpackedMessage& message, const rns::Identity& source);

// content_size as LXMF measures it: len(packed payload) - 16.
inline std::size_t content_size(const PackedMessage& message) {
  return message.payload.size() - TIMESTAMP_SIZE - STRUCT_OVERHEAD;
}

}  // namespace meshlark::lxmf
