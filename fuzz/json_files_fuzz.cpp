// The three JSON files Meshlark reads back, holding whatever a crash, an
// editor or another program left in them: settings.json, bookmarks.json and
// messages.json. First byte: which file gets the rest of the input (the other
// two hold good content). Loading never throws, what is loaded renders in the
// views that show it, and saving it gives a file that loads to the same.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/state.h"
#include "base/json_file.h"
#include "browse/bookmarks.h"
#include "browse/shell_views.h"
#include "fuzz_check.h"
#include "messaging/persistence.h"
#include "messaging/views.h"
#include "web/template.h"

using namespace meshlark;

namespace {

struct Files {
  std::filesystem::path dir;
  std::ostringstream console;
  std::unique_ptr<app::State> state;

  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    state = std::make_unique<app::State>(app::Options{}, base::Paths::under(dir, dir), console);
    base::ensure_data_dir(state->paths);
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Files& files() {
  static Files instance;
  return instance;
}

void put(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void put(const std::filesystem::path& path, const std::string& text) {
  put(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void settings(Files& f) {
  // An object comes back as it is; anything else is moved aside and the
  // defaults come back. Every reader of the record copes with what it gets.
  const base::Json record = f.state->settings.load_settings();
  (void)messaging::save_messages_setting(record);
  (void)web::render_template("messages", messaging::messages_page_params(f.state->messaging));
  (void)web::render_template("compose", messaging::messages_compose_params(f.state->messaging, ""));
  f.state->settings.save_settings(record);
  FUZZ_CHECK(f.state->settings.load_settings() == record);
}

void bookmarks(Files& f) {
  const auto& file = f.state->paths.bookmarks_file;
  const std::vector<browse::Bookmark> list = browse::read_bookmarks(file);
  (void)web::render_template("bookmarks", browse::bookmarks_params(list));
  {
    std::lock_guard lock(browse::bookmarks_lock());
    browse::save_bookmarks(file, list);
  }
  FUZZ_CHECK(browse::read_bookmarks(file) == list);
  if (!list.empty()) FUZZ_CHECK(browse::is_bookmarked(file, list.front().addr));
}

void messages(Files& f) {
  const std::vector<base::Json> records = messaging::load_saved_messages(f.state->messaging);
  for (const auto& record : records) {
    FUZZ_CHECK(record.is_object());
    (void)messaging::message_item(record);
  }
  // As start-up does: the saved messages are in the store from here on, so a
  // later write does not read them in again.
  f.state->message_store.append_loaded(records);
  f.state->message_store.mark_saved_loaded(records.size());
  (void)web::render_template("messages", messaging::messages_page_params(f.state->messaging));
  (void)f.state->message_store.list_reply();
  messaging::write_messages_file(f.state->messaging);
  FUZZ_CHECK(messaging::load_saved_messages(f.state->messaging).size() == records.size());
  f.state->message_store.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Files& f = files();
  const auto& paths = f.state->paths;
  put(paths.settings_file, R"({"save_messages": true, "display_name": "Fuzz", "propagation_node": ""})");
  put(paths.bookmarks_file, R"([{"addr": "00112233445566778899aabbccddeeff", "label": "Home"}])");
  put(paths.messages_file, "[]");
  // Files that could not be used were moved aside by the last input.
  f.console.str("");
  for (const auto& dir : {paths.data_dir, paths.bookmarks_file.parent_path()}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
      if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
        std::filesystem::remove(entry.path(), ignored);
  }
  switch (data[0] % 3) {
    case 0:
      put(paths.settings_file, data + 1, size - 1);
      settings(f);
      break;
    case 1:
      put(paths.bookmarks_file, data + 1, size - 1);
      bookmarks(f);
      break;
    default: put(paths.messages_file, data + 1, size - 1); messages(f);
  }
  return 0;
}
