// The bookmarks store: the bookmark list lives only in BOOKMARKS_FILE
// (state.paths.bookmarks_file, "bookmarks.json" beside the program) and is
// read afresh at every use. One process-wide bookmarks lock serialises every
// access to the file; no other lock is ever taken while it is held.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace meshlark::base {
class Console;
}

namespace meshlark::browse {

struct Bookmark {
  std::string addr;   // trimmed address: a destination hash, or hash/path
  std::string label;  // caption; may be empty, then the address is shown
  bool operator==(const Bookmark&) const = default;
};

// The bookmarks lock. Hold it around load_bookmarks, and across a whole
// load-change-save.
std::mutex& bookmarks_lock();

// The list in the file, oldest first. A missing file reads as an empty list;
// an unreadable or malformed one, or one whose top level is not a list, is
// moved aside (base::load_json_file, which tells `console` when given) and
// reads as empty. Entries that are not objects with a text `addr` are
// skipped; a `label` that is not text reads as empty. Call with the bookmarks
// lock held.
std::vector<Bookmark> load_bookmarks(const std::filesystem::path& file, base::Console* console = nullptr);

// Replaces the file with `bookmarks` as a pretty-printed JSON array of
// {"addr", "label"} objects ("[]" when empty), atomically. Throws
// std::filesystem::filesystem_error when the file cannot be written. Call with
// the bookmarks lock held.
void save_bookmarks(const std::filesystem::path& file, const std::vector<Bookmark>& bookmarks);

// Each of these takes the bookmarks lock itself.
// load_bookmarks under the lock.
std::vector<Bookmark> read_bookmarks(const std::filesystem::path& file, base::Console* console = nullptr);
// Whether some bookmark's address equals `addr` as exact text.
bool is_bookmarked(const std::filesystem::path& file, const std::string& addr, base::Console* console = nullptr);
// Appends (addr, label) unless a bookmark with this address exists, in which
// case neither list nor file changes. Returns whether it was appended. Throws
// as save_bookmarks does.
bool add_bookmark(const std::filesystem::path& file, const std::string& addr, const std::string& label,
                  base::Console* console = nullptr);
// Removes every bookmark with this address and saves the list, also when
// nothing was removed. Throws as save_bookmarks does.
void remove_bookmark(const std::filesystem::path& file, const std::string& addr, base::Console* console = nullptr);

}  // namespace meshlark::browse
