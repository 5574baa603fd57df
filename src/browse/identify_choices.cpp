/*
 * Remembers a set of node hashes, backed by a JSON list on disk. Both public methods lock, load
 * the file if that has not been tried yet, and work in lower case, so lookups ignore case.
 */
#include "browse/identify_choices.h"

#include "base/hex.h"
#include "base/json_file.h"
#include "base/text.h"

namespace meshlark::browse {

void IdentifyChoices::load_once() {
  if (loaded_) return;
  // Set before the read, so a load that fails is not tried again and the set starts empty.
  loaded_ = true;
  const auto loaded = base::load_json_file(file_, base::Json::value_t::array, console_);
  if (loaded.status != base::JsonFileLoad::Status::kLoaded) return;
  for (const auto& entry : loaded.value) {
    if (entry.is_string()) nodes_.insert(base::ascii_lower(entry.get<std::string>()));
  }
}

bool IdentifyChoices::identifies_to(std::string_view node_hash) {
  std::lock_guard lock(mutex_);
  load_once();
  return nodes_.contains(base::ascii_lower(node_hash));
}

void IdentifyChoices::set(std::string_view node_hash, bool identify) {
  const std::string hash = base::ascii_lower(node_hash);
  std::lock_guard lock(mutex_);
  load_once();
  // The change is made on a copy that replaces the set after the write, so a throw leaves memory
  // untouched.
  std::set<std::string> next = nodes_;
  if (identify) {
    next.insert(hash);
  } else {
    next.erase(hash);
  }
  if (next == nodes_) return;
  base::Json list = base::Json::array();
  for (const auto& node : next) list.push_back(node);
  base::write_json_file(file_, list, base::FileAccess::kOwnerOnly);
  nodes_ = std::move(next);
}

}  // namespace meshlark::browse
