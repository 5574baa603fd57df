#include "app/browser_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace meshlark::app {
namespace {

void _open_browser(const std::string& url) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keep the console for Meshlark's own lines.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

void open_browser_later(const std::string& url) {
  const char* skip = std::getenv("MESHLARK_NO_BROWSER");
  if (skip != nullptr && std::strcmp(skip, "1") == 0) return;
  std::thread([url] { _open_browser(url); }).detach();
}

}  // namespace meshlark::app
