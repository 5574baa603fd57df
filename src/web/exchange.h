// A request as a route sees it and the response it fills in: the web
// library's own types stay inside web/, so the features never see them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace meshlark::web {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string path;    // without the query
  // matches[0] is the whole path, then one entry per group of the route's pattern.
  std::vector<std::string> matches;
  std::multimap<std::string, std::string> params;   // query parameters, decoded
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  bool has_param(const std::string& key) const { return params.find(key) != params.end(); }
  // The first value of `key`, or empty text.
  std::string get_param_value(const std::string& key) const;
  // The first header of that name (compared without case), or empty text.
  std::string get_header_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  // Sent in this order; set_header replaces one of the same name.
  std::vector<std::pair<std::string, std::string>> headers;

  void set_content(std::string content, std::string_view content_type);
  void set_header(std::string_view name, std::string value);
};

}  // namespace meshlark::web
