#include "lxmf/message.h"

#include <stdexcept>

#include "lxmf/msgpack_canonical.h"
#include "rns/crypto/sha.h"

namespace meshlark::lxmf {

namespace {

void write_four(MsgpackWriter& writer, const MessageContent& content) {
  writer.float64(content.timestamp);
  writer.bin(content.title);
  writer.bin(content.content);
  auto decoded = decode_one(content.fields);
  if (!decoded || decoded->get().type != msgpack::type::MAP) {
    throw std::invalid_argument("LXMF fields must be one packed map");
  }
  writer.value(decoded->get());
}

}  // namespace

Bytes hashed_payload(const MessageContent& content) {
  MsgpackWriter writer;
  writer.array_header(4);
  write_four(writer, content);
  return writer.take();
}

Bytes message_id(ByteView destination_hash, ByteView source_hash, ByteView hashed_payload) {
  return rns::crypto::sha256(rns::concat(destination_hash, source_hash, hashed_payload));
}

PackedMessage pack_message(ByteView destination_hash, ByteView source_hash, const rns::Identity& source,
                           const MessageContent& content, std::optional<ByteView> stamp) {
  if (destination_hash.size() != DESTINATION_LENGTH || source_hash.size() != DESTINATION_LENGTH) {
    throw std::invalid_argument("LXMF destination and source hashes are 16 bytes");
  }
  PackedMessage out;
  const Bytes four = hashed_payload(content);
  const Bytes hashed_part = rns::concat(destination_hash, source_hash, four);
  out.message_id = rns::crypto::sha256(hashed_part);
  out.signature = source.sign(rns::concat(hashed_part, out.message_id));
  if (stamp) {
    MsgpackWriter writer;
    writer.array_header(5);
    write_four(writer, content);
    writer.bin(*stamp);
    out.payload = writer.take();
  } else {
    out.payload = four;
  }
  out.packed = rns::concat(destination_hash, source_hash, out.signature, out.payload);
  return out;
}

std::optional<UnpackedMessage> unpack_message(ByteView lxmf_bytes, std::string* error) {
  auto fail = [error](const std::string& reason) -> std::optional<UnpackedMessage> {
    if (error) *error = reason;
    return std::nullopt;
  };
  if (lxmf_bytes.size() <= PAYLOAD_OFFSET) return fail("too short for an LXMF message");
  UnpackedMessage m;
  m.destination_hash = rns::slice(lxmf_bytes, 0, DESTINATION_LENGTH);
  m.source_hash = rns::slice(lxmf_bytes, DESTINATION_LENGTH, DESTINATION_LENGTH);
  m.signature = rns::slice(lxmf_bytes, 2 * DESTINATION_LENGTH, SIGNATURE_LENGTH);
  const ByteView payload = lxmf_bytes.subspan(PAYLOAD_OFFSET);

  std::string reason;
  auto decoded = decode_one(payload, &reason);
  if (!decoded) return fail("payload: " + reason);
  const msgpack::object& array = decoded->get();
  if (array.type != msgpack::type::ARRAY || array.via.array.size < 4) {
    return fail("payload is not an array of at least 4 elements");
  }
  const msgpack::object* element = array.via.array.ptr;
  const msgpack::object& fields = element[3];
  if (fields.type != msgpack::type::MAP && fields.type != msgpack::type::NIL) {
    return fail("fields are neither a map nor nil");
  }

  Bytes hashed_payload_bytes;
  if (array.via.array.size > 4) {
    m.has_stamp_element = true;
    m.stamp = as_bytes(element[4]);
    MsgpackWriter writer;
    writer.array_header(4);
    for (int i = 0; i < 4; ++i) writer.value(element[i]);
    hashed_payload_bytes = writer.take();
  } else {
    hashed_payload_bytes.assign(payload.begin(), payload.end());
  }

  m.timestamp = as_number(element[0]);
  m.title = as_bytes(element[1]).value_or(Bytes{});
  m.content = as_bytes(element[2]).value_or(Bytes{});
  m.fields = fields.type == msgpack::type::MAP ? canonical(fields) : Bytes{0x80};

  Bytes hashed_part = rns::concat(m.destination_hash, m.source_hash, hashed_payload_bytes);
  m.message_id = rns::crypto::sha256(hashed_part);
  m.signed_part = rns::concat(hashed_part, m.message_id);
  m.packed.assign(lxmf_bytes.begin(), lxmf_bytes.end());
  return m;
}

bool signature_valid(const UnpackedMessage& message, const rns::Identity& source) {
  return source.verify(message.signature, message.signed_part);
}

}  // namespace meshlark::lxmf
