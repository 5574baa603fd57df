#include "lxmf/id_cache.h"

#include "lxmf/msgpack_canonical.h"
#include "lxmf/storage.h"

namespace meshlark::lxmf {

bool IdCache::load() {
  ids_.clear();
  dirty_ = false;
  auto data = read_file(file_);
  if (!data) return !std::filesystem::exists(file_);
  auto decoded = decode_one(*data);
  if (!decoded || decoded->get().type != msgpack::type::MAP) return false;
  const msgpack::object& map = decoded->get();
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    auto id = as_bytes(map.via.map.ptr[i].key);
    auto when = as_number(map.via.map.ptr[i].val);
    if (id && when) ids_[*id] = *when;
  }
  return true;
}

void IdCache::save() {
  if (!dirty_) return;
  MsgpackWriter writer;
  writer.map_header(ids_.size());
  for (const auto& [id, when] : ids_) {
    writer.bin(id);
    writer.float64(when);
  }
  write_file_atomically(file_, writer.bytes());
  dirty_ = false;
}

void IdCache::add(const rns::Bytes& id, double now) {
  ids_[id] = now;
  dirty_ = true;
}

void IdCache::expire(double now, double lifetime) {
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (now > it->second + lifetime) {
      it = ids_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

}  // namespace meshlark::lxmf
