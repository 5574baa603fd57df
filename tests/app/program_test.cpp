// The whole program as a user runs it: banner, ready line, serving, Ctrl+C.
// Runs meshlark-standin, which is meshlark on a scripted mesh.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"
#include "support/temp_dir_fixture.h"

extern char** environ;

namespace meshlark::app {
namespace {

// Runs one child at a time and gathers its stdout in output_. A test calls start, reads with
// read_until, and ends with wait_exit or leaves the child to TearDown.
class Program : public base::TempDirFixture {
 protected:
  void start(std::vector<std::string> args) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    args.insert(args.begin(), MESHLARK_STANDIN_PATH);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings{"HOME=" + dir().string(), "MESHLARK_NO_BROWSER=1", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, MESHLARK_STANDIN_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's copy of the write end has to be closed by now: while it is open, the pipe never
    // reports end of file, and read_until would wait out its time limit after the program ended.
    out_fd_ = pipe_fds[0];
  }
  // Reads output until `text` has appeared, or the program ends, or 20 s pass.
  bool read_until(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Searches the whole output so far, so text split across two reads is found and text already
    // read returns at once.
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{out_fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  int wait_exit() {
    // Reads to end of file, or for 20 s at most; emptying the pipe keeps the child from blocking
    // on a full one before it can exit.
    read_until("\x01never");  // drain to the end
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and its number may go to another process, so TearDown must not signal
    // it.
    pid_ = -1;
    return status;
  }
  void TearDown() override {
    // A child is still there when a test failed early or, like the verbose one, never stops it. It
    // has to be gone before the base class's teardown, since its HOME is the temporary directory.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    base::TempDirFixture::TearDown();
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
};

TEST_F(Program, StartsServesAndStopsOnCtrlC) {
  const int port = test_support::free_loopback_port();
  start({"--port", std::to_string(port)});
  ASSERT_TRUE(read_until("Reticulum ready — listening for node + peer announces.\n")) << output_;
  const std::string url = "http://localhost:" + std::to_string(port);
  std::string open_line = "  |  Open " + url + " to browse";
  // Pads to 48 columns; the closing bar added below makes 49. With a five-digit port the text is
  // 42 long, so 6 spaces follow.
  open_line.append(48 - open_line.size(), ' ');
  EXPECT_NE(output_.find("\n  +---------------------------------------------+\n"), std::string::npos);
  EXPECT_NE(output_.find(open_line + "|\n"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("Verbose mode ON"), std::string::npos);
  EXPECT_NE(output_.find("[Meshlark] Starting Reticulum...\n"), std::string::npos);

  httplib::Client client("127.0.0.1", port);
  auto home = client.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);

  // Ctrl+C before the idle loop has begun ends the program without the
  // "Stopped." line; the loop begins a moment after the ready line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid_, SIGINT);
  int status = wait_exit();
  // Death by the signal itself would fail here; WEXITSTATUS has meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << output_;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing else may reach stdout between the ready line and the end, so serving the request has
  // to be silent there.
  const std::string ending = "announces.\n\n[Meshlark] Stopped.\n";
  ASSERT_GE(output_.size(), ending.size());
  EXPECT_EQ(output_.substr(output_.size() - ending.size()), ending);
}

TEST_F(Program, VerboseBannerAndFiveDigitPort) {
  // Maps the port into 50000 to 59999, so that it has five digits: 43210 becomes 53210.
  start({"--verbose", "--port", std::to_string(test_support::free_loopback_port() % 10000 + 50000)});
  ASSERT_TRUE(read_until("Reticulum ready")) << output_;
  EXPECT_NE(output_.find("  |  Press Ctrl+C to stop                       |\n"
                         "  |  Verbose mode ON                            |\n"
                         "  +---------------------------------------------+\n"),
            std::string::npos)
      << output_;
}

TEST_F(Program, BadCommandLineEndsBeforeTheBanner) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "abc"}, std::vector<std::string>{"--bogus"}}) {
    output_.clear();
    start(args);
    int status = wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(output_.find("Meshlark v0.2.0"), std::string::npos);
    ::close(out_fd_);
    // Marks the descriptor as closed, so that TearDown does not close it again.
    out_fd_ = -1;
  }
}

}  // namespace
}  // namespace meshlark::app
