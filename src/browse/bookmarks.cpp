/*
 * Keeps a list of bookmarks in a JSON file, with no copy in memory between calls. The plain load
 * and save functions take no lock; the functions built on them do, and the two that change the
 * list hold it from load to save so that no concurrent change is lost. The mutex is not recursive,
 * so code that already holds it must use the plain functions.
 */
#include "browse/bookmarks.h"

#include <algorithm>

#include "base/json_file.h"

namespace meshlark::browse {

std::mutex& bookmarks_lock() {
  // A function-local static is built on the first call, and C++ makes that safe when several
  // threads arrive at once.
  static std::mutex lock;
  return lock;
}

std::vector<Bookmark> load_bookmarks(const std::filesystem::path& file, base::Console* console) {
  std::vector<Bookmark> bookmarks;
  auto loaded = base::load_json_file(file, base::Json::value_t::array, console);
  // Any load that did not succeed gives an empty list, so an add that follows writes a file with
  // just the new bookmark.
  if (loaded.status != base::JsonFileLoad::Status::kLoaded) return bookmarks;
  for (const auto& entry : loaded.value) {
    if (!entry.is_object()) continue;
    auto addr = entry.find("addr");
    if (addr == entry.end() || !addr->is_string()) continue;
    auto label = entry.find("label");
    bookmarks.push_back({addr->get<std::string>(),
                         label != entry.end() && label->is_string() ? label->get<std::string>() : std::string()});
  }
  return bookmarks;
}

void save_bookmarks(const std::filesystem::path& file, const std::vector<Bookmark>& bookmarks) {
  base::Json list = base::Json::array();
  for (const auto& bookmark : bookmarks) {
    base::Json record = base::Json::object();
    record["addr"] = bookmark.addr;
    record["label"] = bookmark.label;
    list.push_back(std::move(record));
  }
  base::write_json_file(file, list);
}

std::vector<Bookmark> read_bookmarks(const std::filesystem::path& file, base::Console* console) {
  std::lock_guard lock(bookmarks_lock());
  return load_bookmarks(file, console);
}

bool is_bookmarked(const std::filesystem::path& file, const std::string& addr, base::Console* console) {
  // The lock is released before the search, so the answer can be out of date by the time it is
  // used; add_bookmark repeats the test under its own lock.
  auto bookmarks = read_bookmarks(file, console);
  return std::any_of(bookmarks.begin(), bookmarks.end(), [&](const Bookmark& b) { return b.addr == addr; });
}

bool add_bookmark(const std::filesystem::path& file, const std::string& addr, const std::string& label,
                  base::Console* console) {
  std::lock_guard lock(bookmarks_lock());
  auto bookmarks = load_bookmarks(file, console);
  if (std::any_of(bookmarks.begin(), bookmarks.end(), [&](const Bookmark& b) { return b.addr == addr; })) {
    return false;
  }
  bookmarks.push_back({addr, label});
  save_bookmarks(file, bookmarks);
  return true;
}

void remove_bookmark(const std::filesystem::path& file, const std::string& addr, base::Console* console) {
  std::lock_guard lock(bookmarks_lock());
  auto bookmarks = load_bookmarks(file, console);
  std::erase_if(bookmarks, [&](const Bookmark& b) { return b.addr == addr; });
  save_bookmarks(file, bookmarks);
}

}  // namespace meshlark::browse
