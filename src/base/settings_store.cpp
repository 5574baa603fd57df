#include "base/settings_store.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode_text.h"

namespace meshlark::base {

std::optional<int> parse_sync_interval(const Json& value) {
  long long minutes = -1;
  if (value.is_number_integer()) {
    minutes = value.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                               value.get<std::uint64_t>(), kMaxSyncIntervalMinutes + 1ULL))
                                         : value.get<long long>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number >= 0 && number <= kMaxSyncIntervalMinutes) ||
        number != static_cast<double>(static_cast<long long>(number)))
      return std::nullopt;
    minutes = static_cast<long long>(number);
  } else if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    minutes = std::stoll(text);
  } else {
    return std::nullopt;
  }
  if (minutes < 0 || minutes > kMaxSyncIntervalMinutes) return std::nullopt;
  return static_cast<int>(minutes);
}

int sync_interval_minutes(const Json& settings) {
  if (!settings.is_object()) return kDefaultSyncIntervalMinutes;
  auto found = settings.find(kSyncIntervalSetting);
  if (found == settings.end()) return kDefaultSyncIntervalMinutes;
  return parse_sync_interval(*found).value_or(kDefaultSyncIntervalMinutes);
}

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
