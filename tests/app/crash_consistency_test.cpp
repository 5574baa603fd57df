// The whole program killed with SIGKILL while it writes its files: settings
// (POST /messages/settings), bookmarks (POST /bookmarks/add) and messages
// (POST /messages/send with saving on) are written by three clients at once,
// and the program is killed at a random moment, again and again. After every
// kill each file parses, and holds either the state before the write in
// flight or the one after it: every acknowledged change is there, nothing
// else but the one unacknowledged change may be, no message is lost or
// doubled. Runs meshlark-standin (meshlark on a scripted mesh).
//
// MESHLARK_CRASH_ROUNDS sets the number of kills (default 200).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json_file.h"
#include "messaging/message_store.h"
#include "support/loopback_port.h"
#include "support/temp_dir_fixture.h"

namespace meshlark::app {
namespace {

using base::Json;
using base::read_json_file;
using base::write_json_file;

constexpr const char* kPeer = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";

std::string bookmark_addr(long n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032lx", static_cast<unsigned long>(n));
  return text;
}

// One writer's progress, over all rounds: `acked` is the last change the
// program confirmed, `attempted` the last one sent (at most one ahead). After
// a kill the client learns from the file whether the change in flight was
// made, as a user would, and goes on from there: nothing is sent twice.
struct Progress {
  std::atomic<long> acked{-1};
  std::atomic<long> attempted{-1};
};

class CrashConsistency : public base::TempDirFixture {
 protected:
  void SetUp() override {
    base::TempDirFixture::SetUp();
    home_ = dir() / "home";
    program_dir_ = dir() / "program";
    std::filesystem::create_directories(home_ / ".meshlark");
    std::filesystem::create_directories(program_dir_);
    program_ = program_dir_ / "meshlark";
    std::filesystem::copy_file(MESHLARK_STANDIN_PATH, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    scenario_ = dir() / "scenario.json";
    // The peer's identity and path are known from the start, so sends are
    // accepted at once.
    std::ofstream(scenario_) << R"({"nodes": [{"hash": ")" << kPeer << R"(", "path": "known"}],
                                   "peers": [{"hash": ")"
                             << kPeer << R"(", "name": "Alice"}],
                                   "outbound": {"outcome": "hold"}})";
    write_json_file(settings_file(),
                    Json{{"save_messages", true}, {"display_name", "gen--1"}, {"propagation_node", ""}});
  }
  void TearDown() override {
    kill_program();
    base::TempDirFixture::TearDown();
  }

  std::filesystem::path settings_file() const { return home_ / ".meshlark" / "settings.json"; }
  std::filesystem::path messages_file() const { return home_ / ".meshlark" / "messages.json"; }
  std::filesystem::path bookmarks_file() const { return program_dir_ / "bookmarks.json"; }

  void start_program() {
    port_ = test_support::free_loopback_port();
    std::vector<std::string> args{program_.string(), "--port", std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings{"HOME=" + home_.string(), "MESHLARK_NO_BROWSER=1", "PATH=/usr/bin:/bin",
                                         "MESHLARK_STANDIN_SCENARIO=" + scenario_.string(),
                                         "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Until messaging answers (a send before start-up is over gets 503).
  bool wait_ready() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = client.Get("/api/messages");
      if (reply && reply->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void kill_program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Posts numbered changes until the program is gone; a 503 (messaging not
  // ready yet) is retried with the same number.
  void write_until_killed(Progress& progress, const std::string& path, const std::function<Json(long)>& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    client.set_keep_alive(true);
    for (;;) {
      const long n = progress.acked.load() + 1;
      progress.attempted.store(n);
      auto reply = client.Post(path, body(n).dump(), "application/json");
      if (!reply) return;  // killed
      if (reply->status == 503) continue;
      if (reply->status != 200) {
        failures_.fetch_add(1);
        return;
      }
      progress.acked.store(n);
    }
  }

  std::filesystem::path home_, program_dir_, program_, scenario_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::atomic<int> failures_{0};
};

TEST_F(CrashConsistency, FilesHoldTheOldOrTheNewStateAfterEveryKill) {
  const char* rounds_text = std::getenv("MESHLARK_CRASH_ROUNDS");
  const int rounds = rounds_text ? std::atoi(rounds_text) : 200;
  Progress settings, bookmarks, messages;
  std::mt19937 random(12);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start_program();
    ASSERT_TRUE(wait_ready());
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
      write_until_killed(settings, "/messages/settings", [](long n) {
        return Json{{"save_messages", true}, {"display_name", "gen-" + std::to_string(n)}};
      });
    });
    writers.emplace_back([&] {
      write_until_killed(bookmarks, "/bookmarks/add", [](long n) {
        return Json{{"addr", bookmark_addr(n)}, {"label", "b" + std::to_string(n)}};
      });
    });
    writers.emplace_back([&] {
      write_until_killed(messages, "/messages/send", [](long n) {
        return Json{{"to", kPeer}, {"content", "m-" + std::to_string(n)}};
      });
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random)));
    kill_program();
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(failures_.load(), 0);

    // Settings: the last acknowledged name, or the one in flight.
    auto stored_settings = read_json_file(settings_file());
    ASSERT_TRUE(stored_settings.has_value());
    const std::string name = stored_settings->value("display_name", std::string());
    ASSERT_EQ(name.rfind("gen-", 0), 0u) << name;
    const long settings_n = std::stol(name.substr(4));
    EXPECT_GE(settings_n, settings.acked.load());
    EXPECT_LE(settings_n, settings.attempted.load());
    settings.acked.store(settings_n);  // the next round goes on from what the file holds

    // Bookmarks: exactly the first k additions, in order.
    if (bookmarks.attempted.load() >= 0 && std::filesystem::exists(bookmarks_file())) {
      auto stored = read_json_file(bookmarks_file());
      ASSERT_TRUE(stored.has_value() && stored->is_array());
      const long count = static_cast<long>(stored->size());
      for (long i = 0; i < count; ++i) ASSERT_EQ(stored->at(i).value("addr", std::string()), bookmark_addr(i));
      EXPECT_GE(count - 1, bookmarks.acked.load());
      EXPECT_LE(count - 1, bookmarks.attempted.load());
      bookmarks.acked.store(count - 1);
    } else {
      EXPECT_EQ(bookmarks.acked.load(), -1);
    }

    // Messages, newest first: m-top, m-(top-1), ... with no gap and no
    // repeat, as many as the store keeps.
    if (messages.attempted.load() >= 0 && std::filesystem::exists(messages_file())) {
      auto stored = read_json_file(messages_file());
      ASSERT_TRUE(stored.has_value() && stored->is_array());
      const long top = stored->empty() ? -1 : std::stol(stored->at(0).value("content", std::string("m--1")).substr(2));
      EXPECT_GE(top, messages.acked.load());
      EXPECT_LE(top, messages.attempted.load());
      messages.acked.store(top);
      ASSERT_EQ(stored->size(), std::min<std::size_t>(messaging::MAX_MESSAGES, static_cast<std::size_t>(top + 1)));
      for (std::size_t i = 0; i < stored->size(); ++i) {
        ASSERT_EQ(stored->at(i).value("content", std::string()), "m-" + std::to_string(top - static_cast<long>(i)));
      }
    } else {
      EXPECT_EQ(messages.acked.load(), -1);
    }
  }
  // The kills did land in the middle of the work.
  EXPECT_GT(settings.acked.load(), rounds / 2);
  EXPECT_GT(messages.acked.load(), rounds / 2);
}

}  // namespace
}  // namespace meshlark::app
