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

namespace meshlark::base {

using Json = nlohmann::ordered_json;

// The text of `value` in the file format above.
std::string format_json(const Json& value);

// The shortest text that reads back as `value`, laid out as a JSON number
// the way Python's repr does (1e+16, 0.0001, 1734567890.123456, 100.0).
std::string format_double(double value);

// How a written file may be read.
enum class FileAccess {
  kKeep,       // the old file's permission bits; a new file by the umask
  kOwnerOnly,  // readable and writable by its owner only (0600), always
};

// Replaces `path` with `value` atomically. Throws
// std::filesystem::filesystem_error on failure, leaving the old file untouched.
void write_json_file(const std::filesystem::path& path, const Json& value, FileAccess access = FileAccess::kKeep);
// The same for text already in the file format (a writer that streams a long
// list without building its JSON value first).
void write_text_file(const std::filesystem::path& path, const std::string& text, FileAccess access = FileAccess::kKeep);

// The parsed file, or nothing when it is missing, unreadable or malformed.
std::optional<Json> read_json_file(const std::filesystem::path& path);

class Console;

// What loading one of Meshlark's own files found.
struct JsonFileLoad {
  enum class Status {
    kLoaded,    // `value` holds the file's value, of the kind asked for
    kMissing,   // there is no file
    kSetAside,  // the file could not be used and was moved to `set_aside_as`
  };
  Status status = Status::kMissing;
  Json value;
  std::filesystem::path set_aside_as;
};

// Loads `path`, expecting a value of kind `expected` (an object or an array).
// A file that exists but cannot be read, is not JSON or holds another kind of
// value is renamed to "<name>.corrupt-<YYYYmmdd-HHMMSS>" beside it, so that the
// next write cannot destroy what it held, and `console` (when given) says so.
// Where even the rename fails, the file stays and the result is kSetAside with
// an empty `set_aside_as`. A path that is not a regular file reads as kMissing
// and is left alone.
JsonFileLoad load_json_file(const std::filesystem::path& path, Json::value_t expected, Console* console);

}  // namespace meshlark::base
