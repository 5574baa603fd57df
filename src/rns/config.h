// The Reticulum configuration: what a client attaching to the shared
// instance needs, and the [interfaces] section an own instance brings up.
//
// Directory search order (unless one is given): /etc/reticulum when it holds
// a "config" file, ~/.config/reticulum when it holds one, else ~/.reticulum.
// The file uses ConfigObj syntax: [section], [[subsection]], key = value,
// "#" comments. A missing file means the defaults below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rns/constants.h"
#include "rns/network_stamp.h"

namespace meshlark::rns {

enum class SharedInstanceType { unix_socket, tcp };

// One [[Name]] subsection of [interfaces]. Keys are kept as written, values
// unquoted and without inline comments. As in the reference, an interface is
// only brought up when "enabled" or "interface_enabled" is true.
struct InterfaceConfig {
  std::string name;
  std::string type;
  bool enabled = false;
  std::map<std::string, std::string> values;

  std::optional<std::string> get(const std::string& key) const;
  // A ConfigObj list ("a, b, c"); empty when the key is absent.
  std::vector<std::string> get_list(const std::string& key) const;
};

struct StampConfig {
  // Drop announces without a stamp worth destination_cost, and link requests
  // to our destinations whose key is not worth link_request_cost. Off unless
  // the config turns it on (like the reference before 1.6.2).
  bool enforce_stamps = false;
  // Stamp link requests at link_request_cost even to destinations that did
  // not announce a cost.
  bool always_stamp_link_requests = false;
  double destination_cost = DESTINATION_STAMP_COST;
  double link_request_cost = LINK_REQUEST_STAMP_COST;
  double link_request_stamp_timeout = LINK_REQUEST_STAMP_TIMEOUT;
  // Put a destination stamp worth destination_value in our announces. Off by
  // default: nodes before 1.6 hand the stamp to applications as part of the
  // app data, and some (LXMF's display names) then fail to read it.
  bool stamp_destinations = false;
  double destination_value = DESTINATION_STAMP_VALUE;
};

struct ReticulumConfig {
  std::filesystem::path config_dir;
  bool file_found = false;
  bool share_instance = true;
  SharedInstanceType shared_instance_type = SharedInstanceType::unix_socket;
  std::string instance_name = "default";
  std::uint16_t shared_instance_port = DEFAULT_SHARED_INSTANCE_PORT;
  std::uint16_t instance_control_port = DEFAULT_INSTANCE_CONTROL_PORT;
  bool enable_transport = false;
  bool use_implicit_proof = true;
  bool link_mtu_discovery = true;
  // The interfaces in the order of the file. Without a config file, the
  // reference's default: one enabled AutoInterface, "Default Interface".
  std::vector<InterfaceConfig> interfaces;
  // [stamps]: what newer networks ask of announces and link requests.
  StampConfig stamps;
  // Lines that could not be used, for the log.
  std::vector<std::string> warnings;
};

// The configuration directory by the reference's search order; `home` is the
// user's home directory.
std::filesystem::path find_config_dir(const std::filesystem::path& home);

// Reads <config_dir>/config. A missing file gives the defaults; a value that
// cannot be parsed keeps its default and adds a warning.
ReticulumConfig read_config(const std::filesystem::path& config_dir);
// The same, from text (for tests).
ReticulumConfig parse_config(const std::string& text);

// The interfaces of a config file that does not exist.
std::vector<InterfaceConfig> default_interfaces();

// Parses a ConfigObj boolean: yes/no, true/false, on/off, 1/0 (any case).
std::optional<bool> parse_bool(const std::string& value);

}  // namespace meshlark::rns
