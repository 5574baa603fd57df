// Shared by the browsing route tests: a process state in a private
// directory, served over HTTP on a free port with the shell's, page and file
// routes, over a scripted stack.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state.h"
#include "base/hex.h"
#include "browse/file_routes.h"
#include "browse/page_routes.h"
#include "browse/routes.h"
#include "support/scripted_reticulum.h"
#include "web/http_server.h"

namespace meshlark::browse {

using web::HttpServer;
using web::Params;

using mesh::Bytes;
using mesh::testing::LinkScript;
using mesh::testing::PathScript;
using mesh::testing::ScriptedNode;
using mesh::testing::ScriptedReticulum;
using std::chrono::milliseconds;

inline constexpr const char* kHash = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kUpperHash = "0123456789ABCDEF0123456789ABCDEF";

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The rendered fragment inside the page view.
inline std::string page_body(const std::string& document) {
  const std::string open = "<div class=\"page-body\">";
  auto start = document.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  return document.substr(start, document.find("</div>", start) - start);
}

inline std::string address_bar(const std::string& document) {
  std::smatch match;
  static const std::regex value(R"re(id="addr-input"[^>]*value="([^"]*)")re");
  return std::regex_search(document, match, value) ? match[1].str() : "<no address bar>";
}

inline std::string document_title(const std::string& document) {
  std::smatch match;
  static const std::regex title(R"(<title>([^<]*)</title>)");
  return std::regex_search(document, match, title) ? match[1].str() : "<no title>";
}

// A process state in a private directory, served over HTTP on a free port
// with the shell's routes and the page routes, over a scripted stack.
class PageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    state_ = std::make_unique<app::State>(app::Options{}, base::Paths::under(dir_, dir_), console_);
    stack_ = std::make_shared<ScriptedReticulum>();
    timing_.sleep = [](milliseconds) {};
    timing_.link_wait = milliseconds(10'000);
    install_shell_routes(server_.routes(), state_->browse);
    install_page_routes(server_.routes(), state_->browse, timing_);
    install_file_routes(server_.routes(), state_->browse, timing_);
    ASSERT_TRUE(server_.bind(0));
    thread_ = std::thread([this] { server_.serve(); });
  }

  void TearDown() override {
    server_.stop();
    thread_.join();
    stack_.reset();
    state_.reset();  // the last owner of the stack: joins its threads
    std::filesystem::remove_all(dir_);
  }

  void make_ready() {
    state_->reticulum.store(stack_);
    state_->rns_ready.set();
  }

  void serve_page(std::string text, std::string_view hex = kHash) {
    ScriptedNode node;
    node.destination_hash = *base::hex_decode(hex);
    node.link = LinkScript::answering_bytes(std::move(text));
    stack_->add_node(node);
  }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(20);
    client.set_url_encode(false);  // send each URL exactly as written here
    return client.Get(path.c_str());
  }

  // The request paths the stack has carried so far.
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    for (const auto& request : stack_->requests()) paths.push_back(request.path);
    return paths;
  }

  std::filesystem::path dir_;
  std::ostringstream console_;
  std::unique_ptr<app::State> state_;
  std::shared_ptr<ScriptedReticulum> stack_;
  FetchTiming timing_;
  HttpServer server_;
  std::thread thread_;
};

}  // namespace meshlark::browse
