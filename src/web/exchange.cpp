#include "web/exchange.h"

#include <algorithm>
#include <cctype>

namespace meshlark::web {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::string Request::get_param_value(const std::string& key) const {
  auto found = params.find(key);
  return found != params.end() ? found->second : std::string();
}

std::string Request::get_header_value(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  set_header("Content-Type", std::string(content_type));
}

void Response::set_header(std::string_view name, std::string value) {
  for (auto& header : headers) {
    if (same_name(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace meshlark::web
