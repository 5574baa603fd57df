// rns-link: links, requests and resources through our own Reticulum stack,
// attached to the shared instance. Every result is one JSON object per line
// on stdout; the stack's log goes to stderr. The interop tests and the
// benchmarks drive it.
//
//   rns-link fetch --destination <hex> --path /page/index.mu [--timeout 15] [--repeat N] [--same-link]
//                  [--max-response-size BYTES]
//       Fetches a page exactly as the app does (path, identity, a link through
//       the seam, one request, then the link is left to the stack); with
//       --same-link, the later fetches go over the first one's link.
//   rns-link serve --identity FILE --pages DIR [--push-resource BYTES]
//       Serves files of DIR as /page/<name> on a nomadnetwork.node destination,
//       answers /echo with the request data, and optionally pushes a resource
//       to every inbound link.
#include <sys/resource.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "mesh/stack_link.h"
#include "mesh/stack_reticulum.h"
#include "rns/crypto/sha.h"
#include "rns/request_codec.h"
#include "rns/reticulum_stack.h"

namespace rns = meshlark::rns;
namespace mesh = meshlark::mesh;
using Json = nlohmann::ordered_json;

namespace {

std::mutex output_mutex;
std::atomic<bool> interrupted{false};
const auto started = std::chrono::steady_clock::now();

double elapsed() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }

void emit(Json line) {
  line["t"] = elapsed();
  std::lock_guard lock(output_mutex);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

Json cpu_times() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return Json{{"user", seconds(usage.ru_utime)}, {"system", seconds(usage.ru_stime)}};
}

struct Common {
  std::string config_dir;
  bool verbose = false;
  std::uint32_t mtu = 0;
  // fetch: the largest response its links take (nothing: the stack's limit for pages).
  std::optional<std::size_t> max_response_size;
};

std::shared_ptr<rns::ReticulumStack> start_stack(const Common& common) {
  rns::StartOptions options;
  if (!common.config_dir.empty()) options.config_dir = common.config_dir;
  options.log_level = common.verbose ? rns::LogLevel::debug : rns::LogLevel::notice;
  options.reconnect_min = 0.5;
  options.reconnect_max = 1.0;
  if (common.mtu) options.link_mtu = common.mtu;
  return rns::ReticulumStack::start(options);
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    if (interrupted) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// ---------------------------------------------------------------- fetch

struct FetchOutcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ok = false;
};

// Sends `path` over `link`, which is up; `finish` learns whether it was answered.
void send_request(mesh::Link& link, const std::string& path, double timeout, const std::function<void(bool)>& finish) {
  double sent = elapsed();
  link.request(
      path,
      [finish, sent](mesh::ReceiptPtr receipt) {
        mesh::ResponseValue value = receipt->response();
        static const char* kinds[] = {"nothing", "bytes", "text", "other"};
        rns::Bytes bytes(value.data.begin(), value.data.end());
        Json line{{"event", "response"},
                  {"kind", kinds[static_cast<int>(value.kind)]},
                  {"size", value.data.size()},
                  {"sha256", rns::to_hex(rns::crypto::sha256(bytes))},
                  {"seconds", elapsed() - sent}};
        if (value.data.size() <= 4096) line["text"] = value.data;
        emit(line);
        finish(true);
      },
      [finish, sent](mesh::ReceiptPtr) {
        emit(Json{{"event", "request_failed"}, {"seconds", elapsed() - sent}});
        finish(false);
      },
      timeout);
}

// One fetch. With `kept` set, the request goes over that link (already up);
// else over a new link, which is left in `kept` when `keep` is true and the
// fetch was answered.
bool fetch_once(mesh::Reticulum& stack, const rns::Bytes& hash, const std::string& path, double timeout, double wait,
                mesh::LinkPtr& kept, bool keep, const mesh::LinkOptions& link_options) {
  double begin = elapsed();
  auto outcome = std::make_shared<FetchOutcome>();
  std::function<void(bool)> finish = [outcome](bool ok) {
    std::lock_guard lock(outcome->mutex);
    if (outcome->finished) return;
    outcome->finished = true;
    outcome->ok = ok;
    outcome->done.notify_all();
  };
  auto wait_for_outcome = [&] {
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, std::chrono::duration<double>(wait), [&] { return outcome->finished; })) {
      emit(Json{{"event", "fetch_timeout"}, {"seconds", elapsed() - begin}});
      return false;
    }
    return outcome->ok;
  };
  if (kept) {
    send_request(*kept, path, timeout, finish);
    return wait_for_outcome();
  }
  if (!stack.has_path(hash)) {
    stack.request_path(hash);
    bool found = wait_until([&] { return stack.has_path(hash); }, 20);
    emit(Json{{"event", "path"}, {"found", found}, {"seconds", elapsed() - begin}});
    if (!found) return false;
  }
  auto identity = stack.recall(hash);
  if (!identity) {
    emit(Json{{"event", "no_identity"}});
    return false;
  }
  auto destination = stack.outbound_destination(identity, "nomadnetwork", "node");
  double link_opened = elapsed();
  auto link = stack.open_link(
      destination,
      [path, timeout, finish, link_opened](mesh::LinkPtr link) {
        auto seam = std::dynamic_pointer_cast<mesh::StackLink>(link);
        Json line{{"event", "link_established"}, {"seconds", elapsed() - link_opened}};
        if (seam) {
          line["link_id"] = rns::to_hex(seam->link()->link_id());
          line["rtt"] = seam->link()->rtt().value_or(0.0);
          line["mtu"] = seam->link()->mtu();
        }
        emit(line);
        send_request(*link, path, timeout, finish);
      },
      [finish, link_opened](mesh::LinkPtr link) {
        Json line{{"event", "link_closed"}, {"seconds", elapsed() - link_opened}};
        if (auto seam = std::dynamic_pointer_cast<mesh::StackLink>(link)) {
          line["reason"] = rns::describe(seam->link()->teardown_reason());
        }
        emit(line);
        finish(false);
      },
      link_options);
  const bool ok = wait_for_outcome();
  if (ok && keep) kept = link;
  return ok;
}

int run_fetch(const Common& common, const std::string& destination_hex, const std::string& path, double timeout,
              double wait, int repeat, bool close_after, bool same_link) {
  rns::Bytes hash;
  if (!rns::from_hex(destination_hex, hash)) {
    emit(Json{{"event", "error"}, {"message", "bad destination hash"}});
    return 2;
  }
  auto stack = start_stack(common);
  if (!wait_until([&] { return stack->is_attached(); }, 15)) {
    emit(Json{{"event", "error"}, {"message", "no shared instance"}});
    return 3;
  }
  emit(Json{{"event", "attached"}});
  int failures = 0;
  mesh::StackReticulum seam(stack);  // the app's way to the stack
  mesh::LinkPtr kept;
  for (int i = 0; i < repeat && !interrupted; ++i) {
    if (!fetch_once(seam, hash, path, timeout, wait, kept, same_link, mesh::LinkOptions{common.max_response_size}))
      ++failures;
    if (close_after) {
      for (const auto& link : stack->links().links()) link->close(rns::ReticulumStack::now());
    }
  }
  emit(Json{{"event", "done"}, {"failures", failures}, {"cpu", cpu_times()}});
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- serve

rns::IdentityRef load_or_create(const std::string& path) {
  if (!path.empty() && std::filesystem::exists(path)) return rns::Identity::from_file(path);
  auto identity = rns::Identity::create();
  if (!path.empty()) identity->to_file(path);
  return identity;
}

rns::Bytes pattern_bytes(std::size_t size) {
  // Incompressible but reproducible: SHA-256 in counter mode.
  rns::Bytes out;
  out.reserve(size + 32);
  for (std::uint32_t counter = 0; out.size() < size; ++counter) {
    rns::Bytes block{static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                     static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    rns::Bytes digest = rns::crypto::sha256(block);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(size);
  return out;
}

int run_serve(const Common& common, const std::string& identity_path, const std::string& pages_dir,
              std::size_t push_resource, bool prove_all) {
  auto stack = start_stack(common);
  if (!wait_until([&] { return stack->is_attached(); }, 15)) {
    emit(Json{{"event", "error"}, {"message", "no shared instance"}});
    return 3;
  }
  auto identity = load_or_create(identity_path);
  auto destination = stack->register_destination(identity, "nomadnetwork", {"node"}, rns::to_bytes("rns-link node"));
  auto served = stack->links().serve(destination);
  if (prove_all) served->set_proof_strategy(rns::ProofStrategy::prove_all);

  std::filesystem::path pages(pages_dir);
  if (!pages_dir.empty()) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pages)) {
      if (!entry.is_regular_file()) continue;
      std::string relative = std::filesystem::relative(entry.path(), pages).generic_string();
      rns::RequestHandler handler;
      handler.path = "/page/" + relative;
      std::filesystem::path file = entry.path();
      handler.generator = [file, relative](const rns::RequestContext& context) -> std::optional<rns::Response> {
        std::ifstream in(file, std::ios::binary);
        rns::Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        emit(Json{{"event", "request"}, {"path", "/page/" + relative}, {"link_id", rns::to_hex(context.link_id)}});
        rns::Bytes packed;
        rns::MsgpackWriter(packed).bin(content);
        return rns::Response::value(std::move(packed));
      };
      served->register_request_handler(std::move(handler));
    }
  }
  rns::RequestHandler echo;
  echo.path = "/echo";
  echo.generator = [](const rns::RequestContext& context) -> std::optional<rns::Response> {
    emit(Json{{"event", "request"},
              {"path", "/echo"},
              {"size", context.packed_data.size()},
              {"identified", context.remote_identity ? rns::to_hex(context.remote_identity->hash()) : ""}});
    return rns::Response::value(context.packed_data);
  };
  served->register_request_handler(std::move(echo));

  served->set_link_established_callback([push_resource](const rns::LinkRef& link) {
    emit(Json{{"event", "link_established"},
              {"link_id", rns::to_hex(link->link_id())},
              {"rtt", link->rtt().value_or(0.0)},
              {"mtu", link->mtu()}});
    link->set_packet_callback([](const rns::LinkRef& link, const rns::Bytes& plaintext, const rns::Packet&) {
      emit(Json{{"event", "packet"},
                {"link_id", rns::to_hex(link->link_id())},
                {"text", std::string(plaintext.begin(), plaintext.end())}});
    });
    link->set_remote_identified_callback([](const rns::LinkRef& link, const rns::IdentityRef& identity) {
      emit(Json{{"event", "identified"}, {"link_id", rns::to_hex(link->link_id())}, {"identity", identity->hexhash()}});
    });
    link->set_closed_callback([](const rns::LinkRef& link) {
      emit(Json{{"event", "link_closed"},
                {"link_id", rns::to_hex(link->link_id())},
                {"reason", rns::describe(link->teardown_reason())}});
    });
    if (push_resource > 0) {
      rns::Bytes data = pattern_bytes(push_resource);
      std::string digest = rns::to_hex(rns::crypto::sha256(data));
      double begin = elapsed();
      rns::OutgoingResource::Options options;
      options.packed_metadata = rns::Bytes{0xa4, 'p', 'u', 's', 'h'};
      link->send_resource(
          std::move(data), std::move(options),
          [digest, begin](const rns::LinkRef&, const rns::ResourceResult& result) {
            emit(Json{{"event", "resource_concluded"},
                      {"status", rns::resource::describe(result.status)},
                      {"size", result.data_size},
                      {"sha256", digest},
                      {"seconds", elapsed() - begin}});
          },
          rns::ReticulumStack::now());
    }
  });

  emit(Json{{"event", "ready"}, {"destination", rns::to_hex(destination->hash())}, {"identity", identity->hexhash()}});
  // Registration with the shared instance happens shortly after registering;
  // announce once it has had time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stack->announce(*destination, rns::to_bytes("rns-link node"));
  emit(Json{{"event", "announced"}});
  std::string line;
  while (!interrupted && std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "announce") stack->announce(*destination, rns::to_bytes("rns-link node"));
    if (line == "close") {
      for (const auto& link : stack->links().links()) link->close(rns::ReticulumStack::now());
    }
  }
  while (!interrupted && !std::cin) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  emit(Json{{"event", "done"}, {"cpu", cpu_times()}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  CLI::App app{"Links, requests and resources through our own Reticulum stack"};
  app.require_subcommand(1);
  Common common;
  app.add_option("--config", common.config_dir, "Reticulum configuration directory");
  app.add_flag("--verbose", common.verbose, "Debug log on stderr");
  app.add_option("--mtu", common.mtu, "Link MTU to ask for (default: the local interface's)");

  auto* fetch = app.add_subcommand("fetch", "Fetch a page as the app does");
  std::string destination, path = "/page/index.mu";
  double timeout = 15, wait = 30;
  int repeat = 1;
  bool close_after = false;
  fetch->add_option("--destination", destination, "Node destination hash (hex)")->required();
  fetch->add_option("--path", path, "Request path");
  fetch->add_option("--timeout", timeout, "Request timeout passed to the stack (s)");
  fetch->add_option("--wait", wait, "Wait for link and response (s)");
  fetch->add_option("--repeat", repeat, "Fetch this many times, each over a new link");
  fetch->add_flag("--close", close_after, "Close the links after each fetch");
  bool same_link = false;
  fetch->add_option("--max-response-size", common.max_response_size, "Largest response a link takes (bytes)");
  fetch->add_flag("--same-link", same_link, "Send every later request over the first fetch's link, kept open");

  auto* serve = app.add_subcommand("serve", "Serve pages and resources on a nomadnetwork.node destination");
  std::string identity_path, pages_dir;
  std::size_t push_resource = 0;
  bool prove_all = false;
  serve->add_option("--identity", identity_path, "Identity file (created when missing)");
  serve->add_option("--pages", pages_dir, "Directory whose files are served as /page/<name>");
  serve->add_option("--push-resource", push_resource, "Push a resource of this many bytes to every inbound link");
  serve->add_flag("--prove-all", prove_all, "Prove every packet received on inbound links");

  CLI11_PARSE(app, argc, argv);
  try {
    if (*fetch) return run_fetch(common, destination, path, timeout, wait, repeat, close_after, same_link);
    if (*serve) return run_serve(common, identity_path, pages_dir, push_resource, prove_all);
  } catch (const std::exception& error) {
    emit(Json{{"event", "error"}, {"message", error.what()}});
    return 4;
  }
  return 0;
}
