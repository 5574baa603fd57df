// Meshlark on the scripted stack and LXMF router: the real program (start-up,
// HTTP server, views, messaging) with a mesh that plays a scenario, so browser
// tests can drive every view without a network.
//
//   MESHLARK_STANDIN_SCENARIO=scenario.json   nodes, pages, peers, outcomes
//   MESHLARK_STANDIN_CONTROL_PORT=N           a control server on 127.0.0.1:N
//   meshlark-standin [meshlark options]
//
// Scenario:
//   {"nodes": [{"hash": "<hex>", "name": "Node", "path": "known" | "never" | <poll>,
//               "identity_known": true, "announce": true,
//               "link": "answer" | "silent" | "fail" | "close",
//               "pages": {"/page/index.mu": "micron text", ...},
//               "default_page": "text for any other path" (absent: no response value)}],
//    "peers": [{"hash": "<hex>", "name": "Peer"}],
//    "outbound": {"outcome": "hold" | "delivered" | "failed", "before_return": false}}
//
// Control (JSON bodies):
//   POST /announce {"aspect", "hash", "app_data" | "app_data_hex"}  an announce heard
//   POST /inbound {"source_hash", "title", "content", "timestamp"?, "hash"?, "verified"?}  (verified: true by default)
//   POST /outbound/script {"outcome", "before_return"}
//   POST /outbound/report {"index", "outcome": "delivered" | "failed"}
//   GET  /outbound   messages handed to the router
//   GET  /router     announces made, propagation node, display name
//   GET  /mesh       what the app asked of the stack: links opened, page requests
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/startup.h"
#include "base/hex.h"
#include "base/paths.h"
#include "support/scripted_lxmf_router.h"
#include "support/scripted_reticulum.h"

namespace {

using meshlark::mesh::Bytes;
using meshlark::mesh::ResponseValue;
using nlohmann::json;
namespace testing = meshlark::mesh::testing;
using meshlark::messaging::testing::ScriptedLXMRouter;
using meshlark::messaging::testing::ScriptedMeshProvider;

// The member `key` of `object`, or an empty value of the same kind.
json member(const json& object, const char* key, json fallback) {
  auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes hash_of(const json& value) {
  auto decoded = meshlark::base::hex_decode(value.get<std::string>());
  if (!decoded) throw std::invalid_argument("not a hex hash: " + value.get<std::string>());
  return *decoded;
}

testing::LinkScript link_script(const std::string& kind) {
  using namespace testing::step;
  if (kind == "silent") return testing::LinkScript{};
  if (kind == "fail") return testing::LinkScript{{establish(), await_request(), fail()}, false};
  if (kind == "close") return testing::LinkScript{{establish(), close()}, false};
  // A node answers every request over a link that stays open (a kept link
  // carries a page's partials and images).
  return testing::LinkScript{{establish(), await_request(), respond_nothing()}, false, true};
}

ScriptedLXMRouter::Outcome outcome_of(const std::string& text) {
  if (text == "delivered") return ScriptedLXMRouter::Outcome::delivered;
  if (text == "failed") return ScriptedLXMRouter::Outcome::failed;
  return ScriptedLXMRouter::Outcome::hold;
}

void load_scenario(const json& scenario, testing::ScriptedReticulum& stack) {
  const json nodes = member(scenario, "nodes", json::array());
  for (const auto& node_spec : nodes) {
    testing::ScriptedNode node;
    node.destination_hash = hash_of(node_spec.at("hash"));
    const json path = node_spec.value("path", json("known"));
    if (path.is_number_integer()) {
      node.path = testing::PathScript::found_at(path.get<int>());
    } else if (path == "never") {
      node.path = testing::PathScript::never();
    }
    node.identity_known = node_spec.value("identity_known", true);
    node.link = link_script(node_spec.value("link", std::string("answer")));
    if (node_spec.contains("default_page")) {
      node.link.steps.back() = testing::step::respond_bytes(node_spec["default_page"].get<std::string>());
    }
    const json pages = member(node_spec, "pages", json::object());
    for (const auto& [path_text, page] : pages.items()) {
      node.pages[path_text] = ResponseValue{ResponseValue::Kind::bytes, page.get<std::string>()};
    }
    if (node_spec.contains("name")) node.app_data = bytes_of(node_spec["name"].get<std::string>());
    stack.add_node(node);
  }
}

// Each aspect's announces are heard once the program listens for that aspect;
// a fixed delay lost them whenever start-up ran slow (sanitizers, a loaded machine).
void play_announces(const json& scenario, testing::ScriptedReticulum& stack) {
  const json nodes = member(scenario, "nodes", json::array());
  const bool any_node_announce =
      std::any_of(nodes.begin(), nodes.end(), [](const json& node) { return node.value("announce", false); });
  if (any_node_announce && !stack.wait_announce_handler("nomadnetwork.node")) {
    std::cerr << "stand-in: no nomadnetwork.node listener registered; scenario announces dropped\n";
  }
  for (const auto& node_spec : nodes) {
    if (!node_spec.value("announce", false)) continue;
    stack.announce("nomadnetwork.node", hash_of(node_spec.at("hash")),
                   bytes_of(node_spec.value("name", std::string())));
  }
  const json peers = member(scenario, "peers", json::array());
  if (!peers.empty() && !stack.wait_announce_handler("lxmf.delivery")) {
    std::cerr << "stand-in: no lxmf.delivery listener registered; scenario announces dropped\n";
  }
  for (const auto& peer : peers) {
    stack.announce("lxmf.delivery", hash_of(peer.at("hash")), bytes_of(peer.value("name", std::string())));
  }
}

void serve_control(int port, testing::ScriptedReticulum& stack, ScriptedMeshProvider& provider) {
  auto server = std::make_shared<httplib::Server>();
  auto router = [&provider]() -> std::shared_ptr<ScriptedLXMRouter> {
    auto made = provider.router();
    if (!made) throw std::runtime_error("the router has not been created yet");
    return made;
  };
  auto reply = [](httplib::Response& response, const json& body) {
    response.set_content(body.dump(), "application/json");
  };
  server->Post("/announce", [&stack, reply](const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body);
    std::optional<Bytes> app_data;
    if (body.contains("app_data") && !body["app_data"].is_null()) app_data = bytes_of(body["app_data"]);
    if (body.contains("app_data_hex")) app_data = hash_of(body["app_data_hex"]);  // binary app data, as hex
    stack.announce(body.at("aspect"), hash_of(body.at("hash")), app_data);
    stack.wait_announces_delivered();
    reply(response, {{"ok", true}});
  });
  server->Post("/inbound", [router, reply](const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body);
    meshlark::mesh::InboundMessage message;
    message.source_hash = hash_of(body.at("source_hash"));
    message.title = body.value("title", std::string());
    message.content = body.value("content", std::string());
    if (body.contains("timestamp")) message.timestamp = body["timestamp"].get<double>();
    if (body.contains("hash")) message.hash = hash_of(body["hash"]);
    message.signature_validated = body.value("verified", true);
    reply(response, {{"ok", router()->deliver_inbound(message)}});
  });
  server->Post("/outbound/script", [router, reply](const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body);
    router()->script_outbound({outcome_of(body.value("outcome", std::string("hold"))),
                               body.value("before_return", false), body.value("throw", std::string())});
    reply(response, {{"ok", true}});
  });
  server->Post("/outbound/report", [router, reply](const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body);
    auto index = body.at("index").get<std::size_t>();
    if (body.at("outcome") == "failed") {
      router()->report_failed(index);
    } else {
      router()->report_delivered(index);
    }
    reply(response, {{"ok", true}});
  });
  server->Get("/outbound", [router, reply](const httplib::Request&, httplib::Response& response) {
    json list = json::array();
    for (const auto& message : router()->outbound()) {
      list.push_back({{"to", meshlark::base::hexrep(message->destination_hash())},
                      {"title", message->title()},
                      {"content", message->content()},
                      {"method", static_cast<int>(message->desired_method())}});
    }
    reply(response, list);
  });
  server->Get("/mesh", [&stack, reply](const httplib::Request&, httplib::Response& response) {
    json requests = json::array();
    for (const auto& request : stack.requests()) requests.push_back(request.path);
    reply(response, {{"links_opened", stack.links_opened()}, {"requests", requests}});
  });
  server->Get("/router", [router, reply](const httplib::Request&, httplib::Response& response) {
    auto made = router();
    auto node = made->propagation_node();
    reply(response, {{"announces", made->announces().size()},
                     {"display_name", made->display_name()},
                     {"propagation_node", node ? json(meshlark::base::hexrep(*node)) : json(nullptr)}});
  });
  server->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string reason = "error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    response.status = 500;
    response.set_content(json({{"ok", false}, {"error", reason}}).dump(), "application/json");
  });
  std::thread([server, port] { server->listen("127.0.0.1", port); }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  json scenario = json::object();
  if (const char* path = std::getenv("MESHLARK_STANDIN_SCENARIO")) {
    std::ifstream in(path);
    scenario = json::parse(in);
  }
  // Lives until the process ends: the program never shuts down one by one.
  auto* stack = new testing::ScriptedReticulum(1);
  load_scenario(scenario, *stack);
  auto* provider =
      new ScriptedMeshProvider(std::shared_ptr<meshlark::mesh::Reticulum>(stack, [](meshlark::mesh::Reticulum*) {}));
  json outbound = scenario.value("outbound", json::object());
  provider->on_create = [outbound](ScriptedLXMRouter& router) {
    router.script_outbound({outcome_of(outbound.value("outcome", std::string("hold"))),
                            outbound.value("before_return", false), std::string()});
  };
  if (const char* port = std::getenv("MESHLARK_STANDIN_CONTROL_PORT"))
    serve_control(std::atoi(port), *stack, *provider);
  std::thread([scenario, stack] { play_announces(scenario, *stack); }).detach();
  meshlark::app::Environment environment{meshlark::base::home_directory(), meshlark::base::program_directory(),
                                         std::cout};
  return meshlark::app::run(argc, argv, *provider, environment);
}
