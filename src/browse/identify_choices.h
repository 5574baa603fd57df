// The nodes the user identifies to: a per-node choice ("Identify to this
// node") for nodes that serve some pages only to identities they know. Kept in
// "identify.json" in the data directory as a list of node hashes (lower-case
// hexadecimal), read at the first use and written at every change.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace meshlark::base {
class Console;
}

namespace meshlark::browse {

class IdentifyChoices {
 public:
  // `console` (may be null) hears of a file set aside as corrupt.
  IdentifyChoices(std::filesystem::path file, base::Console* console) : file_(std::move(file)), console_(console) {}

  // Whether requests to `node_hash` (hexadecimal, any case) identify first.
  bool identifies_to(std::string_view node_hash);
  // Records the choice and saves the file when it changed. Throws
  // std::filesystem::filesystem_error when the file cannot be written; the
  // choice in memory is then left as it was.
  void set(std::string_view node_hash, bool identify);

 private:
  void load_once();  // under mutex_

  const std::filesystem::path file_;
  base::Console* const console_;
  std::mutex mutex_;  // guards the members below
  bool loaded_ = false;
  std::set<std::string> nodes_;
};

}  // namespace meshlark::browse
