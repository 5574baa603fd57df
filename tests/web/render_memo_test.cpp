#include "web/render_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "web/template.h"

namespace meshlark::web {
namespace {

TEST(RenderMemo, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  RenderMemo memo(2);
  EXPECT_FALSE(memo.find("a"));
  memo.remember("a", "page a");
  memo.remember("b", "page b");
  EXPECT_EQ(memo.find("a"), "page a");  // a is now the most recent
  memo.remember("c", "page c");         // b goes
  EXPECT_FALSE(memo.find("b"));
  EXPECT_EQ(memo.find("a"), "page a");
  EXPECT_EQ(memo.find("c"), "page c");
  memo.remember("c", "page c2");
  EXPECT_EQ(memo.find("c"), "page c2");
  EXPECT_EQ(memo.size(), 2u);
}

TEST(RenderMemo, ConcurrentUseLosesAndMixesNothing) {
  RenderMemo memo(8);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = std::to_string((t + i) % 12);
        if (auto page = memo.find(key); page && *page != "page " + key) wrong += 1;
        memo.remember(key, "page " + key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(memo.size(), 8u);
}

// A remembered render is only ever the answer for the very same view and
// parameters: each change shows, and changing back shows the first again.
TEST(RenderMemo, RememberedRendersFollowTheirParameters) {
  const Params plain = {{"unread_count", 0}};
  const Params unread = {{"unread_count", 5}};
  const std::string first = render_template("about", plain);
  const std::string with_badge = render_template("about", unread);
  EXPECT_NE(first, with_badge);
  EXPECT_NE(with_badge.find("msg-badge\">5<"), std::string::npos);
  EXPECT_EQ(render_template("about", plain), first);
  EXPECT_EQ(render_template("about", unread), with_badge);
  EXPECT_NE(render_template("welcome", plain), first);
  EXPECT_NE(render_template("about", {{"unread_count", 0}, {"title", "Other"}}), first);
}

}  // namespace
}  // namespace meshlark::web
