#include "web/http_server.h"
#include "web/json_body.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace meshlark::web {
namespace {

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/", [](const Request&, Response& response) { response.set_content("home", "text/plain"); });
    server_.routes().Post("/change", [this](const Request&, Response& response) {
      changes_.fetch_add(1);
      reply_ok(response);
    });
    // Stands for a route that reaches the mesh.
    server_.routes().Get(R"(/page/(.+))", [this](const Request&, Response& response) {
      page_views_.fetch_add(1);
      response.set_content("page", "text/plain");
    });
    ASSERT_TRUE(server_.bind(0));
    thread_ = std::thread([this] { server_.serve(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  httplib::Client client() {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client;
  }
  std::string own_host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  HttpServer server_;
  std::thread thread_;
  std::atomic<int> changes_{0};
  std::atomic<int> page_views_{0};
};

TEST_F(HttpServerTest, AnswersOnlyRequestsAddressedToItself) {
  const std::string port = std::to_string(server_.port());
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"localhost", 403},
      {"127.0.0.1:1" + port, 403},
      {"localhost.evil.example:" + port, 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto result = client().Get("/", {{"Host", c.host}});
    ASSERT_TRUE(result) << c.host;
    EXPECT_EQ(result->status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(result->body.empty());
    }
  }
}

TEST_F(HttpServerTest, PostsFromOtherOriginsChangeNothing) {
  const std::string port = std::to_string(server_.port());
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      // A form posted from our own page, which sends no referrer: the browser
      // names no origin, and its Sec-Fetch-Site says where the form was.
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "none"}}, 403},
      {{{"Origin", "http://localhost:" + port + ".evil.example"}}, 403},
      {{{"Origin", "https://localhost:" + port}}, 403},
      {{{"Origin", "http://localhost:1"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  int expected_changes = 0;
  for (const auto& c : cases) {
    httplib::Headers headers = c.headers;
    headers.emplace("Host", own_host());
    auto result = client().Post("/change", headers, "{}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200) {
      ++expected_changes;
    } else {
      EXPECT_EQ(result->body, R"({"ok":false,"error":"Cross-site request refused"})");
    }
  }
  EXPECT_EQ(changes_.load(), expected_changes);
}

// An image, frame or script on another site's page pointing here: the
// browser marks it cross-site (or same-site, from another port or a sibling
// host name), and nothing but the home page answers it.
TEST_F(HttpServerTest, RequestsFromOtherSitesReachOnlyTheHomePage) {
  const struct {
    const char* path;
    const char* fetch_site;  // nullptr: no header, as curl or an older browser sends
    int status;
  } cases[] = {
      {"/page/abcd/index.mu", "cross-site", 403},
      {"/page/abcd/index.mu", "same-site", 403},
      {"/page/abcd/index.mu", "same-origin", 200},
      {"/page/abcd/index.mu", "none", 200},  // typed into the address bar, or a bookmark
      {"/page/abcd/index.mu", nullptr, 200},
      {"/", "cross-site", 200},  // a link to Meshlark from another site lands on the home page
      {"/", "same-site", 200},
      {"/?from=elsewhere", "cross-site", 200},
      {"/nowhere", "cross-site", 403},  // refused before routing: no 404 to tell routes apart
      {"/nowhere", "same-origin", 404},
  };
  int expected_views = 0;
  for (const auto& c : cases) {
    httplib::Headers headers{{"Host", own_host()}};
    if (c.fetch_site != nullptr) headers.emplace("Sec-Fetch-Site", c.fetch_site);
    auto result = client().Get(c.path, headers);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path << " " << (c.fetch_site ? c.fetch_site : "(none)");
    if (c.status == 403) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status == 200 && std::string_view(c.path).starts_with("/page/")) ++expected_views;
  }
  EXPECT_EQ(page_views_.load(), expected_views);
}

TEST_F(HttpServerTest, BodiesOverOneMebibyteAreRefused) {
  auto ok = client().Post("/change", std::string(kMaxRequestBody, 'x'), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto too_big = client().Post("/change", std::string(kMaxRequestBody + 1, 'x'), "application/json");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_EQ(changes_.load(), 1);
}

TEST_F(HttpServerTest, ReplyObjects) {
  Response response;
  reply_error(response, 400, "Recipient address is required");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"ok":false,"error":"Recipient address is required"})");
  reply_ok(response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
}

// Requests blocked in a slow handler (a page fetch waits up to ~50 s) must not
// hold up other routes: every connection has a thread of its own.
TEST(HttpServerConcurrency, TwoHundredBlockedRequestsDoNotStarveAnotherRoute) {
  HttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  int blocked = 0;
  bool release = false;
  server.routes().Get("/slow", [&](const Request&, Response& response) {
    std::unique_lock lock(mutex);
    ++blocked;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    response.set_content("slow", "text/plain");
  });
  server.routes().Get("/fast", [](const Request&, Response& response) { response.set_content("fast", "text/plain"); });
  ASSERT_TRUE(server.bind(0));
  std::thread serving([&] { server.serve(); });

  constexpr int kSlow = 200;
  std::atomic<int> slow_ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kSlow; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(60);
      auto result = client.Get("/slow");
      if (result && result->status == 200) slow_ok.fetch_add(1);
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return blocked == kSlow; }))
        << "only " << blocked << " slow requests were being served at once";
  }
  // With every slow request holding its thread, another route still answers.
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(10);
  auto fast = client.Get("/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");

  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(slow_ok.load(), kSlow);
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace meshlark::web
