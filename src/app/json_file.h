// JSON files as Meshlark writes them: two-space indent, ": " between key and
// value, keys in record order, non-ASCII as lower-case \u escapes, numbers in
// their shortest round-trip form, no line break at the end. Written to a
// temporary file, flushed to disk and renamed over the old one, so a crash or
// a full disk never leaves a partial file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace meshlark::app {

using Json = nlohmann::ordered_json;

// The text of `value` in the file format above.
std::string format_json(const Json& value);

// The shortest text that reads back as `value`, laid out as a JSON number
// the way Python's repr does (1e+16, 0.0001, 1734567890.123456, 100.0).
std::string format_double(double value);

// Replaces `path` with `value` atomically; keeps the old file's permission
// bits. Throws std::filesystem::filesystem_error on failure, leaving the old
// file untouched.
void write_json_file(const std::filesystem::path& path, const Json& value);

// The parsed file, or nothing when it is missing, unreadable or malformed.
std::optional<Json> read_json_file(const std::filesystem::path& path);

}  // namespace meshlark::app
