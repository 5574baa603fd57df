// The command line and the values derived from it once at start.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/version.h"

namespace meshlark::app {

using base::kVersion;
inline constexpr const char* kDefaultDisplayName = "Meshlark";
// HAS_MSGPACK: this build always includes a MessagePack decoder (msgpack-cxx).
inline constexpr bool HAS_MSGPACK = true;

struct Options {
  bool verbose = false;  // VERBOSE
  long long port = 5000;
  std::optional<std::string> name;
  std::optional<std::string> propagation;

  // DISPLAY_NAME: --name when given and not empty, else "Meshlark".
  std::string display_name() const { return name && !name->empty() ? *name : std::string(kDefaultDisplayName); }
  // "http://localhost:<port>".
  std::string local_url() const { return "http://localhost:" + std::to_string(port); }
};

// Either the options, or the exit status to end with at once (after help or a
// usage error has been printed).
using ParseResult = std::variant<Options, int>;

ParseResult parse_command_line(int argc, const char* const* argv);

// The banner box, one entry per line, including the blank lines around it.
std::vector<std::string> banner_lines(const Options& options);

}  // namespace meshlark::app
