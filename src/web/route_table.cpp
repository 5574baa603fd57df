#include "web/route_table.h"

#include <httplib.h>

namespace meshlark::web {
namespace {

Request request_of(const httplib::Request& in) {
  Request request;
  request.method = in.method;
  request.path = in.path;
  request.matches.reserve(in.matches.size());
  for (const auto& match : in.matches) request.matches.push_back(match.str());
  request.params.insert(in.params.begin(), in.params.end());
  request.headers.insert(in.headers.begin(), in.headers.end());
  request.body = in.body;
  return request;
}

void answer(Response&& response, httplib::Response& out) {
  out.status = response.status;
  out.body = std::move(response.body);
  for (auto& [name, value] : response.headers) {
    out.headers.erase(name);
    out.set_header(name, std::move(value));
  }
}

}  // namespace

void RouteTable::add(Route route) {
  auto adapter = [handler = route.handler](const httplib::Request& in, httplib::Response& out) {
    Response response;
    handler(request_of(in), response);
    answer(std::move(response), out);
  };
  if (route.method == Method::get) {
    server_.Get(route.pattern, std::move(adapter));
  } else {
    server_.Post(route.pattern, std::move(adapter));
  }
  routes_.push_back(std::move(route));
}

}  // namespace meshlark::web
