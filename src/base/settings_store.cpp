#include "base/settings_store.h"

namespace meshlark::base {

Json SettingsStore::default_record() const {
  Json record = Json::object();
  record["save_messages"] = false;
  record["display_name"] = display_name_;
  record["propagation_node"] = propagation_.value_or("");
  return record;
}

Json SettingsStore::load_settings() {
  std::lock_guard lock(settings_lock_);
  ensure_data_dir(paths_);
  auto stored = load_json_file(paths_.settings_file, Json::value_t::object, console_);
  if (stored.status == JsonFileLoad::Status::kLoaded) return std::move(stored.value);
  return default_record();
}

void SettingsStore::save_settings(const Json& record) {
  std::lock_guard lock(settings_lock_);
  ensure_data_dir(paths_);
  write_json_file(paths_.settings_file, record);
}

}  // namespace meshlark::base
