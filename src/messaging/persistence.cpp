#include "messaging/persistence.h"

#include <exception>
#include <filesystem>
#include <mutex>

#include "messaging/times.h"
#include "web/json_body.h"

namespace meshlark::messaging {
namespace {

// Steps 3 to 6 of a persist; the caller holds the persist lock.
void write_snapshot(Context& state) {
  base::ensure_data_dir(state.paths);
  try {
    base::Json records = base::Json::array();
    for (auto& record : state.message_store.snapshot()) records.push_back(std::move(record));
    base::write_json_file(state.paths.messages_file, records);
  } catch (const std::exception& error) {
    state.console.log(std::string("Error persisting messages: ") + error.what());
  }
}

void remove_file(const Context& state) {
  std::error_code ignored;
  std::filesystem::remove(state.paths.messages_file, ignored);
}

// The HTTP server answers before messaging start-up has read the saved
// messages, and a send, a delete or the settings endpoint may write or
// remove the file in that time. Writing the store as it then is would
// replace the saved messages with the few new ones, for good. So the saved
// messages enter the store at the first write or removal of the file, or at
// start-up, whichever comes first. The caller holds the persist lock.
void ensure_saved_loaded(Context& state) {
  if (state.message_store.saved_loaded()) return;
  auto saved = load_saved_messages(state);
  const std::size_t count = saved.size();
  if (!saved.empty()) state.message_store.append_loaded(std::move(saved));
  state.message_store.mark_saved_loaded(count);
}

}  // namespace

bool save_messages_setting(const base::Json& settings) {
  if (!settings.is_object()) return false;
  auto found = settings.find("save_messages");
  return found != settings.end() && web::truthy(*found);
}

std::size_t load_saved_into_store(Context& state) {
  std::lock_guard persist(state.message_store.persist_lock());
  ensure_saved_loaded(state);
  return state.message_store.saved_count();
}

void persist_messages(Context& state) {
  std::lock_guard persist(state.message_store.persist_lock());
  if (!save_messages_setting(state.settings.load_settings())) return;
  ensure_saved_loaded(state);
  write_snapshot(state);
}

void write_messages_file(Context& state) {
  std::lock_guard persist(state.message_store.persist_lock());
  ensure_saved_loaded(state);
  write_snapshot(state);
}

void remove_messages_file(Context& state) {
  std::lock_guard persist(state.message_store.persist_lock());
  ensure_saved_loaded(state);
  remove_file(state);
}

void delete_all_messages(Context& state) {
  std::lock_guard persist(state.message_store.persist_lock());
  ensure_saved_loaded(state);
  state.message_store.clear();
  remove_file(state);
}

void save_settings_switching_persistence(Context& state, const base::Json& settings, bool save_messages) {
  std::lock_guard persist(state.message_store.persist_lock());
  state.settings.save_settings(settings);
  ensure_saved_loaded(state);
  if (save_messages) {
    write_snapshot(state);
  } else {
    remove_file(state);
  }
}

std::vector<base::Json> load_saved_messages(Context& state) {
  if (!save_messages_setting(state.settings.load_settings())) return {};
  // A messages.json that cannot be read is moved aside rather than read as
  // empty: the next persist would otherwise replace every saved message.
  auto saved = base::load_json_file(state.paths.messages_file, base::Json::value_t::array, &state.console);
  if (saved.status != base::JsonFileLoad::Status::kLoaded) return {};
  std::vector<base::Json> records;
  records.reserve(saved.value.size());
  for (auto& record : saved.value)
    if (record.is_object()) records.push_back(std::move(record));
  return records;
}

}  // namespace meshlark::messaging
