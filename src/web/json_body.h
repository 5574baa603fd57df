// Reading the JSON bodies of POST requests.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/exchange.h"

namespace meshlark::web {

// The request body as a JSON object. A body that is missing, not declared as
// JSON (Content-Type application/json, or application/<something>+json, any
// parameters allowed), not valid JSON or not an object reads as {}.
nlohmann::ordered_json read_json_body(const Request& request);

// The text under `key`, trimmed of Unicode white space at both ends; empty
// when the key is missing or its value is not text.
std::string trimmed_text(const nlohmann::ordered_json& body, const char* key);

// The reply object {"ok": true} or {"ok": false, "error": *error} as text.
std::string reply_text(bool ok, const std::string* error);
// Replies with the reply object {"ok": false, "error": text}.
void reply_error(Response& response, int status, const std::string& text);
// Replies 200 with {"ok": true}.
void reply_ok(Response& response);

// The truth value of a JSON value: false, null, zero and empty text, arrays
// and objects are false; everything else is true.
bool truthy(const nlohmann::ordered_json& value);

// The text under `key` as the messaging forms send it: missing, null or any
// false value reads as empty text; text as itself, untrimmed; anything else
// (a number, a list) as nothing, which the caller refuses.
std::optional<std::string> text_field(const nlohmann::ordered_json& body, const char* key);

// The first value of `key` in a body sent as an HTML form
// (application/x-www-form-urlencoded), decoded; nothing when the body is not
// declared as a form or has no such entry. The query string is not read.
std::optional<std::string> form_field(const Request& request, const std::string& key);

}  // namespace meshlark::web
