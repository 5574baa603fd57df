// The data a page link or partial sends with its request: the values of the
// page's fields ("field_<name>") and the link's variables ("var_<name>"), as
// the browser collects them and posts them to us.
//
// The browser sends them as a form with one entry, "data", holding a JSON
// object of text values; they travel in the body only, never in the address.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "mesh/reticulum.h"
#include "web/exchange.h"

namespace meshlark::browse {

// The largest number of entries one submission may carry.
inline constexpr std::size_t kMaxRequestEntries = 256;

// Reads the "data" entry of a form-encoded POST body. Returns the request
// data in the order sent, or a sentence saying what is wrong with it (no
// such entry, not a JSON object, a key that is not "field_..." or
// "var_...", a value that is not text, too many entries).
std::variant<mesh::RequestData, std::string> read_request_data(const web::Request& request);

// The same for a route: the request data, or nothing once `response` has been
// answered 400 with what is wrong.
std::optional<mesh::RequestData> request_data_or_refuse(const web::Request& request, web::Response& response);

}  // namespace meshlark::browse
