/*
 * Turns JSON values into text in one fixed layout, swaps that text into place on disk, and reads
 * such files back. Writing runs from write_json_file through format_json, which builds the whole
 * string with the recursive append_value, to write_text_file, which fills a temporary file and
 * renames it over the target. The writers throw when a step before or at the rename fails; the
 * readers show an unusable file in their return value. read_json_file leaves such a file alone,
 * while load_json_file also tries to rename it out of the way.
 */
#include "base/json_file.h"

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "base/console.h"

namespace meshlark::base {
namespace {

// Bytes of 0x80 and above fail this test whether char is signed or not: as signed they are
// negative and so below 0x20, as unsigned they are above 0x7E.
bool needs_no_escape(const std::string& text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_string(std::string& out, const std::string& text) {
  // Printable ASCII other than " and \ stands as itself; for everything else
  // nlohmann's escaping matches Python's json.dumps(ensure_ascii=True).
  if (needs_no_escape(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // The replace handler turns ill-formed UTF-8 into an escaped U+FFFD; the library's default
  // handler would throw, and one bad string would stop the whole write.
  out += Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

void append_value(std::string& out, const Json& value, int depth) {
  // Members sit one level deeper than the closing bracket: at depth 1 they get 4 spaces and the
  // bracket gets 2. The opening bracket follows text the caller has already indented.
  const auto indent = static_cast<std::size_t>(depth + 1) * 2;
  const auto closing_indent = static_cast<std::size_t>(depth) * 2;
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent, ' ');
        append_string(out, key);
        out += ": ";
        append_value(out, member, depth + 1);
      }
      out += '\n';
      out.append(closing_indent, ' ');
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent, ' ');
        append_value(out, element, depth + 1);
      }
      out += '\n';
      out.append(closing_indent, ' ');
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    // An integral float keeps its fraction, so 100.0 reads back as a float, while the integer 100
    // takes the default branch and stays 100.
    case Json::value_t::number_float: out += format_double(value.get<double>()); return;
    default: out += value.dump(); return;
  }
}

// Copies errno into the exception at the moment of the call, so clean-up done while the exception
// travels cannot change the reported cause.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void write_all(int fd, const std::string& data, const std::filesystem::path& path) {
  std::size_t written = 0;
  // write may take fewer bytes than offered, so each pass resumes at the first unwritten one.
  // EINTR means a signal came before any byte was taken, and the same range is tried again.
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";  // not representable in JSON
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  // scientific is "[-]D[.DDD]e[+-]XX": split into sign, digits and exponent.
  bool negative = scientific[0] == '-';
  std::size_t start = negative ? 1 : 0;
  std::size_t e = scientific.find('e');
  std::string digits;
  for (std::size_t i = start; i < e; ++i)
    if (scientific[i] != '.') digits.push_back(scientific[i]);
  int exponent = std::stoi(scientific.substr(e + 1));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // The exponent form starts at 1e+16 and below 0.0001. The exponent has at least two digits, so
  // 0.00001 becomes 1e-05.
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  } else if (exponent < 0) {
    // 0.0001 has exponent -4, so three zeros come between the point and the digit 1.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    auto integer_digits = static_cast<std::size_t>(exponent + 1);
    // Too few digits for the integer part are padded with zeros: 100.0 has the digit 1 and
    // exponent 2, so two zeros and ".0" follow.
    if (digits.size() <= integer_digits) {
      out += digits + std::string(integer_digits - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
    }
  }
  return out;
}

std::string format_json(const Json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

void write_json_file(const std::filesystem::path& path, const Json& value, FileAccess access) {
  write_text_file(path, format_json(value), access);
}

void write_text_file(const std::filesystem::path& path, const std::string& text, FileAccess access) {
  // A bare file name has an empty parent path, which could not be opened below; "." stands for it.
  // The temporary file must share the target's directory because rename cannot cross file systems.
  const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  mode_t mode = 0644;
  struct stat existing {};
  if (access == FileAccess::kOwnerOnly) {
    mode = 0600;
  } else if (::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 a new file gets 0644, as if it had been created by a plain open.
    mode = 0666 & ~mask;
  }

  std::random_device random;
  auto temp = directory / ("." + path.filename().string() + ".tmp" + std::to_string(random()));
  // O_EXCL makes a name that is already taken an error instead of writing into that file. The file
  // stays 0600 while it is filled; the final mode comes only after the content.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("cannot create", temp);
  try {
    write_all(fd, text, temp);
    if (::fchmod(fd, mode) != 0) throw_errno("cannot set permissions of", temp);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd) != 0) throw_errno("cannot flush", temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw_errno("cannot close", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, so the cause of the failed rename is kept across it.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw_errno("cannot replace", path);
  }
  // Make the rename itself durable.
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so failing to open or flush the directory is not
  // reported.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // With exceptions turned off, bad input yields a discarded value. An empty file ends up here
  // too, as empty text is not valid JSON.
  Json parsed = Json::parse(buffer.str(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

namespace {

// "<name>.corrupt-<local time>", with a counter where that name is taken.
std::filesystem::path aside_name(const std::filesystem::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::filesystem::path aside = path;
  aside += std::string(".corrupt-") + stamp;
  // The first free name wins: after the plain stamp come the endings "-2", "-3" and so on. Each
  // try starts again from the original path, since += would otherwise pile up the endings.
  for (int n = 2; std::filesystem::exists(aside); ++n) {
    aside = path;
    aside += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
  }
  return aside;
}

// Every kind but an array is called an object, so the message in load_json_file fits only those
// two expected kinds.
const char* kind_name(Json::value_t kind) { return kind == Json::value_t::array ? "a list" : "an object"; }

}  // namespace

JsonFileLoad load_json_file(const std::filesystem::path& path, Json::value_t expected, Console* console) {
  JsonFileLoad result;
  std::error_code error;
  // Only a regular file can be corrupt; anything else at the path (a
  // directory, a socket) is left where it is, and a later write fails on it.
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, error))) return result;
  std::string problem;
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  if (in) buffer << in.rdbuf();
  if (!in || in.bad()) {
    problem = "it cannot be read";
  } else {
    Json parsed = Json::parse(buffer.str(), nullptr, false);
    if (parsed.is_discarded()) {
      problem = "it is not valid JSON";
    } else if (parsed.type() != expected) {
      problem = std::string("it does not hold ") + kind_name(expected);
    } else {
      result.status = JsonFileLoad::Status::kLoaded;
      result.value = std::move(parsed);
      return result;
    }
  }
  result.status = JsonFileLoad::Status::kSetAside;
  const std::filesystem::path aside = aside_name(path);
  // This overload reports through `error` and clears it on success, so both the result and the
  // message below can rely on it.
  std::filesystem::rename(path, aside, error);
  if (!error) result.set_aside_as = aside;
  if (console != nullptr) {
    const std::string name = path.filename().string();
    console->say(error ? name + " cannot be used (" + problem + ") and could not be moved aside (" + error.message() +
                             "); it is left as it is"
                       : name + " cannot be used (" + problem + "); kept aside as " + aside.filename().string());
  }
  return result;
}

}  // namespace meshlark::base
