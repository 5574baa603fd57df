#include "web/json_body.h"

#include <algorithm>
#include <cctype>

#include "micron/unicode_text.h"

namespace meshlark::web {
namespace {

bool declared_as_json(const httplib::Request& request) {
  std::string type = request.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  auto begin = type.find_first_not_of(" \t");
  auto end = type.find_last_not_of(" \t");
  if (begin == std::string::npos) return false;
  type = type.substr(begin, end - begin + 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

}  // namespace

nlohmann::ordered_json read_json_body(const httplib::Request& request) {
  if (request.body.empty() || !declared_as_json(request)) return nlohmann::ordered_json::object();
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return nlohmann::ordered_json::object();
  return body;
}

std::string trimmed_text(const nlohmann::ordered_json& body, const char* key) {
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return {};
  return std::string(micron::trim(found->get_ref<const std::string&>()));
}

}  // namespace meshlark::web
