// The routes of the web app: one table of (method, path pattern, handler)
// that every feature registers into before the server listens. A pattern is
// a regular expression matched against the whole path; its groups reach the
// handler as Request::matches. Handlers run on the connection's thread, after
// the server's own checks (see http_server.h) have let the request through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "web/exchange.h"

namespace httplib {
class Server;
}

namespace meshlark::web {

enum class Method { get, post };

using Handler = std::function<void(const Request&, Response&)>;

struct Route {
  Method method;
  std::string pattern;
  Handler handler;
};

class RouteTable {
 public:
  explicit RouteTable(httplib::Server& server) : server_(server) {}
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  void add(Route route);
  void add(Method method, std::string pattern, Handler handler) {
    add(Route{method, std::move(pattern), std::move(handler)});
  }
  void Get(std::string pattern, Handler handler) { add(Method::get, std::move(pattern), std::move(handler)); }
  void Post(std::string pattern, Handler handler) { add(Method::post, std::move(pattern), std::move(handler)); }

  // Every route added so far, in order.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  httplib::Server& server_;
  std::vector<Route> routes_;
};

}  // namespace meshlark::web
