/*
 * Tests the tracker through which one side follows and stops a fetch that another side runs, the
 * two sharing only an id. begin returns the fetch's own handle, used to set its stage, share and
 * canceller, while progress and cancel reach the same fetch by id. finish marks it done but leaves
 * it readable until newer fetches push it out.
 */
#include "browse/fetch_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace meshlark::browse {
namespace {

TEST(FetchTrackerTest, IdsAreShortWordsOfLettersDigitsDashesAndUnderscores) {
  const std::pair<std::string, bool> cases[] = {
      {"a1b2c3", true},
      {"A-_z", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"a b", false},
      {"../x", false},
      {"id?x=1", false},
  };
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FetchTracker::valid_id(id), valid);
  }
  FetchTracker tracker;
  // An invalid id is accepted quietly but not tracked, so progress has nothing to return.
  tracker.begin("bad id");
  EXPECT_FALSE(tracker.progress("bad id"));
}

TEST(FetchTrackerTest, ReportsStagesAndCancelsOnceWhetherTheCancellerCameFirstOrNot) {
  FetchTracker tracker;
  auto fetch = tracker.begin("f1");
  EXPECT_EQ(tracker.progress("f1")->stage, FetchStage::path);
  fetch->set_stage(FetchStage::link);
  // Reporting a share moves the stage from link to receiving by itself, and a size of 0 means
  // unknown.
  fetch->set_share(0.25, 0);
  EXPECT_EQ(tracker.progress("f1")->stage, FetchStage::receiving);
  EXPECT_DOUBLE_EQ(tracker.progress("f1")->share, 0.25);
  EXPECT_EQ(tracker.progress("f1")->size, 0u);  // not announced yet
  fetch->set_share(0.5, 2'000'000);
  EXPECT_EQ(tracker.progress("f1")->size, 2'000'000u);
  fetch->set_share(0.75, 0);  // a later report without the size keeps it
  EXPECT_EQ(tracker.progress("f1")->size, 2'000'000u);
  EXPECT_DOUBLE_EQ(tracker.progress("f1")->share, 0.75);

  std::atomic<int> calls{0};
  fetch->set_canceller([&] { calls.fetch_add(1); });
  EXPECT_TRUE(tracker.cancel("f1"));
  // The second cancel still returns true, as the id is known, but the canceller does not run
  // again.
  EXPECT_TRUE(tracker.cancel("f1"));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(tracker.cancel("unknown"));

  // Cancelled before the fetch set its canceller: it runs as soon as it is set.
  auto early = tracker.begin("f2");
  tracker.cancel("f2");
  std::atomic<int> late{0};
  early->set_canceller([&] { late.fetch_add(1); });
  EXPECT_EQ(late.load(), 1);
  EXPECT_TRUE(early->cancelled());

  tracker.finish("f1");
  EXPECT_EQ(tracker.progress("f1")->stage, FetchStage::done);
}

TEST(FetchTrackerTest, StaysBoundedAndDropsFinishedFetchesFirst) {
  FetchTracker tracker;
  tracker.begin("running");
  // Twice the limit is begun and finished, so the oldest finished entries must go while the older,
  // unfinished "running" stays.
  for (std::size_t i = 0; i < FetchTracker::kMaxTracked * 2; ++i) {
    const std::string id = "f" + std::to_string(i);
    tracker.begin(id);
    tracker.finish(id);
  }
  EXPECT_TRUE(tracker.progress("running"));  // still waited for
  EXPECT_FALSE(tracker.progress("f0"));
  EXPECT_TRUE(tracker.progress("f" + std::to_string(FetchTracker::kMaxTracked * 2 - 1)));
}

}  // namespace
}  // namespace meshlark::browse
