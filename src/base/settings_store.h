// The settings file: whether messages are saved, the display name, and the
// propagation node. Read afresh at every use; nothing is cached.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_file.h"
#include "base/paths.h"

namespace meshlark::base {

// A numeric setting as a request or the file gives it: a whole number from
// `min` to `max`, as a JSON number (2.0 counts, 2.5 does not) or as text of
// decimal digits with white space around; nothing for anything else.
std::optional<std::int64_t> parse_whole_number(const Json& value, std::int64_t min, std::int64_t max);

// How often, in minutes, messages are collected from the propagation node by
// themselves; 0 turns that off. Missing or unusable in the file: the default.
inline constexpr const char* kSyncIntervalSetting = "sync_interval_minutes";
inline constexpr int kDefaultSyncIntervalMinutes = 30;
inline constexpr int kMaxSyncIntervalMinutes = 525'600;  // a year
// The setting as a JSON value gives: a whole number from 0 to the maximum
// (a number, or text of digits), or nothing for anything else.
std::optional<int> parse_sync_interval(const Json& value);
// The stored setting, or the default.
int sync_interval_minutes(const Json& settings);

class SettingsStore {
 public:
  // The default record is built from the command-line values; `console`
  // (may be null) hears of a settings file that had to be set aside.
  SettingsStore(Paths paths, std::string display_name, std::optional<std::string> propagation,
                Console* console = nullptr)
      : paths_(std::move(paths)),
        display_name_(std::move(display_name)),
        propagation_(std::move(propagation)),
        console_(console) {}

  // The stored record exactly as stored (missing keys stay missing, unknown
  // keys stay), or the default record when the file is missing. A file that
  // is unreadable, malformed or not an object is moved aside (see
  // load_json_file) and the default record returned. Throws when the data
  // directory cannot be created.
  Json load_settings();
  // Replaces the file with `record`. Throws on failure, leaving the old file.
  void save_settings(const Json& record);
  // save_messages false, display_name DISPLAY_NAME, propagation_node from --propagation or "".
  Json default_record() const;

 private:
  const Paths paths_;
  const std::string display_name_;
  const std::optional<std::string> propagation_;
  Console* const console_;
  std::mutex settings_lock_;
};

}  // namespace meshlark::base
