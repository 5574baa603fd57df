/*
 * Turns the form body a page link or partial posts into the ordered key and text pairs of
 * mesh::RequestData. The reader refuses the whole submission at the first thing wrong, so a caller
 * gets either complete data or one sentence. The route helper turns that sentence into the 400
 * reply.
 */
#include "browse/request_data.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "web/json_body.h"

namespace meshlark::browse {

std::variant<mesh::RequestData, std::string> read_request_data(const web::Request& request) {
  const std::optional<std::string> field = web::form_field(request, "data");
  if (!field) return std::string("The request has no form data.");
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  // ordered_json keeps the entries in the order sent, where plain json would sort them by key.
  const auto object = nlohmann::ordered_json::parse(*field, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::string("The form data is not a JSON object.");
  if (object.size() > kMaxRequestEntries) return std::string("The form data has too many entries.");
  mesh::RequestData data;
  data.reserve(object.size());
  for (const auto& [key, value] : object.items()) {
    const bool named = key.starts_with("field_") || key.starts_with("var_");
    if (!named) return "The form data has an entry that is neither a field nor a variable: " + key;
    if (!value.is_string()) return "The form data entry " + key + " is not text.";
    data.push_back({key, value.get<std::string>()});
  }
  return data;
}

std::optional<mesh::RequestData> request_data_or_refuse(const web::Request& request, web::Response& response) {
  auto data = read_request_data(request);
  if (auto* error = std::get_if<std::string>(&data)) {
    // The reply is complete here, so a caller that gets nothing back only has to return.
    web::reply_error(response, 400, *error);
    return std::nullopt;
  }
  return std::move(std::get<mesh::RequestData>(data));
}

}  // namespace meshlark::browse
