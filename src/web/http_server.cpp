#include "web/http_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "web/content_security_policy.h"
#include "web/json_body.h"

namespace meshlark::web {
namespace {

// Each connection gets a thread of its own, so a page fetch that blocks its
// request for most of a minute never holds up anyone else.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++live_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      if (--live_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int live_ = 0;
};

const std::string kCrossSiteRefused = "Cross-site request refused";

// For every response as it leaves the server: nosniff on all of them, and
// the document headers (with the policy that allows no inline code) on an
// HTML response that does not carry its own policy.
void add_response_headers(httplib::Response& response) {
  const bool html = response.get_header_value("Content-Type").starts_with("text/html");
  if (html && !response.has_header("Content-Security-Policy")) {
    for (const auto& [name, value] : document_headers(content_security_policy_without_inline_code())) {
      response.set_header(name, value);
    }
  }
  if (!response.has_header("X-Content-Type-Options")) response.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

// Reaches the listening socket so the backlog can be raised past the
// library's fixed 5.
class HttpServer::Server : public httplib::Server {
 public:
  bool raise_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

HttpServer::HttpServer() : server_(std::make_unique<Server>()), routes_(std::make_unique<RouteTable>(*server_)) {
  auto& server = *server_;
  server.new_task_queue = [] { return new ThreadPerConnection; };
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxRequestBody);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(30);
  server.set_write_timeout(30);
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!host_allowed(request.get_header_value("Host"))) {
      response.status = 403;
      response.set_content("Forbidden: this server answers only requests addressed to itself.",
                           "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method == "POST" && !post_origin_allowed(request)) {
      response.status = 403;
      response.set_content(reply_text(false, &kCrossSiteRefused), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Before any route runs: a page view opens a link to the node it names,
    // which another site must not be able to make happen.
    if (!fetch_site_allowed(request)) {
      response.status = 403;
      response.set_content("Forbidden: requests from other sites reach only the home page.",
                           "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every response, whatever made it (a route, a refusal above, a 404).
  server.set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& response) { add_response_headers(response); });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
    response.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() = default;

bool HttpServer::bind(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  return server_->raise_backlog();
}

void HttpServer::serve() {
  {
    std::lock_guard lock(run_mutex_);
    if (stop_requested_) return;
    serving_ = true;
  }
  server_->listen_after_bind();
  served_.store(true);
}

void HttpServer::stop() {
  {
    std::lock_guard lock(run_mutex_);
    stop_requested_ = true;
    if (!serving_) return;
  }
  // The library only stops a server that is already listening; a stop that
  // races the start of serve() waits for it to begin.
  while (!server_->is_running() && !served_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}

bool HttpServer::host_allowed(const std::string& host) const {
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port;
}

bool HttpServer::post_origin_allowed(const httplib::Request& request) const {
  if (request.has_header("Origin") && request.get_header_value("Origin") == "null") {
    // An opaque origin: a form posted from a page that sends no referrer
    // (ours send none) or from a sandboxed frame anywhere. Only the browser's
    // own word that it came from this origin lets it through.
    return request.get_header_value("Sec-Fetch-Site") == "same-origin";
  }
  if (request.has_header("Origin")) {
    const std::string origin = request.get_header_value("Origin");
    const std::string port = ":" + std::to_string(port_);
    return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port ||
           origin == "http://[::1]" + port;
  }
  if (request.has_header("Sec-Fetch-Site")) {
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    return site == "same-origin" || site == "none";
  }
  return true;  // not a browser request (curl, scripts on this machine)
}

bool HttpServer::fetch_site_allowed(const httplib::Request& request) {
  if (!request.has_header("Sec-Fetch-Site")) return true;
  const std::string site = request.get_header_value("Sec-Fetch-Site");
  if (site != "cross-site" && site != "same-site") return true;
  return request.path == "/";
}

}  // namespace meshlark::web
