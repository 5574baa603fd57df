#include "lxmf/tickets.h"

#include "lxmf/constants.h"
#include "lxmf/msgpack_canonical.h"
#include "lxmf/storage.h"

namespace meshlark::lxmf {

namespace {

const msgpack::object* map_value(const msgpack::object& map, std::string_view key) {
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object& k = map.via.map.ptr[i].key;
    if (k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == key) {
      return &map.via.map.ptr[i].val;
    }
  }
  return nullptr;
}

}  // namespace

bool Tickets::load() {
  outbound_.clear();
  dirty_ = false;
  auto data = read_file(file_);
  if (!data) return !std::filesystem::exists(file_);
  auto decoded = decode_one(*data);
  if (!decoded || decoded->get().type != msgpack::type::MAP) return false;
  const msgpack::object* outbound = map_value(decoded->get(), "outbound");
  if (!outbound || outbound->type != msgpack::type::MAP) return true;
  for (std::uint32_t i = 0; i < outbound->via.map.size; ++i) {
    auto destination = as_bytes(outbound->via.map.ptr[i].key);
    const msgpack::object& entry = outbound->via.map.ptr[i].val;
    if (!destination || entry.type != msgpack::type::ARRAY || entry.via.array.size < 2) continue;
    auto expires = as_number(entry.via.array.ptr[0]);
    auto ticket = as_bytes(entry.via.array.ptr[1]);
    if (expires && ticket && ticket->size() == TICKET_LENGTH) outbound_[*destination] = Entry{*expires, *ticket};
  }
  return true;
}

void Tickets::save() {
  if (!dirty_) return;
  MsgpackWriter writer;
  writer.map_header(3);
  writer.str("outbound");
  writer.map_header(outbound_.size());
  for (const auto& [destination, entry] : outbound_) {
    writer.bin(destination);
    writer.array_header(2);
    writer.float64(entry.expires);
    writer.bin(entry.ticket);
  }
  writer.str("inbound");
  writer.map_header(0);
  writer.str("last_deliveries");
  writer.map_header(0);
  write_file_atomically(file_, writer.bytes());
  dirty_ = false;
}

bool Tickets::remember(const rns::Bytes& source, const rns::Bytes& packed_fields, double now) {
  auto decoded = decode_one(packed_fields);
  if (!decoded || decoded->get().type != msgpack::type::MAP) return false;
  const msgpack::object& fields = decoded->get();
  for (std::uint32_t i = 0; i < fields.via.map.size; ++i) {
    const msgpack::object& key = fields.via.map.ptr[i].key;
    if (key.type != msgpack::type::POSITIVE_INTEGER || key.via.u64 != FIELD_TICKET) continue;
    const msgpack::object& value = fields.via.map.ptr[i].val;
    if (value.type != msgpack::type::ARRAY || value.via.array.size < 2) return false;
    auto expires = as_number(value.via.array.ptr[0]);
    auto ticket = as_bytes(value.via.array.ptr[1]);
    if (!expires || !ticket || value.via.array.ptr[1].type != msgpack::type::BIN) return false;
    if (now >= *expires || ticket->size() != TICKET_LENGTH) return false;
    outbound_[source] = Entry{*expires, *ticket};
    dirty_ = true;
    return true;
  }
  return false;
}

std::optional<rns::Bytes> Tickets::for_destination(const rns::Bytes& destination, double now) const {
  auto it = outbound_.find(destination);
  if (it == outbound_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.ticket;
}

void Tickets::expire(double now) {
  for (auto it = outbound_.begin(); it != outbound_.end();) {
    if (now > it->second.expires) {
      it = outbound_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

}  // namespace meshlark::lxmf
