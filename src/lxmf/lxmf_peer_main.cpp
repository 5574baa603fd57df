// lxmf-peer: our LXMF router on our stack, attached to the shared instance,
// driven by JSON lines on stdin and reporting JSON lines on stdout (the
// stack's log goes to stderr). The interop tests run it against reference
// LXMF clients and a reference propagation node.
//
//   lxmf-peer --config DIR --storage DIR --name "Display Name" [--identity FILE]
//
// Commands:  {"cmd": "announce"}
//            {"cmd": "send", "id": "m1", "to": HEX, "title_hex": HEX, "content_hex": HEX,
//             "method": "direct" | "opportunistic" | "propagated"}
//            {"cmd": "set_node", "hash": HEX}          {"cmd": "sync"}         {"cmd": "quit"}
// Events:    ready, attached/detached, message, delivered, failed, send_error,
//            announced, announce_error, node_set, node_error, sync
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "lxmf/router.h"
#include "rns/reticulum_stack.h"

namespace lxmf = meshlark::lxmf;
namespace rns = meshlark::rns;
using Json = nlohmann::ordered_json;

namespace {

std::mutex output_mutex;

void emit(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

rns::Bytes from_hex(const std::string& text) {
  rns::Bytes out;
  if (!rns::from_hex(text, out)) throw std::invalid_argument("bad hex: " + text);
  return out;
}

std::string to_text(const rns::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const char* sync_state_name(lxmf::SyncState state) {
  switch (state) {
    case lxmf::SyncState::idle: return "idle";
    case lxmf::SyncState::path_requested: return "path_requested";
    case lxmf::SyncState::link_establishing: return "link_establishing";
    case lxmf::SyncState::link_established: return "link_established";
    case lxmf::SyncState::request_sent: return "request_sent";
    case lxmf::SyncState::receiving: return "receiving";
    case lxmf::SyncState::response_received: return "response_received";
    case lxmf::SyncState::complete: return "complete";
    case lxmf::SyncState::no_path: return "no_path";
    case lxmf::SyncState::link_failed: return "link_failed";
    case lxmf::SyncState::transfer_failed: return "transfer_failed";
    case lxmf::SyncState::no_identity_rcvd: return "no_identity_rcvd";
    case lxmf::SyncState::no_access: return "no_access";
    case lxmf::SyncState::invalid_key: return "invalid_key";
    case lxmf::SyncState::invalid_data: return "invalid_data";
    case lxmf::SyncState::invalid_stamp: return "invalid_stamp";
    case lxmf::SyncState::throttled: return "throttled";
    case lxmf::SyncState::not_found: return "not_found";
    case lxmf::SyncState::node_timeout: return "node_timeout";
    case lxmf::SyncState::failed: return "failed";
  }
  return "?";
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The app's way to a recipient: recall, else a path request and up to 10 s of polling.
rns::IdentityRef resolve(rns::ReticulumStack& stack, const rns::Bytes& hash) {
  if (auto identity = stack.recall(hash)) return identity;
  if (!stack.has_path(hash)) {
    stack.request_path(hash);
    for (int i = 0; i < 100 && !stack.has_path(hash); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return stack.recall(hash);
}

void send(rns::ReticulumStack& stack, lxmf::Router& router, const rns::DestinationRef& source, const Json& command) {
  const std::string id = command.value("id", "");
  try {
    const rns::Bytes to = from_hex(command.at("to").get<std::string>());
    const std::string method_text = command.value("method", "direct");
    lxmf::Method method = method_text == "propagated"      ? lxmf::Method::propagated
                          : method_text == "opportunistic" ? lxmf::Method::opportunistic
                                                           : lxmf::Method::direct;
    rns::IdentityRef identity = resolve(stack, to);
    rns::DestinationRef destination;
    if (identity) {
      destination = std::make_shared<rns::Destination>(identity, rns::Direction::out, rns::DestinationType::single,
                                                       "lxmf", std::vector<std::string>{"delivery"});
    } else if (method != lxmf::Method::propagated) {
      emit(Json{{"event", "send_error"}, {"id", id}, {"error", "identity unknown"}});
      return;
    }
    auto message = std::make_shared<lxmf::OutgoingMessage>(destination, source,
                                                           to_text(from_hex(command.value("content_hex", ""))),
                                                           to_text(from_hex(command.value("title_hex", ""))), method,
                                                           destination ? std::nullopt : std::optional<rns::Bytes>(to));
    message->register_delivery_callback([id](lxmf::OutgoingMessage&) {
      emit(Json{{"event", "delivered"}, {"id", id}, {"t", wall_clock()}});
    });
    message->register_failed_callback([id](lxmf::OutgoingMessage&) {
      emit(Json{{"event", "failed"}, {"id", id}, {"t", wall_clock()}});
    });
    emit(Json{{"event", "sending"}, {"id", id}, {"t", wall_clock()}});
    router.handle_outbound(message);
  } catch (const std::exception& error) {
    emit(Json{{"event", "send_error"}, {"id", id}, {"error", error.what()}});
  }
}

void sync(lxmf::Router& router) {
  try {
    router.request_messages_from_propagation_node();
  } catch (const std::exception& error) {
    emit(Json{{"event", "sync"}, {"state", "error"}, {"error", error.what()}});
    return;
  }
  std::thread([&router] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      lxmf::SyncState state = router.sync_state();
      if (state == lxmf::SyncState::complete || static_cast<int>(state) >= 0xF0) {
        auto [messages, duplicates] = router.last_sync_result();
        emit(Json{
            {"event", "sync"}, {"state", sync_state_name(state)}, {"messages", messages}, {"duplicates", duplicates}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    emit(Json{{"event", "sync"}, {"state", "timeout"}});
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"lxmf-peer: our LXMF router, driven by JSON lines"};
  std::string config_dir, storage, name = "Meshlark", identity_file;
  bool verbose = false;
  app.add_option("--config", config_dir, "Reticulum configuration directory");
  app.add_option("--storage", storage, "router storage directory")->required();
  app.add_option("--name", name, "display name");
  app.add_option("--identity", identity_file, "identity file (created when missing)");
  app.add_flag("--verbose", verbose, "debug log on stderr");
  CLI11_PARSE(app, argc, argv);

  rns::StartOptions options;
  if (!config_dir.empty()) options.config_dir = config_dir;
  options.log_level = verbose ? rns::LogLevel::debug : rns::LogLevel::notice;
  options.log_sink = [](rns::LogLevel level, const std::string& text) {
    std::lock_guard lock(output_mutex);
    std::fprintf(stderr, "%.3f %s %s\n", wall_clock(), rns::level_name(level), text.c_str());
  };
  options.reconnect_max = 1.0;
  options.attach_observer = [](bool attached) { emit(Json{{"event", attached ? "attached" : "detached"}}); };
  auto stack = rns::ReticulumStack::start(options);
  if (verbose) {
    const rns::Logger* announce_log = &stack->logger();
    stack->transport().set_announce_observer([announce_log](const rns::AnnounceEvent& event) {
      announce_log->debug(std::string("Announce ") + rns::outcome_name(event.outcome) + " for " +
                          rns::to_hex(event.destination_hash) + (event.path_response ? " (path response)" : "") +
                          ", app data " + (event.app_data ? rns::to_hex(*event.app_data) : "none"));
    });
  }

  rns::IdentityRef identity;
  if (!identity_file.empty() && std::filesystem::exists(identity_file)) {
    identity = rns::Identity::from_file(identity_file);
  } else {
    identity = rns::Identity::create();
    if (!identity_file.empty()) identity->to_file(identity_file);
  }

  lxmf::StackAccess access;
  access.transport = &stack->transport();
  access.links = &stack->links();
  access.clock = &rns::ReticulumStack::now;
  const rns::Logger* logger = &stack->logger();
  access.log = [logger](const std::string& text) { logger->info("LXMF: " + text); };
  access.owner = stack;
  auto router = lxmf::Router::create(access, storage);
  auto delivery = router->register_delivery_identity(identity, name);
  router->register_delivery_callback([](const lxmf::InboundMessage& message) {
    auto hex = [](const std::string& text) { return rns::to_hex(rns::Bytes(text.begin(), text.end())); };
    emit(Json{{"event", "message"},
              {"source", rns::to_hex(message.source_hash)},
              {"has_source", message.source != nullptr},
              {"title", hex(message.title)},
              {"content", hex(message.content)},
              {"timestamp", message.timestamp ? Json(*message.timestamp) : Json(nullptr)},
              {"hash", rns::to_hex(message.hash)},
              {"validated", message.signature_validated},
              {"t", wall_clock()}});
  });
  emit(Json{{"event", "ready"},
            {"destination", rns::to_hex(delivery->hash())},
            {"identity", rns::to_hex(identity->hash())},
            {"public_key", rns::to_hex(identity->public_key())}});

  std::string line;
  while (std::getline(std::cin, line)) {
    Json command;
    try {
      command = Json::parse(line);
    } catch (const std::exception&) {
      continue;
    }
    const std::string cmd = command.value("cmd", "");
    if (cmd == "quit") break;
    if (cmd == "announce") {
      try {
        router->announce(delivery->hash());
        emit(Json{{"event", "announced"}});
      } catch (const std::exception& error) {
        emit(Json{{"event", "announce_error"}, {"error", error.what()}});
      }
    } else if (cmd == "send") {
      // The app sends from a request thread; so do we, one thread per message.
      std::thread([stack, router, delivery, command] { send(*stack, *router, delivery, command); }).detach();
    } else if (cmd == "set_node") {
      try {
        router->set_outbound_propagation_node(from_hex(command.value("hash", "")));
        emit(Json{{"event", "node_set"}});
      } catch (const std::exception& error) {
        emit(Json{{"event", "node_error"}, {"error", error.what()}});
      }
    } else if (cmd == "sync") {
      sync(*router);
    }
  }
  router.reset();
  std::cout.flush();
  std::_Exit(0);
}
