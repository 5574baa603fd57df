// Links kept for the next request to a node, on the scripted stack.
#include "browse/link_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "browse/page_fetcher.h"
#include "support/scripted_reticulum.h"

namespace meshlark::browse {
namespace {

namespace testing = mesh::testing;
namespace step = testing::step;
using mesh::Bytes;
using mesh::ResponseValue;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LinkScript;
using testing::ScriptedNode;
using testing::ScriptedReticulum;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherHash = "fedcba9876543210fedcba9876543210";

Bytes hash_bytes(std::string_view hex) { return *base::hex_decode(hex); }

ResponseValue bytes(std::string text) { return {ResponseValue::Kind::bytes, std::move(text)}; }

// A link that answers `answers` requests in turn, then does `after`.
LinkScript exchanges(std::vector<std::string> answers, std::vector<testing::LinkStep> after = {}) {
  LinkScript script;
  script.steps.push_back(step::establish());
  for (auto& answer : answers) {
    script.steps.push_back(step::await_request());
    script.steps.push_back(step::respond(bytes(std::move(answer))));
  }
  script.steps.insert(script.steps.end(), after.begin(), after.end());
  return script;
}

std::string text_of(const FetchOutcome& outcome) {
  if (outcome.error) return "error: " + describe(*outcome.error);
  return outcome.page_text.value_or("<no text>");
}

class LinkPoolTest : public ::testing::Test {
 protected:
  LinkPoolTest() {
    timing.sleep = [](milliseconds) {};
    timing.link_wait = milliseconds(5'000);
  }

  void add_node(LinkScript link, std::vector<LinkScript> later = {}, std::string_view hex = kHash) {
    ScriptedNode node;
    node.destination_hash = hash_bytes(hex);
    node.link = std::move(link);
    node.later_links = std::move(later);
    stack.add_node(std::move(node));
  }

  FetchOutcome fetch(std::string_view path, LinkPool* links, std::string_view hex = kHash,
                     std::shared_ptr<TrackedFetch> tracked = nullptr, std::optional<std::size_t> limit = {}) {
    FetchContext context{stack, [this](std::string_view line) { log(line); }, timing, std::move(tracked), links};
    NodeRequest request;
    request.path = page_request_path(path);
    request.max_response_size = limit;
    return fetch_from_node(context, hex, request, path);
  }

  // Two requests to a node of their own: the first link answers "first", then
  // meets the second request with `then`; `later` are the links opened after
  // it. What the second request came to, and what it cost.
  struct SecondRequest {
    FetchOutcome outcome;
    int links_opened;
    std::size_t requests;
    int teardowns;
    std::size_t kept;
  };
  SecondRequest second_request_over_kept_link(testing::LinkStep then, std::vector<LinkScript> later) {
    ScriptedReticulum local;
    ScriptedNode node;
    node.destination_hash = hash_bytes(kHash);
    node.link = exchanges({"first"}, {step::await_request(), std::move(then)});
    node.later_links = std::move(later);
    local.add_node(node);
    LinkPool links(seconds(60), [this] { return now; });
    FetchContext context{local, {}, timing, nullptr, &links};
    NodeRequest request;
    request.path = "/page/index.mu";
    EXPECT_EQ(text_of(fetch_from_node(context, kHash, request, "index.mu")), "first");
    FetchOutcome second = fetch_from_node(context, kHash, request, "index.mu");
    return {std::move(second), local.links_opened(), local.requests().size(), local.teardowns(), links.size()};
  }

  void log(std::string_view line) {
    std::lock_guard lock(log_mutex);
    lines.emplace_back(line);
  }
  bool logged(std::string_view line) {
    std::lock_guard lock(log_mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::chrono::steady_clock::time_point now{};
  std::mutex log_mutex;
  std::vector<std::string> lines;
  FetchTiming timing;
  ScriptedReticulum stack;  // joins its threads before the log above goes
  LinkPool pool{seconds(60), [this] { return now; }};
};

// With the pool, a second request to the node rides the first one's link:
// no new link, no teardown, no path lookup. Without it, each fetch opens a
// link of its own and tears it down after the answer.
TEST_F(LinkPoolTest, ASecondRequestRidesTheKeptLinkAndWithoutThePoolEachOpensItsOwn) {
  const struct {
    const char* name;
    bool pooled;
    int links;
    int teardowns;
    std::size_t kept;
  } cases[] = {
      {"pooled", true, 1, 0, 1},
      {"own links", false, 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReticulum local;
    ScriptedNode node;
    node.destination_hash = hash_bytes(kHash);
    node.link = c.pooled ? exchanges({"first", "second"}) : LinkScript::answering_bytes("page");
    local.add_node(node);
    LinkPool links(seconds(60), [this] { return now; });
    FetchContext context{local, {}, timing, nullptr, c.pooled ? &links : nullptr};
    NodeRequest request;
    request.path = "/page/index.mu";
    EXPECT_FALSE(fetch_from_node(context, kHash, request, "index.mu").error);
    const int path_checks = local.has_path_calls();
    request.path = "/page/clock.mu";
    EXPECT_FALSE(fetch_from_node(context, kHash, request, "clock.mu").error);
    EXPECT_EQ(local.links_opened(), c.links);
    EXPECT_EQ(local.teardowns(), c.teardowns);
    EXPECT_EQ(links.size(), c.kept);
    ASSERT_EQ(local.requests().size(), 2u);
    EXPECT_EQ(local.requests()[1].path, "/page/clock.mu");
    if (c.pooled) {
      EXPECT_EQ(local.has_path_calls(), path_checks) << "a kept link needs no path lookup";
    }
  }
}

TEST_F(LinkPoolTest, TheAnswersComeInOrderOverOneLink) {
  add_node(exchanges({"one", "two", "three"}));
  EXPECT_EQ(text_of(fetch("a.mu", &pool)), "one");
  EXPECT_EQ(text_of(fetch("b.mu", &pool)), "two");
  EXPECT_EQ(text_of(fetch("c.mu", &pool)), "three");
  EXPECT_EQ(stack.links_opened(), 1);
  EXPECT_TRUE(logged("Reusing the link kept for this node"));
}

// A link stands unused for the idle time, then it is closed: by the idle
// loop's close_idle, or by the next fetch that touches the pool.
TEST_F(LinkPoolTest, ALinkUnusedForTheIdleTimeIsClosed) {
  const struct {
    const char* name;
    bool by_idle_loop;
  } cases[] = {{"idle loop", true}, {"next fetch", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReticulum local;
    ScriptedNode node;
    node.destination_hash = hash_bytes(kHash);
    node.link = LinkScript::serving(bytes("page"));
    local.add_node(node);
    ScriptedNode other = node;
    other.destination_hash = hash_bytes(kOtherHash);
    local.add_node(other);
    LinkPool links(seconds(60), [this] { return now; });
    FetchContext context{local, {}, timing, nullptr, &links};
    NodeRequest request;
    request.path = "/page/index.mu";
    now = {};
    ASSERT_FALSE(fetch_from_node(context, kHash, request, "index.mu").error);
    now += seconds(59);
    EXPECT_EQ(links.close_idle(), 0u);
    EXPECT_EQ(local.teardowns(), 0);
    now += seconds(1);
    if (c.by_idle_loop) {
      EXPECT_EQ(links.close_idle(), 1u);
    } else {
      ASSERT_FALSE(fetch_from_node(context, kOtherHash, request, "index.mu").error);
    }
    EXPECT_EQ(local.teardowns(), 1);
    // The node's next request opens a new link.
    const int opened = local.links_opened();
    ASSERT_FALSE(fetch_from_node(context, kHash, request, "index.mu").error);
    EXPECT_EQ(local.links_opened(), opened + 1);
  }
}

// A kept link that breaks before the answer is replaced once, transparently;
// when the new link fails too, that failure is what the fetch reports.
TEST_F(LinkPoolTest, ABrokenKeptLinkIsReplacedOnceAndTheReplacementsFailureIsReported) {
  const struct {
    const char* name;
    testing::LinkStep breaks;  // what the kept link does with the second request
    LinkScript replacement;
    std::string outcome;
    int teardowns;  // links that failed a request while still open are torn down
  } cases[] = {
      {"closed, replaced", step::close(), LinkScript::answering_bytes("fresh"), "fresh", 0},
      {"request failed, replaced", step::fail(), LinkScript::answering_bytes("fresh"), "fresh", 1},
      {"closed, replacement closes too", step::close(),
       LinkScript{{step::establish(), step::await_request(), step::close()}, false},
       "error: Link closed before a response was received.", 0},
      {"closed, replacement fails the request", step::close(),
       LinkScript{{step::establish(), step::await_request(), step::fail()}, false},
       "error: Page request failed or timed out on the remote node.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecondRequest run =
        second_request_over_kept_link(c.breaks, {c.replacement, LinkScript::answering_bytes("a third link")});
    EXPECT_EQ(text_of(run.outcome), c.outcome);
    EXPECT_EQ(run.links_opened, 2) << "replaced once, never twice";
    EXPECT_EQ(run.requests, 3u);  // the second request went twice
    EXPECT_EQ(run.teardowns, c.teardowns);
    EXPECT_EQ(run.kept, c.outcome == "fresh" ? 1u : 0u) << "only a link that answered is kept";
  }
}

// Whatever the node answered is the outcome: an answer with no value, or a
// response announced over the limit, is not a broken link, so nothing is
// sent again.
TEST_F(LinkPoolTest, AnAnswerOverAKeptLinkIsNeverRetried) {
  const struct {
    const char* name;
    testing::LinkStep answer;
    bool too_large;
  } cases[] = {
      {"empty", step::respond_nothing(), false},
      {"too large", step::fail_too_large(80u << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecondRequest run =
        second_request_over_kept_link(c.answer, {LinkScript::answering_bytes("must not be asked")});
    ASSERT_TRUE(run.outcome.error);
    EXPECT_EQ(run.outcome.error->kind, c.too_large ? FetchError::too_large : FetchError::empty_response);
    EXPECT_EQ(run.links_opened, 1);
    EXPECT_EQ(run.requests, 2u);
    EXPECT_EQ(run.kept, 1u) << "the node answered: the link is still good";
  }
}

// A link takes responses up to the size it was opened with, so requests
// with another limit keep a link of their own.
TEST_F(LinkPoolTest, EachResponseSizeLimitKeepsItsOwnLink) {
  add_node(LinkScript::serving(bytes("page")));
  ASSERT_FALSE(fetch("a.mu", &pool).error);
  ASSERT_FALSE(fetch("img", &pool, kHash, nullptr, 16u << 20).error);
  ASSERT_FALSE(fetch("b.mu", &pool).error);
  ASSERT_FALSE(fetch("img2", &pool, kHash, nullptr, 16u << 20).error);
  EXPECT_EQ(stack.links_opened(), 2);
  EXPECT_EQ(pool.size(), 2u);
  const auto options = stack.link_options();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].max_response_size, std::nullopt);
  EXPECT_EQ(options[1].max_response_size, 16u << 20);
}

// Stop during a request over a kept link tears that link down and drops it
// from the pool; the next request opens a new one.
TEST_F(LinkPoolTest, CancellingAFetchOnAKeptLinkTearsItDownAndDropsIt) {
  auto asked = std::make_shared<testing::Gate>();
  auto never = std::make_shared<testing::Gate>();
  add_node(exchanges({"first"}, {step::await_request(), step::signal(asked), step::wait_for(never)}),
           {LinkScript::answering_bytes("after")});
  ASSERT_FALSE(fetch("a.mu", &pool).error);
  auto tracked = std::make_shared<TrackedFetch>();
  std::thread stop([&] {
    ASSERT_TRUE(asked->wait());
    tracked->cancel();
  });
  const FetchOutcome cancelled = fetch("slow.mu", &pool, kHash, tracked);
  stop.join();
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->kind, FetchError::cancelled);
  EXPECT_EQ(stack.teardowns(), 1);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(text_of(fetch("b.mu", &pool)), "after");
  EXPECT_EQ(stack.links_opened(), 2);
  never->open();
}

// Requests made while the node's link is still coming up wait for it rather
// than opening links of their own.
TEST_F(LinkPoolTest, ConcurrentRequestsWhileTheLinkComesUpShareIt) {
  auto up = std::make_shared<testing::Gate>();
  LinkScript script = LinkScript::serving(bytes("page"));
  script.steps.insert(script.steps.begin(), step::wait_for(up));
  add_node(script);
  FetchOutcome first{std::nullopt, std::nullopt, std::nullopt};
  std::thread opener([&] { first = fetch("a.mu", &pool); });
  while (stack.links_opened() == 0) std::this_thread::sleep_for(milliseconds(1));
  FetchOutcome second{std::nullopt, std::nullopt, std::nullopt};
  std::thread joiner([&] { second = fetch("b.mu", &pool); });
  while (!logged("Reusing the link kept for this node")) std::this_thread::sleep_for(milliseconds(1));
  up->open();
  opener.join();
  joiner.join();
  EXPECT_EQ(text_of(first), "page");
  EXPECT_EQ(text_of(second), "page");
  EXPECT_EQ(stack.links_opened(), 1);
  EXPECT_EQ(stack.requests().size(), 2u);
}

// A user who moves to another node lets the links to the others go; links
// still in use stay.
TEST_F(LinkPoolTest, CloseOthersClosesTheUnusedLinksToOtherNodes) {
  add_node(LinkScript::serving(bytes("one")));
  add_node(LinkScript::serving(bytes("two")), {}, kOtherHash);
  ASSERT_FALSE(fetch("a.mu", &pool).error);
  ASSERT_FALSE(fetch("a.mu", &pool, kOtherHash).error);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.close_others(hash_bytes(kOtherHash)), 1u);
  EXPECT_EQ(stack.teardowns(), 1);
  EXPECT_EQ(pool.size(), 1u);
  const LinkPool::Lease in_use = pool.acquire({hash_bytes(kOtherHash), std::nullopt});
  EXPECT_EQ(pool.close_others(hash_bytes(kHash)), 0u) << "a link in use is not closed";
  pool.release(in_use);
  EXPECT_EQ(pool.close_others(hash_bytes(kHash)), 1u);
}

// Many fetches at once over one pool while another thread keeps closing the
// links nobody uses and the links to all nodes but one: every fetch gets its
// own node's page, and no callback fails.
TEST(LinkPoolConcurrency, ManyFetchesAtOnceWhileLinksAreClosedGetTheirOwnPages) {
  constexpr int kNodes = 6;
  constexpr int kThreads = 12;
  constexpr int kRounds = 8;
  ScriptedReticulum stack;
  std::vector<std::string> hashes;
  for (int i = 0; i < kNodes; ++i) {
    std::string hex = base::hexrep(Bytes(16, static_cast<std::uint8_t>(i + 1)));
    hashes.push_back(hex);
    ScriptedNode node;
    node.destination_hash = hash_bytes(hex);
    node.link = LinkScript::serving(bytes("page " + hex));
    stack.add_node(node);
  }
  LinkPool pool(milliseconds(0));  // every link unused at a sweep is closed
  FetchTiming timing;
  timing.sleep = [](milliseconds) { std::this_thread::yield(); };
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    for (int sweep = 0; !done.load(); ++sweep) {
      if (sweep % 2) {
        pool.close_idle();
      } else {
        pool.close_others(hash_bytes(hashes[sweep / 2 % kNodes]));
      }
      std::this_thread::yield();
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string& hex = hashes[(t + round) % kNodes];
        FetchContext context{stack, {}, timing, nullptr, &pool};
        FetchOutcome outcome = fetch_nomad_page(context, hex, "index.mu");
        if (outcome.error || outcome.page_text != "page " + hex) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done.store(true);
  sweeper.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stack.callback_errors(), 0);
  EXPECT_LE(stack.links_opened(), kThreads * kRounds);
}

TEST(ReuseLinksSettingTest, OnlyABooleanTrueTurnsItOn) {
  const struct {
    base::Json settings;
    bool on;
  } cases[] = {
      {base::Json::object(), false},
      {base::Json{{"reuse_links", true}}, true},
      {base::Json{{"reuse_links", false}}, false},
      {base::Json{{"reuse_links", "true"}}, false},
      {base::Json{{"reuse_links", 1}}, false},
      {base::Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(reuse_links_setting(c.settings), c.on) << c.settings.dump();
}

}  // namespace
}  // namespace meshlark::browse
