// A set of ids (message ids, transient ids) with the time each was added,
// kept for a fixed time, stored as the reference router stores its
// "local_deliveries" and "locally_processed" files: one msgpack map of
// bin id -> float time.
//
// Not thread-safe: the router guards it.
#pragma once

#include <filesystem>
#include <map>

#include "rns/bytes.h"

namespace meshlark::lxmf {

class IdCache {
 public:
  explicit IdCache(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file; a missing, unreadable or malformed one leaves the cache
  // empty. Returns false for a file that exists but could not be used.
  bool load();
  // Writes the file when something changed since the last save. Throws
  // std::runtime_error when the write fails.
  void save();

  bool contains(const rns::Bytes& id) const { return ids_.count(id) > 0; }
  void add(const rns::Bytes& id, double now);
  // Forgets ids added more than `lifetime` seconds before `now`.
  void expire(double now, double lifetime);
  std::size_t size() const { return ids_.size(); }
  bool dirty() const { return dirty_; }

 private:
  std::filesystem::path file_;
  std::map<rns::Bytes, double> ids_;
  bool dirty_ = false;
};

}  // namespace meshlark::lxmf
