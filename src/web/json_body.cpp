#include "web/json_body.h"

#include <algorithm>
#include <cctype>

#include <httplib.h>

#include "base/unicode_text.h"

namespace meshlark::web {
namespace {

// The media type of the body, lower case, without parameters or blanks.
std::string media_type(const Request& request) {
  std::string type = request.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  auto begin = type.find_first_not_of(" \t");
  auto end = type.find_last_not_of(" \t");
  if (begin == std::string::npos) return {};
  type = type.substr(begin, end - begin + 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

bool declared_as_json(const Request& request) {
  const std::string type = media_type(request);
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

}  // namespace

std::optional<std::string> form_field(const Request& request, const std::string& key) {
  if (media_type(request) != "application/x-www-form-urlencoded") return std::nullopt;
  httplib::Params fields;
  httplib::detail::parse_query_text(request.body, fields);
  auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

nlohmann::ordered_json read_json_body(const Request& request) {
  if (request.body.empty() || !declared_as_json(request)) return nlohmann::ordered_json::object();
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return nlohmann::ordered_json::object();
  return body;
}

std::string trimmed_text(const nlohmann::ordered_json& body, const char* key) {
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return {};
  return std::string(base::trim(found->get_ref<const std::string&>()));
}

bool truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded: return false;
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::binary: return !value.empty();
  }
  return false;
}

std::optional<std::string> text_field(const nlohmann::ordered_json& body, const char* key) {
  if (!body.is_object()) return std::string();
  auto found = body.find(key);
  if (found == body.end() || !truthy(*found)) return std::string();
  if (!found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string reply_text(bool ok, const std::string* error) {
  nlohmann::ordered_json body;
  body["ok"] = ok;
  if (error != nullptr) body["error"] = *error;
  return body.dump();
}

void reply_error(Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(reply_text(false, &text), "application/json");
}

void reply_ok(Response& response) {
  response.status = 200;
  response.set_content(reply_text(true, nullptr), "application/json");
}

}  // namespace meshlark::web
