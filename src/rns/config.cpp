#include "rns/config.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace meshlark::rns {

namespace {

std::string trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A value: quoted ("..." or '...') or bare up to an inline "#" comment.
std::string parse_value(const std::string& raw) {
  std::string value = trim(raw);
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    std::size_t close = value.find(value[0], 1);
    if (close != std::string::npos) return value.substr(1, close - 1);
  }
  std::size_t hash = value.find('#');
  if (hash != std::string::npos) value = value.substr(0, hash);
  return trim(value);
}

std::optional<std::uint16_t> parse_port(const std::string& value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  if (value.size() > 5) return std::nullopt;
  unsigned long port = std::stoul(value);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<std::string> InterfaceConfig::get(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> InterfaceConfig::get_list(const std::string& key) const {
  std::vector<std::string> items;
  std::optional<std::string> value = get(key);
  if (!value) return items;
  std::istringstream parts(*value);
  std::string part;
  while (std::getline(parts, part, ',')) {
    part = trim(part);
    if (part.size() >= 2 && (part.front() == '"' || part.front() == '\'') && part.back() == part.front()) {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) items.push_back(part);
  }
  return items;
}

std::vector<InterfaceConfig> default_interfaces() {
  InterfaceConfig auto_interface;
  auto_interface.name = "Default Interface";
  auto_interface.type = "AutoInterface";
  auto_interface.enabled = true;
  auto_interface.values = {{"type", "AutoInterface"}, {"enabled", "Yes"}};
  return {auto_interface};
}

std::optional<bool> parse_bool(const std::string& value) {
  std::string v = lower(trim(value));
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

std::filesystem::path find_config_dir(const std::filesystem::path& home) {
  std::error_code ec;
  const std::filesystem::path system_dir = "/etc/reticulum";
  if (std::filesystem::is_directory(system_dir, ec) && std::filesystem::is_regular_file(system_dir / "config", ec)) {
    return system_dir;
  }
  const std::filesystem::path user_dir = home / ".config" / "reticulum";
  if (std::filesystem::is_directory(user_dir, ec) && std::filesystem::is_regular_file(user_dir / "config", ec)) {
    return user_dir;
  }
  return home / ".reticulum";
}

namespace {

// One [stamps] setting. The switches only switch on, as the reference's do.
template <typename Bad>
void read_stamp_setting(ReticulumConfig& config, const std::string& key, const std::string& value, Bad bad) {
  StampConfig& stamps = config.stamps;
  auto number = [&](double low, double high) -> std::optional<double> {
    try {
      std::size_t used = 0;
      double parsed = std::stod(value, &used);
      if (used == value.size() && parsed >= low && parsed <= high) return parsed;
    } catch (const std::exception&) {
    }
    bad();
    return std::nullopt;
  };
  if (key == "enforce_stamps" || key == "always_stamp_lrs" || key == "stamp_destinations") {
    std::optional<bool> on = parse_bool(value);
    if (!on) return bad();
    bool& target = key == "enforce_stamps"     ? stamps.enforce_stamps
                   : key == "always_stamp_lrs" ? stamps.always_stamp_link_requests
                                               : stamps.stamp_destinations;
    target = target || *on;
  } else if (key == "destination_value") {
    if (auto value_asked = number(0, 100)) stamps.destination_value = *value_asked;
  } else if (key == "destination_cost") {
    if (auto cost = number(0, 100)) stamps.destination_cost = *cost;
  } else if (key == "lr_cost") {
    if (auto cost = number(0, LINK_STAMP_COST_CAP)) stamps.link_request_cost = *cost;
  } else if (key == "lr_stamp_timeout") {
    if (auto seconds = number(0.02, 86400)) stamps.link_request_stamp_timeout = *seconds;
  } else if (key == "stamp_prs") {
    if (parse_bool(value).value_or(false)) {
      config.warnings.push_back("[stamps] stamp_prs is not supported: path requests go unstamped");
    }
  }
}

}  // namespace

ReticulumConfig parse_config(const std::string& text) {
  ReticulumConfig config;
  std::istringstream lines(text);
  std::string line;
  std::string section;
  int depth = 0;
  int number = 0;
  InterfaceConfig* current_interface = nullptr;  // points into config.interfaces, only appended to
  while (std::getline(lines, line)) {
    ++number;
    std::string stripped = trim(line);
    if (stripped.empty() || stripped[0] == '#') continue;
    if (stripped[0] == '[') {
      int open = 0;
      while (open < static_cast<int>(stripped.size()) && stripped[open] == '[') ++open;
      std::size_t close = stripped.find(']', open);
      if (close == std::string::npos) {
        config.warnings.push_back("line " + std::to_string(number) + ": unclosed section header");
        continue;
      }
      depth = open;
      std::string title = trim(stripped.substr(open, close - open));
      if (depth == 1) section = lower(title);
      current_interface = nullptr;
      if (depth == 2 && section == "interfaces") {
        bool duplicate = std::any_of(config.interfaces.begin(), config.interfaces.end(),
                                     [&](const InterfaceConfig& existing) { return existing.name == title; });
        if (duplicate) {
          config.warnings.push_back("line " + std::to_string(number) + ": interface \"" + title +
                                    "\" is defined twice; the second is ignored");
        } else {
          config.interfaces.push_back(InterfaceConfig{title, "", false, {}});
          current_interface = &config.interfaces.back();
        }
      }
      continue;
    }
    bool reticulum_setting = depth == 1 && section == "reticulum";
    bool stamps_setting = depth == 1 && section == "stamps";
    if (!reticulum_setting && !stamps_setting && !current_interface) continue;
    std::size_t equals = stripped.find('=');
    if (equals == std::string::npos) {
      config.warnings.push_back("line " + std::to_string(number) + ": no \"=\" in setting");
      continue;
    }
    std::string key = trim(stripped.substr(0, equals));
    std::string value = parse_value(stripped.substr(equals + 1));
    if (current_interface) {
      current_interface->values[key] = value;
      continue;
    }
    auto bad = [&] {
      config.warnings.push_back("line " + std::to_string(number) + ": unusable value for " + key + ": \"" + value +
                                "\"");
    };
    auto set_bool = [&](bool& target) {
      if (auto parsed = parse_bool(value))
        target = *parsed;
      else
        bad();
    };
    if (stamps_setting) {
      read_stamp_setting(config, key, value, bad);
      continue;
    }
    if (key == "share_instance") {
      set_bool(config.share_instance);
    } else if (key == "instance_name") {
      if (value.empty())
        bad();
      else
        config.instance_name = value;
    } else if (key == "shared_instance_type") {
      std::string type = lower(value);
      if (type == "tcp")
        config.shared_instance_type = SharedInstanceType::tcp;
      else if (type == "unix")
        config.shared_instance_type = SharedInstanceType::unix_socket;
      else
        bad();  // the reference ignores other values
    } else if (key == "shared_instance_port") {
      if (auto port = parse_port(value))
        config.shared_instance_port = *port;
      else
        bad();
    } else if (key == "instance_control_port") {
      if (auto port = parse_port(value))
        config.instance_control_port = *port;
      else
        bad();
    } else if (key == "enable_transport") {
      set_bool(config.enable_transport);
    } else if (key == "use_implicit_proof") {
      set_bool(config.use_implicit_proof);
    } else if (key == "link_mtu_discovery") {
      set_bool(config.link_mtu_discovery);
    }
  }
  for (InterfaceConfig& interface : config.interfaces) {
    interface.type = interface.get("type").value_or("");
    for (const char* key : {"interface_enabled", "enabled"}) {
      std::optional<std::string> value = interface.get(key);
      if (!value) continue;
      if (std::optional<bool> on = parse_bool(*value)) {
        interface.enabled = interface.enabled || *on;
      } else {
        config.warnings.push_back("interface \"" + interface.name + "\": unusable value for " + key + ": \"" + *value +
                                  "\"");
      }
    }
  }
  return config;
}

ReticulumConfig read_config(const std::filesystem::path& config_dir) {
  std::ifstream in(config_dir / "config");
  ReticulumConfig config;
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    config = parse_config(text.str());
    config.file_found = true;
  } else {
    config.interfaces = default_interfaces();
  }
  config.config_dir = config_dir;
  return config;
}

}  // namespace meshlark::rns
