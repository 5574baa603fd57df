/*
 * Checks that a console tags its lines, drops log lines unless it is verbose, and keeps lines
 * whole when several threads log at once. Both tests write to string streams and compare the
 * collected text.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace meshlark::base {
namespace {

TEST(Console, LogWritesOnlyWhenVerbose) {
  std::ostringstream quiet_out, verbose_out;
  Console quiet(quiet_out, false), verbose(verbose_out, true);
  quiet.log("Fetching: abc / index.mu");
  verbose.log("Fetching: abc / index.mu");
  quiet.say("Starting Reticulum...");
  EXPECT_EQ(quiet_out.str(), "[Meshlark] Starting Reticulum...\n");
  EXPECT_EQ(verbose_out.str(), "[Meshlark] Fetching: abc / index.mu\n");
}

TEST(Console, LinesFromManyThreadsNeverMix) {
  std::ostringstream out;
  Console console(out, true);
  std::vector<std::thread> threads;
  const std::string long_text(500, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) console.log(std::to_string(t) + long_text);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Thread numbers 0 to 7 have one digit, so a whole line is 12 + 500 = 512 characters. Text
    // from another thread landing inside a line would change its length.
    ASSERT_EQ(line.size(), std::string("[Meshlark] 0").size() + long_text.size()) << line.substr(0, 40);
  }
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace meshlark::base
