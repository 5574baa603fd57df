#include "web/bookmarks.h"

#include <algorithm>

#include "app/json_file.h"

namespace meshlark::web {

std::mutex& bookmarks_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<Bookmark> load_bookmarks(const std::filesystem::path& file, app::Console* console) {
  std::vector<Bookmark> bookmarks;
  auto loaded = app::load_json_file(file, app::Json::value_t::array, console);
  if (loaded.status != app::JsonFileLoad::Status::kLoaded) return bookmarks;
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
  app::Json list = app::Json::array();
  for (const auto& bookmark : bookmarks) {
    app::Json record = app::Json::object();
    record["addr"] = bookmark.addr;
    record["label"] = bookmark.label;
    list.push_back(std::move(record));
  }
  app::write_json_file(file, list);
}

std::vector<Bookmark> read_bookmarks(const std::filesystem::path& file, app::Console* console) {
  std::lock_guard lock(bookmarks_lock());
  return load_bookmarks(file, console);
}

bool is_bookmarked(const std::filesystem::path& file, const std::string& addr, app::Console* console) {
  auto bookmarks = read_bookmarks(file, console);
  return std::any_of(bookmarks.begin(), bookmarks.end(), [&](const Bookmark& b) { return b.addr == addr; });
}

bool add_bookmark(const std::filesystem::path& file, const std::string& addr, const std::string& label,
                  app::Console* console) {
  std::lock_guard lock(bookmarks_lock());
  auto bookmarks = load_bookmarks(file, console);
  if (std::any_of(bookmarks.begin(), bookmarks.end(), [&](const Bookmark& b) { return b.addr == addr; })) {
    return false;
  }
  bookmarks.push_back({addr, label});
  save_bookmarks(file, bookmarks);
  return true;
}

void remove_bookmark(const std::filesystem::path& file, const std::string& addr, app::Console* console) {
  std::lock_guard lock(bookmarks_lock());
  auto bookmarks = load_bookmarks(file, console);
  std::erase_if(bookmarks, [&](const Bookmark& b) { return b.addr == addr; });
  save_bookmarks(file, bookmarks);
}

}  // namespace meshlark::web
