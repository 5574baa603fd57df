// The local web server: 127.0.0.1 only, one thread per connection, and no way
// in for other web sites (Host allow-list against DNS rebinding, Origin check
// on POST against cross-site requests, no route but the home page for requests
// a browser marks as coming from another site, a cap on request bodies).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "web/exchange.h"
#include "web/route_table.h"

namespace httplib {
struct Request;
}

namespace meshlark::web {

inline constexpr std::size_t kMaxRequestBody = 1 << 20;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Where every feature registers its routes, before listening.
  RouteTable& routes() { return *routes_; }

  // Binds 127.0.0.1:`port` (0 for any free port) with a full listen backlog.
  // Returns false when the port cannot be bound.
  bool bind(int port);
  int port() const { return port_; }
  // Serves until stop(); call on a thread of its own.
  void serve();
  void stop();

  // Whether a request with these headers may be served at all (Host),
  // whether a POST may be (Origin / Sec-Fetch-Site), and whether any request
  // may reach its route: one a browser marks as sent by another site
  // (Sec-Fetch-Site "cross-site" or "same-site": an image, a frame, a script
  // or a link on someone else's page) reaches only "/", where a top-level
  // navigation from elsewhere lands; requests without the header (older
  // browsers, tools on this machine) all pass. Exposed for tests.
  bool host_allowed(const std::string& host) const;
  bool post_origin_allowed(const httplib::Request& request) const;
  static bool fetch_site_allowed(const httplib::Request& request);

 private:
  class Server;
  std::unique_ptr<Server> server_;
  std::unique_ptr<RouteTable> routes_;
  int port_ = 0;
  std::mutex run_mutex_;
  bool stop_requested_ = false;  // guarded by run_mutex_
  bool serving_ = false;         // guarded by run_mutex_
  std::atomic<bool> served_{false};
};

}  // namespace meshlark::web
