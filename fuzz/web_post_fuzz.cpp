// The JSON bodies of every POST route, sent over loopback HTTP to the real
// routes on the scripted stack (one known peer, sends held by the router).
//
// Input: route selector, content-type selector, then the body. Every answer
// is a reply object ({"ok": ...}) with 200, 400 or 404 (never the generic
// 500), and afterwards the settings, bookmarks and messages files, where they
// exist, still parse.
#include <httplib.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/state.h"
#include "base/json_file.h"
#include "browse/routes.h"
#include "fuzz_check.h"
#include "messaging/messaging_startup.h"
#include "messaging/routes.h"
#include "support/scripted_lxmf_router.h"
#include "support/scripted_reticulum.h"
#include "web/http_server.h"

using namespace meshlark;

namespace {

struct Program {
  std::filesystem::path dir;
  std::ostringstream console;
  std::shared_ptr<mesh::testing::ScriptedReticulum> reticulum;
  std::unique_ptr<messaging::testing::ScriptedMeshProvider> provider;
  std::unique_ptr<app::State> state;
  web::HttpServer server;
  std::unique_ptr<httplib::Client> client;

  Program() {
    std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    reticulum = std::make_shared<mesh::testing::ScriptedReticulum>();
    mesh::testing::ScriptedNode peer;
    peer.destination_hash = mesh::Bytes(16, 0x11);
    peer.app_name = "lxmf";
    peer.aspect = "delivery";
    peer.path = mesh::testing::PathScript::known();
    peer.identity_known = true;
    reticulum->add_node(std::move(peer));
    provider = std::make_unique<messaging::testing::ScriptedMeshProvider>(reticulum);
    state = std::make_unique<app::State>(app::Options{}, base::Paths::under(dir, dir), console);
    state->reticulum.store(reticulum);
    messaging::start_messaging(state->messaging, *provider, reticulum);
    state->rns_ready.set();
    browse::install_routes(server.routes(), state->browse);
    messaging::SendOptions send;
    send.path_polls = 2;
    send.poll_interval = std::chrono::milliseconds(1);
    messaging::install_routes(server.routes(), state->messaging, send);
    FUZZ_CHECK(server.bind(0));
    std::thread([this] { server.serve(); }).detach();
    client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);  // no delayed-ACK wait between header and body
    client->set_read_timeout(10);
  }
};

Program& program() {
  static Program* instance = new Program;  // lives until the fuzzer exits
  return *instance;
}

void check_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  FUZZ_CHECK(base::read_json_file(path).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kRoutes[] = {"/bookmarks/add",      "/bookmarks/remove", "/messages/settings",
                                            "/messages/send",      "/messages/delete",  "/messages/announce",
                                            "/messages/delete_all"};
  static constexpr const char* kTypes[] = {"application/json", "application/vnd.x+json; charset=utf-8", "text/plain",
                                           "application/x-www-form-urlencoded"};
  if (size < 2) return 0;
  Program& p = program();
  const char* route = kRoutes[data[0] % std::size(kRoutes)];
  const char* type = kTypes[data[1] % std::size(kTypes)];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  auto result = p.client->Post(route, body, type);
  FUZZ_CHECK(result);
  FUZZ_CHECK(result->status == 200 || result->status == 400 || result->status == 404);
  const auto reply = nlohmann::json::parse(result->body, nullptr, false);
  FUZZ_CHECK(reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean());
  FUZZ_CHECK(reply["ok"].get<bool>() == (result->status == 200));

  check_file(p.state->paths.settings_file);
  check_file(p.state->paths.bookmarks_file);
  check_file(p.state->paths.messages_file);
  // Keep the stores small so every input starts from a similar state.
  if (p.state->message_store.size() > 200) messaging::messages_delete_all(p.state->messaging);
  std::error_code ec;
  if (std::filesystem::file_size(p.state->paths.bookmarks_file, ec) > 64 * 1024 && !ec) {
    std::filesystem::remove(p.state->paths.bookmarks_file, ec);
  }
  return 0;
}
