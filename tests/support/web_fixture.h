// Shared by the web tests: a private directory, a process state living in it,
// the local time zone pinned, and an HttpServer with routes on a free port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/state.h"
#include "support/temp_dir_fixture.h"
#include "web/http_server.h"

namespace meshlark::web::testing {

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory per test, removed afterwards.
using TempDirTest = base::TempDirFixture;

// A State whose home and program directory are the test's directory, served
// over HTTP with the routes that `install` registers.
class ServerTest : public TempDirTest {
 protected:
  template <class Install>
  void start(Install install) {
    state_ = std::make_unique<app::State>(app::Options{}, base::Paths::under(dir(), dir()), console_);
    install(server_, *state_);
    ASSERT_TRUE(server_.bind(0));
    thread_ = std::thread([this] { server_.serve(); });
    // One answered request: the accept loop is running before any test starts.
    ASSERT_TRUE(client().Get("/__not-a-route__"));
  }
  void TearDown() override {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
    TempDirTest::TearDown();
  }
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    return client;
  }
  httplib::Result get(const std::string& path) const { return client().Get(path.c_str()); }
  httplib::Result post_json(const std::string& path, const std::string& body,
                            const std::string& type = "application/json") const {
    return client().Post(path.c_str(), body, type.c_str());
  }
  app::State& state() { return *state_; }
  std::filesystem::path bookmarks_file() const { return dir() / "bookmarks.json"; }

  std::ostringstream console_;
  std::unique_ptr<app::State> state_;
  HttpServer server_;
  std::thread thread_;
  ScopedTimeZone utc_{"UTC"};
};

}  // namespace meshlark::web::testing
