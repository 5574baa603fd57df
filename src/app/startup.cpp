#include "app/startup.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include "app/browser_opener.h"
#include "app/mesh_startup.h"
#include "app/options.h"
#include "app/state.h"
#include "browse/routes.h"
#include "messaging/routes.h"
#include "web/http_server.h"

namespace meshlark::app {
namespace {

// Ctrl+C during start-up ends the program at once (the default action);
// once idling, it wakes the idle loop through this pipe.
std::atomic<bool> g_idling{false};
int g_interrupt_pipe[2] = {-1, -1};

void on_interrupt(int signal_number) {
  if (!g_idling.load()) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  char byte = 1;
  [[maybe_unused]] auto ignored = ::write(g_interrupt_pipe[1], &byte, 1);
}

void install_interrupt_handler() {
  if (::pipe(g_interrupt_pipe) != 0) throw std::runtime_error("cannot create the interrupt pipe");
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// The one loop that drives the program's own timers: once a second it lets
// the mesh memory write what changed and closes the kept links that stood
// idle; at Ctrl+C it writes the rest and ends.
[[noreturn]] void idle_until_interrupted(base::Console& console, browse::MeshMemory& memory, browse::LinkPool& links) {
  g_idling.store(true);
  for (;;) {
    pollfd wake{g_interrupt_pipe[0], POLLIN, 0};
    if (::poll(&wake, 1, 1000) > 0) break;
    memory.tick(std::chrono::system_clock::now());
    links.close_idle();
  }
  memory.flush(std::chrono::system_clock::now());
  console.line("");
  console.say("Stopped.");
  std::fflush(nullptr);
  std::_Exit(0);
}

// Large buffers (a long page, a list of thousands of rows, a memory file being
// written) are mapped on their own and given back when freed. glibc would
// otherwise raise its mapping threshold after the first such buffer is freed
// and keep every later one in the heap for good: one view of 5,000 nodes
// then stayed in the process as about 9 MB.
void keep_large_buffers_out_of_the_heap() {
  constexpr int kLargeBuffer = 256 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
}

}  // namespace

int run(int argc, const char* const* argv, mesh::MeshProvider& provider, const Environment& environment) {
  keep_large_buffers_out_of_the_heap();
  auto parsed = parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  Options options = std::get<Options>(parsed);
  if (options.port < 1 || options.port > 65535) {
    std::cerr << "--port: " << options.port << " is not a port number (1-65535)\n";
    return 2;
  }

  State state(options, base::Paths::under(environment.home, environment.program_dir), environment.out);
  for (const auto& line : banner_lines(options)) state.console.line(line);
  try {
    state.mesh_memory.load(std::chrono::system_clock::now());
  } catch (const std::exception& error) {
    // Only the data directory can fail here; the settings' own start-up reports it.
    state.console.log(std::string("Cannot read the mesh memory: ") + error.what());
  }

  install_interrupt_handler();

  web::HttpServer server;
  browse::install_routes(server.routes(), state.browse);
  messaging::install_routes(server.routes(), state.messaging);
  if (!server.bind(static_cast<int>(options.port))) {
    state.console.say("Error: cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                      " (is another program using the port?)");
    return 1;
  }
  std::thread([&server] { server.serve(); }).detach();

  open_browser_later(options.local_url());

  try {
    init_reticulum(state, provider);
  } catch (const std::exception& error) {
    state.console.say(std::string("Error: ") + error.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  idle_until_interrupted(state.console, state.mesh_memory, state.links);
}

}  // namespace meshlark::app
