// rns-probe: looks at the mesh through our own Reticulum stack, attached to
// the shared instance. Every result is one JSON object per line on stdout;
// the stack's log goes to stderr.
//
//   rns-probe listen --aspect nomadnetwork.node --seconds 30
//   rns-probe path --destination <hex> --timeout 15
//   rns-probe announce --identity FILE --aspect lxmf.delivery --app-data "name"
//   rns-probe identity new FILE | identity show FILE
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "rns/destination.h"
#include "rns/reticulum_stack.h"

namespace rns = meshlark::rns;
using Json = nlohmann::ordered_json;

namespace {

// Held for one whole line, so an event emitted by a stack callback cannot mix with one that main
// is printing.
std::mutex output_mutex;
// The signal handlers only set this flag and nothing clears it, so after one signal each later
// run_for returns false straight away. An atomic makes it visible to whichever thread polls it.
std::atomic<bool> interrupted{false};

void emit(const Json& line) {
  std::lock_guard lock(output_mutex);
  // std::endl flushes, so a program reading through a pipe sees each event as it happens.
  std::cout << line.dump() << std::endl;
}

// Raw bytes go out as hex because dump() throws on strings that are not valid UTF-8. Null marks
// absent data, as distinct from data that is present but empty.
Json hex_or_null(const std::optional<rns::Bytes>& bytes) { return bytes ? Json(rns::to_hex(*bytes)) : Json(nullptr); }

// Prints the announces the stack delivers for one aspect. It repeats its own filter in the output,
// so lines from several handlers can be told apart.
class PrintingHandler : public rns::AnnounceHandler {
 public:
  explicit PrintingHandler(std::string aspect) : aspect_(std::move(aspect)) {}
  std::string aspect_filter() const override { return aspect_; }
  void received_announce(const rns::Bytes& destination, rns::IdentityRef identity,
                         const std::optional<rns::Bytes>& app_data) override {
    emit(Json{{"event", "announce"},
              {"aspect", aspect_},
              {"destination", rns::to_hex(destination)},
              {"identity", identity ? rns::to_hex(identity->hash()) : ""},
              {"public_key", identity ? rns::to_hex(identity->public_key()) : ""},
              {"app_data", hex_or_null(app_data)}});
  }

 private:
  std::string aspect_;
};

// Options shared by the commands that start a stack. main binds them to the command line, so the
// initial values here are the defaults when an option is not given.
struct Common {
  std::string config_dir;
  bool verbose = false;
  double reconnect_max = 8.0;
};

// Starts the stack with observers that print attach changes and announces. They are set for
// listen, path and announce alike, so a reader of any of these must expect such extra lines among
// the results.
std::shared_ptr<rns::ReticulumStack> start_stack(const Common& common) {
  rns::StartOptions options;
  // An empty string means the option was not given; the field then stays untouched and the stack
  // uses its own search.
  if (!common.config_dir.empty()) options.config_dir = common.config_dir;
  options.log_level = common.verbose ? rns::LogLevel::debug : rns::LogLevel::notice;
  // Keeps the shortest wait from exceeding the longest: a maximum of 8 gives a range of 1 to 8
  // seconds, a maximum of 0.5 gives 0.5 for both.
  options.reconnect_min = std::min(1.0, common.reconnect_max);
  options.reconnect_max = common.reconnect_max;
  options.attach_observer = [](bool attached) { emit(Json{{"event", attached ? "attached" : "detached"}}); };
  auto stack = rns::ReticulumStack::start(options);
  stack->transport().set_announce_observer([](const rns::AnnounceEvent& event) {
    if (event.outcome == rns::AnnounceEvent::Outcome::duplicate) return;
    Json line{{"event", "announce_" + std::string(rns::outcome_name(event.outcome))},
              {"destination", rns::to_hex(event.destination_hash)},
              {"hops", event.hops},
              {"path_response", event.path_response}};
    // A rejected announce carries a reason in place of identity, app data and ratchet. A key
    // conflict takes precedence over the status text.
    if (event.outcome == rns::AnnounceEvent::Outcome::rejected) {
      line["reason"] = event.key_conflict ? "key conflict" : rns::describe(event.status);
    } else {
      line["identity"] = event.identity ? rns::to_hex(event.identity->hash()) : "";
      line["app_data"] = hex_or_null(event.app_data);
      line["ratchet"] = hex_or_null(event.ratchet);
    }
    emit(line);
  });
  return stack;
}

// Sleeps in short steps until `done` or the time is up; false when interrupted or timed out.
bool run_for(double seconds, const std::function<bool()>& done = {}) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!interrupted && std::chrono::steady_clock::now() < until) {
    if (done && done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check catches a condition that came true during the final sleep; it is also the only
  // check when seconds is zero or negative. An interrupt gives false here without asking `done`.
  return !interrupted && (!done || done());
}

// The size check refuses valid hex of the wrong length: 32 digits make the 16 bytes needed, while
// 30 digits decode to 15 and fail.
bool parse_destination(const std::string& text, rns::Bytes& out) {
  return rns::from_hex(text, out) && out.size() == rns::TRUNCATED_HASH_SIZE;
}

}  // namespace

// Exit codes: 0 for success, 1 for a timeout, a failed announce or an exception, 2 for a malformed
// destination or aspect. Errors in the command line itself leave through CLI11_PARSE with that
// library's code.
int main(int argc, char** argv) {
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  CLI::App app{"Look at a Reticulum mesh through Meshlark's own stack"};
  // Exactly one subcommand must be given, so a single branch below runs.
  app.require_subcommand(1);
  Common common;
  app.add_option("--config", common.config_dir, "Reticulum config directory (default: the usual search)");
  app.add_flag("--verbose", common.verbose, "Log the stack's debug lines to stderr");
  app.add_option("--reconnect-max", common.reconnect_max, "Longest wait between attach attempts, seconds");

  auto* listen = app.add_subcommand("listen", "Print the announces heard for some aspects");
  std::vector<std::string> aspects;
  double seconds = 10;
  listen->add_option("--aspect", aspects, "Aspect filter app.aspect (repeatable; none: all)");
  listen->add_option("--seconds", seconds, "How long to listen");

  auto* path = app.add_subcommand("path", "Request a path and report when it arrives");
  std::string destination_text;
  double timeout = 15;
  path->add_option("--destination", destination_text, "Destination hash (32 hex digits)")->required();
  path->add_option("--timeout", timeout, "Seconds to wait");

  auto* announce = app.add_subcommand("announce", "Register a destination and announce it");
  std::string identity_file, aspect, app_data;
  double linger = 3;
  announce->add_option("--identity", identity_file, "Identity file (created if missing)")->required();
  announce->add_option("--aspect", aspect, "app.aspect")->required();
  announce->add_option("--app-data", app_data, "App data text");
  announce->add_option("--linger", linger, "Seconds to stay attached afterwards (answering path requests)");

  auto* identity = app.add_subcommand("identity", "Write or read identity files");
  identity->require_subcommand(1);
  std::string file;
  auto* identity_new = identity->add_subcommand("new", "Write a fresh identity");
  identity_new->add_option("file", file)->required();
  auto* identity_show = identity->add_subcommand("show", "Print an identity's hash and public key");
  identity_show->add_option("file", file)->required();

  CLI11_PARSE(app, argc, argv);

  try {
    // Handled before start_stack, so identity files can be written and read without a shared
    // instance.
    if (identity->parsed()) {
      rns::IdentityRef id;
      if (identity_new->parsed()) {
        id = rns::Identity::create();
        id->to_file(file);
      } else {
        id = rns::Identity::from_file(file);
      }
      emit(Json{{"event", "identity"}, {"hash", id->hexhash()}, {"public_key", rns::to_hex(id->public_key())}});
      return 0;
    }

    auto stack = start_stack(common);

    if (listen->parsed()) {
      std::vector<std::shared_ptr<PrintingHandler>> handlers;
      // With no aspect given, one handler with an empty filter stands for all announces.
      if (aspects.empty()) aspects.push_back("");
      for (const std::string& a : aspects) {
        // The vector holds a reference to each handler until listening ends. An announce that
        // reaches a handler can appear twice, once from here and once from the observer in
        // start_stack.
        handlers.push_back(std::make_shared<PrintingHandler>(a));
        stack->register_announce_handler(handlers.back());
      }
      // The result is ignored on purpose of the summary: an interrupt cuts the wait short, but the
      // counts are still printed and the exit code stays 0.
      run_for(seconds);
      auto stats = stack->transport().stats();
      emit(Json{{"event", "done"},
                {"packets", stats.packets},
                {"accepted", stats.announces_accepted},
                {"rejected", stats.announces_rejected},
                {"duplicates", stats.duplicates}});
      return 0;
    }

    if (path->parsed()) {
      rns::Bytes destination;
      if (!parse_destination(destination_text, destination)) {
        std::cerr << "rns-probe: --destination must be 32 hex digits\n";
        return 2;
      }
      // Taken before the request, so `seconds` covers the whole wait. A path already known is
      // found on the first check and gives a value near zero.
      auto started = std::chrono::steady_clock::now();
      stack->request_path(destination);
      bool found = run_for(timeout, [&] { return stack->has_path(destination); });
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // An interrupt also ends here, with `seconds` showing how long the wait really lasted.
      if (!found) {
        emit(Json{{"event", "timeout"}, {"destination", destination_text}, {"seconds", waited}});
        return 1;
      }
      auto entry = stack->transport().path(destination);
      auto recalled = stack->recall(destination);
      emit(Json{{"event", "path"},
                {"destination", rns::to_hex(destination)},
                {"hops", entry ? entry->hops : 0},
                {"identity", recalled ? rns::to_hex(recalled->hash()) : ""},
                {"app_data", hex_or_null(stack->recall_app_data(destination))},
                {"seconds", waited}});
      return 0;
    }

    if (announce->parsed()) {
      std::string app_name;
      std::vector<std::string> aspect_parts;
      // Checked before the identity file is touched, so a malformed aspect does not leave a new
      // file behind.
      if (!rns::split_name(aspect, app_name, aspect_parts)) {
        std::cerr << "rns-probe: --aspect must look like app.aspect\n";
        return 2;
      }
      rns::IdentityRef id;
      // An existing file is loaded and not rewritten, so repeated runs announce under the same
      // identity.
      if (std::filesystem::exists(identity_file)) {
        id = rns::Identity::from_file(identity_file);
      } else {
        id = rns::Identity::create();
        id->to_file(identity_file);
      }
      std::optional<rns::Bytes> data;
      // Empty text leaves `data` unset rather than sending zero bytes of app data.
      if (!app_data.empty()) data = rns::to_bytes(app_data);
      auto destination = stack->register_destination(id, app_name, aspect_parts, data);
      // Announcing waits for the attachment. `timeout` is bound to an option of the path command
      // only, so here it keeps its default of 15 seconds.
      if (!run_for(timeout, [&] { return stack->is_attached(); })) {
        emit(Json{{"event", "timeout"}, {"waiting_for", "shared instance"}});
        return 1;
      }
      bool sent = stack->announce(*destination, data);
      emit(Json{{"event", sent ? "announced" : "announce_failed"},
                {"destination", rns::to_hex(destination->hash())},
                {"identity", id->hexhash()}});
      // The stack lives as long as this scope, so waiting here keeps the destination reachable for
      // path requests. An interrupt only shortens the wait; the exit code depends on `sent` alone.
      run_for(linger);
      return sent ? 0 : 1;
    }
  } catch (const std::exception& error) {
    std::cerr << "rns-probe: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
