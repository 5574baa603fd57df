/*
 * Runs fetch_nomad_page against a scripted network stack and checks the outcome, the log lines and
 * the calls that reached the stack. A test describes a node by its path, identity and link script;
 * the fetch looks for a path, recalls the identity, opens a link and sends the request, while the
 * script plays its callbacks from stack threads. Callbacks can outlive the fetch, so log storage
 * is shared, and tests wait for the scripts to finish before judging late events. Path polling
 * goes through a replaceable sleep function, which lets most tests count polls instead of waiting
 * for them.
 */
#include "browse/page_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/hex.h"
#include "support/scripted_reticulum.h"

namespace meshlark::browse {
namespace {

namespace testing = mesh::testing;
using base::hex_decode;
using base::hexrep;
using mesh::Bytes;
using mesh::IdentityPtr;
using mesh::ResponseValue;

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::GatePtr;
using ::testing::HasSubstr;
using testing::LinkScript;
using testing::PathScript;
using testing::ScriptedNode;
using testing::ScriptedReticulum;
namespace step = testing::step;

// 32 digits, so 16 bytes, and already lower case: log lines that show the normalised hash can be
// compared with it directly.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// Dereferences the decoded optional without a check, so the text must be valid hex with an even
// number of digits.
Bytes hash_bytes(std::string_view hex) { return *hex_decode(hex); }

// Maps success to nullopt, so a test that expects a certain error fails cleanly on a successful
// outcome instead of reading an absent error.
std::optional<FetchError> kind_of(const FetchOutcome& outcome) {
  if (!outcome.error) return std::nullopt;
  return outcome.error->kind;
}

// Log lines from any thread, kept past the fetch for late callbacks.
class LogLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, so a test can walk the lines while callbacks still add
  // more.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches a whole line, not a part of one, and searches a snapshot, so the lock is not held
  // during the search.
  bool contains(std::string_view line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  // Mutable because the const readers must lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Shared setup: one scripted stack, one log and a timing whose sleeps are recorded rather than
// slept. Tests change timing or add nodes before they call fetch.
class PageFetcherTest : public ::testing::Test {
 protected:
  PageFetcherTest() {
    // Records the interval and returns at once, so 200 polls of 100 ms take no real time, and the
    // length of sleeps tells how often the fetch waited between polls.
    timing.sleep = [this](milliseconds interval) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(interval);
    };
    timing.link_wait = milliseconds(5'000);
  }

  // The defaults describe a node that is ready for a link, with a known path and identity, so a
  // test names only what differs.
  void add_node(LinkScript link, PathScript path = PathScript::known(), bool identity_known = true,
                std::string_view hex = kHash) {
    ScriptedNode node;
    node.destination_hash = hash_bytes(hex);
    node.path = path;
    node.identity_known = identity_known;
    node.link = std::move(link);
    stack.add_node(std::move(node));
  }

  FetchOutcome fetch(std::string_view hash, std::string_view path = kDefaultPagePath) {
    // Copies the shared pointer so that the lambda owns a share of the log. Capturing the member
    // directly would capture this instead, and a callback arriving after the fetch would then
    // depend on the fixture.
    auto sink = log;
    FetchContext context{stack, [sink](std::string_view line) { sink->add(line); }, timing};
    return fetch_nomad_page(context, hash, path);
  }

  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  // Guards sleeps while the fake sleep appends. Tests read the vector without the lock, which
  // works because they do so after fetch has returned.
  std::mutex sleeps_mutex;
  std::vector<milliseconds> sleeps;
  FetchTiming timing;
  ScriptedReticulum stack;  // last: joined first, while the log still exists
};

// What a node answers decides the outcome; the link is never torn down by
// the fetcher, and each kind of answer maps to exactly one outcome.
struct AnswerCase {
  const char* name;
  LinkScript script;
  // A row sets either page_text or error and leaves the other empty; the loop chooses its checks
  // by whether error is set.
  std::optional<std::string> page_text;
  std::optional<FetchError> error;
};

TEST_F(PageFetcherTest, EachKindOfAnswerGivesItsOutcome) {
  // U+FFFD in UTF-8, the character put in place of bytes that cannot be decoded.
  const std::string replacement = "\xEF\xBF\xBD";
  // An absent value is an error, but zero bytes are a valid empty page. In the invalid UTF-8 row,
  // FF can never start a character and the final C3 lacks its second byte, so each becomes one
  // U+FFFD. That literal is split because b is a hex digit and would otherwise be read as part of
  // the escape. The last two rows show that the first deciding event wins: a close after the
  // response keeps the page, and a response after the close is ignored.
  const AnswerCase cases[] = {
      {"bytes", LinkScript::answering_bytes(">Hello\n`!bold`!"), ">Hello\n`!bold`!", std::nullopt},
      {"text", LinkScript::answering({ResponseValue::Kind::text, "caf\xC3\xA9"}), "caf\xC3\xA9", std::nullopt},
      {"other value", LinkScript::answering({ResponseValue::Kind::other, "[1, 2]"}), "[1, 2]", std::nullopt},
      {"no value at all", LinkScript::answering({}), std::nullopt, FetchError::empty_response},
      {"zero bytes", LinkScript::answering_bytes(""), "", std::nullopt},
      {"invalid UTF-8",
       LinkScript::answering_bytes("a\xFF"
                                   "b\xC3"),
       "a" + replacement + "b" + replacement, std::nullopt},
      {"request failed", LinkScript{{step::establish(), step::await_request(), step::fail()}, false}, std::nullopt,
       FetchError::request_failed},
      {"closed before the response", LinkScript{{step::establish(), step::await_request(), step::close()}, false},
       std::nullopt, FetchError::link_closed},
      {"closed before it was established", LinkScript{{step::close()}, false}, std::nullopt, FetchError::link_closed},
      {"closed right after the response",
       LinkScript{{step::establish(), step::await_request(), step::respond_bytes("kept"), step::close()}, false},
       "kept", std::nullopt},
      {"response after a close",
       LinkScript{{step::establish(), step::await_request(), step::close(), step::respond_bytes("too late")}, false},
       std::nullopt, FetchError::link_closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack per row keeps callback_errors and the scripted node from carrying over.
    ScriptedReticulum local;
    ScriptedNode node;
    node.destination_hash = hash_bytes(kHash);
    node.link = c.script;
    local.add_node(node);
    // The log function is left empty, so these rows also cover a fetch without a logger.
    FetchContext context{local, {}, timing};
    FetchOutcome outcome = fetch_nomad_page(context, kHash);
    // Lets the steps after the deciding one play out, so that errors they raise in callbacks are
    // counted below.
    ASSERT_TRUE(local.wait_scripts_finished());
    if (c.error) {
      EXPECT_EQ(kind_of(outcome), c.error);
      EXPECT_FALSE(outcome.page_text);
    } else {
      // The streamed text is evaluated only when the check fails, which is exactly when an error
      // exists to be described.
      EXPECT_FALSE(outcome.error) << describe(*outcome.error);
      EXPECT_EQ(outcome.page_text, c.page_text);
    }
    EXPECT_EQ(local.callback_errors(), 0);
  }
}

// Sets the two sizes by name, so the table below need not spell out the fields between the kind
// and the sizes.
FetchFailure too_large(std::uint64_t size, std::uint64_t limit) {
  FetchFailure failure{FetchError::too_large};
  failure.size = size;
  failure.limit = limit;
  return failure;
}

TEST(FetchFailureTest, EachKindReadsAsTheSentenceTheViewsShow) {
  // Waits print without trailing zeros: 250 ms reads 0.25 s and 30,000 ms reads 30 s. A MB is 2^20
  // bytes, so 1,572,864 bytes read 1.5 MB. One byte over 64 MB still rounds to 64.0, and the
  // sentence then shows equal figures although the limit was passed. A limit of 0 selects the
  // sentence about a page instead of a download.
  const std::pair<FetchFailure, std::string_view> cases[] = {
      {{FetchError::invalid_hash, "0g"}, "Invalid destination hash: '0g'"},
      {{FetchError::no_path},
       "No path to destination. The node may be offline, out of range, or the hash may be wrong."},
      {{FetchError::no_identity},
       "Could not recall identity for this destination. The node may not have announced yet — try again in a moment."},
      {{FetchError::timed_out, "", milliseconds(30'000)}, "Connection timed out (30 s)."},
      {{FetchError::timed_out, "", milliseconds(45'000)}, "Connection timed out (45 s)."},
      {{FetchError::timed_out, "", milliseconds(250)}, "Connection timed out (0.25 s)."},
      {{FetchError::empty_response}, "Node returned an empty response."},
      {{FetchError::request_failed}, "Page request failed or timed out on the remote node."},
      {{FetchError::link_closed}, "Link closed before a response was received."},
      {{FetchError::cancelled}, "Cancelled."},
      {too_large(80ull << 20, 64ull << 20), "The file is 80.0 MB, over the download limit of 64 MB."},
      {too_large((64ull << 20) + 1, 64ull << 20), "The file is 64.0 MB, over the download limit of 64 MB."},
      {too_large(1'572'864, 1ull << 20), "The file is 1.5 MB, over the download limit of 1 MB."},
      {too_large(5ull << 20, 0), "The page is 5.0 MB, too large to show."},
  };
  for (const auto& [failure, sentence] : cases) {
    SCOPED_TRACE(std::string(sentence));
    EXPECT_EQ(describe(failure), sentence);
  }
}

TEST_F(PageFetcherTest, SuccessfulFetchLogsEachStepAndSendsOneRequest) {
  add_node(LinkScript::answering_bytes("hi"));
  FetchOutcome outcome = fetch(kHash);
  ASSERT_TRUE(stack.wait_scripts_finished());
  EXPECT_EQ(outcome.page_text, "hi");
  // Compares the complete log in order, so adding, rewording or moving a log line in the fetcher
  // breaks this test.
  EXPECT_THAT(log->lines(),
              ElementsAre(std::string("Fetching: ") + kHash + " / index.mu", "Path already known: True",
                          "Identity recalled: True", "Node dest hash: <" + std::string(kHash) + ">", "Opening link...",
                          "Link established — sending request for /page/index.mu", "Response received"));
  auto requests = stack.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/page/index.mu");
  // The request carries its own timeout: the fixture sets link_wait to 5 s, yet 15.0 is sent.
  EXPECT_EQ(requests[0].timeout, 15.0);
  EXPECT_EQ(stack.request_path_calls(), 0);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(PageFetcherTest, RequestPathDropsEveryLeadingSlash) {
  // Only leading slashes go, so a//b.mu keeps its double slash, while an empty path and a lone
  // slash both end as /page/.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"///about.mu", "/page/about.mu"}, {"", "/page/"},
      {"docs/a.mu", "/page/docs/a.mu"},  {"/", "/page/"},
      {"a//b.mu", "/page/a//b.mu"},      {"index.mu", "/page/index.mu"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(page_request_path(path), expected);
  }
  add_node(LinkScript::answering_bytes("x"));
  fetch(kHash, "///about.mu");
  ASSERT_TRUE(stack.wait_scripts_finished());
  ASSERT_EQ(stack.requests().size(), 1u);
  EXPECT_EQ(stack.requests()[0].path, "/page/about.mu");
  // The log shows the path as it was typed; the slashes are dropped only for the request.
  EXPECT_TRUE(log->contains(std::string("Fetching: ") + kHash + " / ///about.mu"));
}

TEST_F(PageFetcherTest, UpperCaseHashWithBlanksIsFetchedTrimmedAndLowerCased) {
  add_node(LinkScript::answering_bytes("found"));
  // The trailing blank is a three-byte character, so trimming has to know more than ASCII spaces
  // and tabs.
  std::string typed = " \t0123456789ABCDEF0123456789ABCDEF\xE3\x80\x80";  // ends in U+3000
  FetchOutcome outcome = fetch(typed);
  EXPECT_EQ(outcome.page_text, "found");
  EXPECT_EQ(log->lines().at(0), std::string("Fetching: ") + kHash + " / index.mu");
}

TEST_F(PageFetcherTest, InvalidHashEndsAtOnceWithoutCallingTheStack) {
  // The rows fail for an odd digit count (3 and 7), for a character that is not a hex digit, or
  // for both. The sentence quotes the text after trimming and lower-casing, so XYZ comes back as
  // xyz.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "Invalid destination hash: 'abc'"},
      {"  XYZ  ", "Invalid destination hash: 'xyz'"},
      {"0g", "Invalid destination hash: '0g'"},
      {"ABCDEF0", "Invalid destination hash: 'abcdef0'"},
  };
  for (const auto& [typed, sentence] : cases) {
    SCOPED_TRACE(std::string(typed));
    FetchOutcome outcome = fetch(typed);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(describe(*outcome.error), sentence);
    EXPECT_FALSE(outcome.page_text);
  }
  // Checked once after the loop: the rows share one stack, so a single call by any of them would
  // show here.
  EXPECT_EQ(stack.total_calls(), 0);
}

TEST_F(PageFetcherTest, AnyEvenDigitCountGoesToTheStackUnchecked) {
  // No length check: an empty hash and a short one reach the stack, which
  // knows no path for them.
  EXPECT_EQ(kind_of(fetch("   ")), FetchError::no_path);
  // The blank in the middle does not make the hash invalid: four digits remain, an even count, so
  // the fetch goes on to ask for a path.
  EXPECT_EQ(kind_of(fetch("ab cd")), FetchError::no_path);
  EXPECT_GT(stack.request_path_calls(), 0);
}

TEST_F(PageFetcherTest, StackErrorOnTheCallingThreadPassesThrough) {
  // Makes the stack refuse hashes that are not 16 bytes long; abcd is only 2. The exception leaves
  // fetch as it is rather than becoming a FetchError, so callers must be ready for both.
  stack.require_hash_length(16);
  EXPECT_THROW(fetch("abcd"), std::invalid_argument);
}

TEST_F(PageFetcherTest, PathFoundAtFirstPollIsLoggedAsZeroSeconds) {
  // Polls are numbered from 0 and the first one runs before any sleep, hence 0.0s in the log and
  // no recorded sleeps.
  add_node(LinkScript::answering_bytes("x"), PathScript::found_at(0));
  FetchOutcome outcome = fetch(kHash);
  EXPECT_EQ(outcome.page_text, "x");
  EXPECT_TRUE(log->contains("Path already known: False"));
  EXPECT_TRUE(log->contains("Requesting path..."));
  EXPECT_TRUE(log->contains("Path found after 0.0s"));
  EXPECT_EQ(stack.request_path_calls(), 1);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(PageFetcherTest, PathFoundLaterCountsPollsInTenthsOfASecond) {
  add_node(LinkScript::answering_bytes("x"), PathScript::found_at(37));
  fetch(kHash);
  // The time is worked out from the poll number, 37 times 0.1 s, not from a clock: the fake sleep
  // takes no time here and the log still says 3.7s.
  EXPECT_TRUE(log->contains("Path found after 3.7s"));
  EXPECT_EQ(sleeps, std::vector<milliseconds>(37, milliseconds(100)));
}

TEST_F(PageFetcherTest, PathNeverFoundPollsTwoHundredTimesThenFails) {
  add_node(LinkScript::answering_bytes("x"), PathScript::never());
  FetchOutcome outcome = fetch(kHash);
  EXPECT_EQ(kind_of(outcome), FetchError::no_path);
  // Polls 0 to 199 each fail and are followed by a sleep, which stands for 20 s of waiting.
  EXPECT_EQ(sleeps, std::vector<milliseconds>(200, milliseconds(100)));
  // The first question, 200 polls, and the last question.
  EXPECT_EQ(stack.has_path_calls(), 202);
  // Without a path the fetch stops here, before the identity is recalled or a link is opened.
  EXPECT_EQ(stack.recall_calls(), 0);
  EXPECT_EQ(stack.links_opened(), 0);
}

TEST_F(PageFetcherTest, PathFoundAtTheLastPollIsStillUsed) {
  // 199 is the highest poll number. One more would leave only the final question after the loop.
  add_node(LinkScript::answering_bytes("x"), PathScript::found_at(199));
  EXPECT_EQ(fetch(kHash).page_text, "x");
  EXPECT_TRUE(log->contains("Path found after 19.9s"));
}

TEST_F(PageFetcherTest, MissingIdentityEndsBeforeAnyLink) {
  add_node(LinkScript::answering_bytes("x"), PathScript::known(), /*identity_known=*/false);
  FetchOutcome outcome = fetch(kHash);
  EXPECT_EQ(kind_of(outcome), FetchError::no_identity);
  EXPECT_TRUE(log->contains("Identity recalled: False"));
  EXPECT_EQ(stack.links_opened(), 0);
}

TEST_F(PageFetcherTest, NoCallbackAtAllTimesOut) {
  // The empty script sends no callback, so this wait runs out in full; a small value keeps the
  // test quick.
  timing.link_wait = milliseconds(30);
  add_node(LinkScript{});
  FetchOutcome outcome = fetch(kHash);
  EXPECT_EQ(kind_of(outcome), FetchError::timed_out);
  EXPECT_EQ(outcome.error->waited, milliseconds(30));  // the wait that ran out, for the sentence
  EXPECT_TRUE(log->contains("Timed out waiting for link/response"));
}

TEST_F(PageFetcherTest, LinkToAnotherAspectOfTheIdentityIsNeverAnswered) {
  // The hash names the node's LXMF destination: the link goes to the
  // identity's nomadnetwork.node destination, which nobody serves.
  timing.link_wait = milliseconds(30);
  ScriptedNode node;
  node.destination_hash = hash_bytes(kHash);
  node.app_name = "lxmf";
  node.aspect = "delivery";
  node.link = LinkScript::answering_bytes("never seen");
  stack.add_node(node);
  FetchOutcome outcome = fetch(kHash);
  EXPECT_EQ(kind_of(outcome), FetchError::timed_out);
  // This line prints the hash of the destination the link is opened to. It differs from the typed
  // hash because the node's app name and aspect differ.
  EXPECT_FALSE(log->contains("Node dest hash: <" + std::string(kHash) + ">"));
}

TEST_F(PageFetcherTest, RequestThatCannotBeSentIsLoggedAndTimesOut) {
  timing.link_wait = milliseconds(30);
  // With the last value true, sending on this link fails, as the log line below shows. No request
  // ever arrives, so await_request gets a limit; at 50 ms it outlasts the 30 ms link wait, and the
  // response step comes after the fetch has given up.
  LinkScript script{{step::establish(), step::await_request(milliseconds(50)), step::respond_bytes("x")}, true};
  add_node(script);
  FetchOutcome outcome = fetch(kHash);
  ASSERT_TRUE(stack.wait_scripts_finished());
  EXPECT_EQ(kind_of(outcome), FetchError::timed_out);
  EXPECT_TRUE(log->contains("Error in link callback: link cannot carry a request"));
  // The error raised while sending is caught and logged inside the fetcher's callback, so none
  // escapes into the stack. The fetch itself ends only when its link wait runs out.
  EXPECT_EQ(stack.callback_errors(), 0);
}

TEST_F(PageFetcherTest, CallbacksOnStackThreadsAfterTheFetchReturnedFindTheirStateAlive) {
  timing.link_wait = milliseconds(20);
  // The gate holds back the script's first callback until the test opens it, so the callbacks
  // arrive after the fetch has returned whatever the thread timing.
  auto gate = std::make_shared<testing::Gate>();
  auto finished = std::make_shared<testing::Gate>();
  add_node(LinkScript{{step::wait_for(gate), step::establish(), step::await_request(), step::respond_bytes("late"),
                       step::close(), step::signal(finished)},
                      false});
  FetchOutcome outcome = fetch(kHash);
  EXPECT_EQ(kind_of(outcome), FetchError::timed_out);

  gate->open();
  // The script signals this as its last step, after the close callback, so the events and log read
  // below are complete.
  ASSERT_TRUE(finished->wait());
  ASSERT_TRUE(stack.wait_scripts_finished());
  EXPECT_THAT(stack.events(), ElementsAre(std::string("established ") + kHash, std::string("response ") + kHash,
                                          std::string("closed ") + kHash));
  auto lines = log->lines();
  auto timed_out = std::find(lines.begin(), lines.end(), "Timed out waiting for link/response");
  auto received = std::find(lines.begin(), lines.end(), "Response received");
  ASSERT_NE(received, lines.end());
  // If the time-out line were missing, its iterator would be the end and not less than received,
  // so this check covers that too.
  EXPECT_LT(timed_out, received);
  EXPECT_TRUE(log->contains("Link closed"));
  EXPECT_EQ(stack.callback_errors(), 0);
}

// A link that never comes up (a shared instance that restarted drops link
// requests until the node announces again) asks for a fresh path at once and,
// within the same budget, tries once more when one arrives.
TEST_F(PageFetcherTest, ALinkThatNeverComesUpIsTriedOnceMoreOnAFreshPath) {
  // A close with no establish before it is how the script shows a link that never came up; this is
  // what triggers the second try.
  const LinkScript never_up{{step::close()}, false};
  // The same close after the link was up ends the fetch: the retry is for links that were never
  // established.
  const LinkScript closed_when_up{{step::establish(), step::await_request(), step::close()}, false};
  const struct {
    const char* name;
    LinkScript first;
    // Scripts for the links opened after the first, in order.
    std::vector<LinkScript> later;
    PathScript path;
    bool forgets_path;  // the stack forgets the path a link never came up on
    std::optional<std::string> page_text;
    std::optional<FetchError> error;
    int links;
    // Counts requests for a fresh path only, as the path is known at the start in all rows. A
    // forgotten path is asked for again each second: one that comes at poll 25, after 2.5 s, has
    // been requested at 0, 1 and 2 s, so 3 times. A path that is still known is requested once,
    // even when the whole budget is spent.
    int path_requests;
    bool budget_spent;  // polled for a fresh path until the link wait was used up
  } cases[] = {
      {"up the first time",
       LinkScript::answering_bytes("page"),
       {},
       PathScript::renewed_at(0),
       false,
       "page",
       std::nullopt,
       1,
       0,
       false},
      {"times out, a fresh path arrives, the second link answers",
       never_up,
       {LinkScript::answering_bytes("page")},
       PathScript::renewed_at(3),
       false,
       "page",
       std::nullopt,
       2,
       1,
       false},
      {"times out, the path is forgotten and asked for again each second until it comes",
       never_up,
       {LinkScript::answering_bytes("page")},
       PathScript::renewed_at(25),
       true,
       "page",
       std::nullopt,
       2,
       3,
       false},
      {"times out and no fresh path comes",
       never_up,
       {LinkScript::answering_bytes("never")},
       PathScript::known(),
       false,
       std::nullopt,
       FetchError::link_closed,
       1,
       1,
       true},
      {"times out twice",
       never_up,
       {never_up},
       PathScript::renewed_at(0),
       false,
       std::nullopt,
       FetchError::link_closed,
       2,
       1,
       false},
      {"closes after it was established",
       closed_when_up,
       {LinkScript::answering_bytes("never")},
       PathScript::renewed_at(0),
       true,
       std::nullopt,
       FetchError::link_closed,
       1,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReticulum local;
    ScriptedNode node;
    node.destination_hash = hash_bytes(kHash);
    node.path = c.path;
    node.link = c.first;
    node.later_links = c.later;
    node.forgets_path_after_failed_link = c.forgets_path;
    local.add_node(node);
    std::vector<milliseconds> slept;
    // Replaces the fixture's sleep with one that fills a local vector, so polls are counted per
    // row.
    FetchTiming fake = timing;
    fake.sleep = [&slept](milliseconds interval) { slept.push_back(interval); };
    auto lines = std::make_shared<LogLines>();
    FetchContext context{local, [lines](std::string_view line) { lines->add(line); }, fake};
    FetchOutcome outcome = fetch_nomad_page(context, kHash);
    ASSERT_TRUE(local.wait_scripts_finished());
    EXPECT_EQ(outcome.page_text, c.page_text);
    EXPECT_EQ(kind_of(outcome), c.error);
    EXPECT_EQ(local.links_opened(), c.links);
    EXPECT_EQ(local.request_path_calls(), c.path_requests);
    // Both sides are booleans: the line must appear in the rows that request a fresh path and be
    // absent from the others.
    EXPECT_EQ(lines->contains("Link closed before it was established — requesting a fresh path"), c.path_requests > 0);
    if (c.budget_spent) {
      // 5 s of link wait in polls of 0.1 s, less what the first link took.
      EXPECT_GT(slept.size(), 40u);
      EXPECT_LE(slept.size(), 50u);
      EXPECT_TRUE(lines->contains("No fresh path arrived in time"));
    } else {
      // Leaves room for the longest successful wait, about 25 polls, but is well below the roughly
      // 50 of a spent budget.
      EXPECT_LT(slept.size(), 30u);
    }
    EXPECT_EQ(local.callback_errors(), 0);
  }
}

TEST_F(PageFetcherTest, EveryFetchAsksAgainAndOpensANewLink) {
  add_node(LinkScript::answering_bytes("x"), PathScript::found_at(1));
  fetch(kHash);
  fetch(kHash);
  // Nothing is kept between fetches: the second one recalls the identity and opens a link again,
  // and the node plays its script anew.
  EXPECT_EQ(stack.links_opened(), 2);
  EXPECT_EQ(stack.recall_calls(), 2);
  // The path, once found, stays known: the second fetch does not request it.
  EXPECT_EQ(stack.request_path_calls(), 1);
}

// Fetches run on many request threads at once and share nothing: each gets
// the answer of its own link, also while late callbacks of abandoned fetches
// keep arriving.
TEST(PageFetcherConcurrency, ManyFetchesAtOnceEachGetTheirOwnPage) {
  constexpr int kNodes = 8;
  constexpr int kThreads = 16;
  constexpr int kRounds = 6;
  auto log = std::make_shared<LogLines>();
  ScriptedReticulum stack;
  std::vector<std::string> hashes;
  for (int i = 0; i < kNodes; ++i) {
    // Sixteen equal bytes of i + 1, so the nodes have distinct hashes and a page text names the
    // node it came from.
    std::string hex = hexrep(Bytes(16, static_cast<std::uint8_t>(i + 1)));
    hashes.push_back(hex);
    ScriptedNode node;
    node.destination_hash = hash_bytes(hex);
    // Odd nodes must be searched for, node 3 until poll 3 for example, so path polling overlaps
    // with fetches that go straight to a link.
    node.path = i % 2 ? PathScript::found_at(i) : PathScript::known();
    node.link = LinkScript{{step::establish(), step::await_request(), step::pause(milliseconds(i % 3)),
                            step::respond_bytes("page " + hex), step::close()},
                           false};
    stack.add_node(node);
  }
  FetchTiming timing;
  // Yields instead of sleeping, which keeps the polling short and lets the threads mix more.
  timing.sleep = [](milliseconds) { std::this_thread::yield(); };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop goes on changing it. The locals taken by reference stay
    // alive, since the threads are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Threads t and t + 8 pick the same node in the same round, so two links to one node can
        // be open together and must not swap answers.
        const std::string& hex = hashes[(t + round) % kNodes];
        FetchContext context{stack, [log](std::string_view line) { log->add(line); }, timing};
        FetchOutcome outcome = fetch_nomad_page(context, hex, "index.mu");
        if (outcome.error || outcome.page_text != "page " + hex) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(stack.wait_scripts_finished());
  EXPECT_EQ(wrong.load(), 0);
  // One link per fetch, 16 times 6 or 96: the scripts establish their links, so no second try is
  // added.
  EXPECT_EQ(stack.links_opened(), kThreads * kRounds);
  EXPECT_EQ(stack.callback_errors(), 0);
}

TEST(PageFetcherConcurrency, LateCallbacksRaceTheTimeout) {
  // Answers land just before or just after each fetch gives up; either way
  // the fetch ends with its own page or the time-out sentence, and the
  // abandoned state takes the late answer without harm.
  auto log = std::make_shared<LogLines>();
  ScriptedReticulum stack;
  constexpr int kNodes = 6;
  std::vector<std::string> hashes;
  for (int i = 0; i < kNodes; ++i) {
    std::string hex = hexrep(Bytes(16, static_cast<std::uint8_t>(0x40 + i)));
    hashes.push_back(hex);
    ScriptedNode node;
    node.destination_hash = hash_bytes(hex);
    // The pauses add up to 3 * i ms: none for node 0, 3 ms for node 1, 6 ms for node 2 and 15 ms
    // for node 5. Against a link wait of 6 ms, early nodes can answer in time, later ones come too
    // late, and node 2 sits on the edge.
    node.link = LinkScript{{step::pause(milliseconds(i)), step::establish(), step::await_request(),
                            step::pause(milliseconds(2 * i)), step::respond_bytes(hex), step::close()},
                           false};
    stack.add_node(node);
  }
  FetchTiming timing;
  timing.link_wait = milliseconds(6);
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // t * 5 + round runs through 0 to 59 once over all threads, so each of the 6 nodes is
        // fetched 10 times.
        const std::string& hex = hashes[(t * 5 + round) % kNodes];
        FetchContext context{stack, [log](std::string_view line) { log->add(line); }, timing};
        FetchOutcome outcome = fetch_nomad_page(context, hex);
        if (outcome.page_text == hex) {
          // A page other than the node's own, or an error such as link_closed, falls through to
          // wrong; the close comes after the response, so it must not decide the outcome.
          answered.fetch_add(1);
        } else if (kind_of(outcome) != FetchError::timed_out) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Needed before the events are read, because scripts of fetches that gave up are still playing
  // after the join.
  ASSERT_TRUE(stack.wait_scripts_finished());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stack.callback_errors(), 0);
  // Every link answered in the end, whether anyone was still waiting or not.
  auto events = stack.events();
  // 12 threads times 5 rounds give 60 links, and so 60 responses, however many fetches timed out.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("response"); }),
            60);
}

}  // namespace
}  // namespace meshlark::browse
