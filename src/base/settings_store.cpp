/*
 * Reads and writes the settings record and turns loosely typed setting values into checked
 * numbers. SettingsStore holds one lock during each load or save and makes sure the data directory
 * exists before it touches the file. The number parsers keep no state and work on a record the
 * caller already has.
 */
#include "base/settings_store.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/unicode_text.h"

namespace meshlark::base {

std::optional<std::int64_t> parse_whole_number(const Json& value, std::int64_t min, std::int64_t max) {
  std::int64_t number = 0;
  // This test must come first: is_number_integer is also true for unsigned values, and one above
  // the signed maximum would then wrap to a negative number.
  if (value.is_number_unsigned()) {
    const std::uint64_t whole = value.get<std::uint64_t>();
    if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    number = static_cast<std::int64_t>(whole);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double real = value.get<double>();
    // The negated comparison also refuses NaN, which fails both bounds. The range is tested before
    // the cast, since casting a double that does not fit is undefined.
    if (!(real >= static_cast<double>(min) && real <= static_cast<double>(max)) || real != std::floor(real)) {
      return std::nullopt;
    }
    number = static_cast<std::int64_t>(real);
  } else if (value.is_string()) {
    const std::string text = trimmed(value.get_ref<const std::string&>());
    // Eighteen digits cannot overflow; a longer number is out of any range used here.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    number = std::stoll(text);
  } else {
    return std::nullopt;
  }
  if (number < min || number > max) return std::nullopt;
  return number;
}

std::optional<int> parse_sync_interval(const Json& value) {
  const auto minutes = parse_whole_number(value, 0, kMaxSyncIntervalMinutes);
  if (!minutes) return std::nullopt;
  return static_cast<int>(*minutes);
}

int sync_interval_minutes(const Json& settings) {
  if (!settings.is_object()) return kDefaultSyncIntervalMinutes;
  auto found = settings.find(kSyncIntervalSetting);
  if (found == settings.end()) return kDefaultSyncIntervalMinutes;
  // An out-of-range value is not clamped: 600000 falls back to 30. A stored 0 is a valid result
  // and stays 0.
  return parse_sync_interval(*found).value_or(kDefaultSyncIntervalMinutes);
}

Json SettingsStore::default_record() const {
  Json record = Json::object();
  // The JSON type keeps insertion order, so these lines also set the key order in a file saved
  // from this record.
  record["save_messages"] = false;
  record["display_name"] = display_name_;
  record["propagation_node"] = propagation_.value_or("");
  return record;
}

Json SettingsStore::load_settings() {
  std::lock_guard lock(settings_lock_);
  ensure_data_dir(paths_);
  auto stored = load_json_file(paths_.settings_file, Json::value_t::object, console_);
  // A missing file and one set aside both lead to the default record, which is returned but not
  // written to disk.
  if (stored.status == JsonFileLoad::Status::kLoaded) return std::move(stored.value);
  return default_record();
}

void SettingsStore::save_settings(const Json& record) {
  std::lock_guard lock(settings_lock_);
  ensure_data_dir(paths_);
  write_json_file(paths_.settings_file, record);
}

}  // namespace meshlark::base
