/*
 * Drives the page, raw and node-list routes over HTTP against a scripted Reticulum stack, checking
 * both what the browser receives and which requests reached the scripted nodes. A test first
 * scripts its nodes, then calls make_ready, then issues requests; one that leaves make_ready out
 * sees the not-ready answers instead. Small helpers cut the address bar, title, dialect line or
 * page body out of the returned document, so checks compare fragments and not whole pages. Where a
 * request must be turned away early, the stack's call counter has to stay at zero. The last test
 * runs views, raw fetches, announces and node listings from several threads at once.
 */
#include "browse/page_routes.h"
#include "app/state.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "browse/announce_listeners.h"
#include "browse/routes.h"
#include "micron/renderer.h"
#include "micron/standard_renderer.h"
#include "support/page_routes_fixture.h"
#include "support/scripted_reticulum.h"
#include "web/http_server.h"

namespace meshlark::browse {
namespace {

TEST_F(PageRoutesTest, GoWithoutAnAddressIsTheHomeView) {
  make_ready();
  auto home = get("/");
  ASSERT_TRUE(home);
  // In a query both %20 and + decode to a space, so those addresses are blank once trimmed. A
  // missing value, blank text and an absent addr parameter must all give the same bytes as the
  // home view.
  for (const char* path : {"/go", "/go?addr=", "/go?addr=%20%20%20", "/go?addr=+++", "/go?other=1"}) {
    SCOPED_TRACE(path);
    auto result = get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, home->body);
  }
  EXPECT_EQ(stack_->total_calls(), 0);
}

// How /go and /page/… split what they are given, what they fetch, and which
// current address, title and meta line the page view then shows.
struct RoutingCase {
  const char* url;
  const char* request_path;  // sent to the node
  std::string current_addr;  // in the address bar
  std::string title;         // after "Meshlark · "
  std::string meta_path;     // after the page sign
};

// The scripted node answers each path here with the same text, so the path that was asked for is
// read from the recorded requests and not from the page.
TEST_F(PageRoutesTest, AddressesAndUrlsSplitIntoHashAndPagePath) {
  serve_page("Hello");
  make_ready();
  const std::string hash = kHash;
  // The /go rows keep the address as typed after trimming, so a bare hash stays bare although
  // /index.mu is fetched. The /page rows show the completed address, hash plus /index.mu. A
  // repeated addr uses its first value, and a space inside the hash still reaches the node. Titles
  // keep the first ten characters of the typed hash, which is why that row gives "01234567 8...",
  // its space counted.
  const RoutingCase cases[] = {
      {"/go?addr=0123456789abcdef0123456789abcdef", "/page/index.mu", hash, "0123456789.../index.mu", "/index.mu"},
      {"/go?addr=0123456789abcdef0123456789abcdef/", "/page/", hash + "/", "0123456789.../", "/"},
      {"/go?addr=0123456789abcdef0123456789abcdef/docs/a.mu", "/page/docs/a.mu", hash + "/docs/a.mu",
       "0123456789.../docs/a.mu", "/docs/a.mu"},
      {"/go?addr=%20%200123456789abcdef0123456789abcdef/x.mu%20", "/page/x.mu", hash + "/x.mu", "0123456789.../x.mu",
       "/x.mu"},
      {"/go?addr=01234567+89abcdef0123456789abcdef", "/page/index.mu", "01234567 89abcdef0123456789abcdef",
       "01234567 8.../index.mu", "/index.mu"},
      {"/go?addr=0123456789abcdef0123456789abcdef&addr=ffff", "/page/index.mu", hash, "0123456789.../index.mu",
       "/index.mu"},
      {"/page/0123456789abcdef0123456789abcdef", "/page/index.mu", hash + "/index.mu", "0123456789.../index.mu",
       "/index.mu"},
      {"/page/0123456789abcdef0123456789abcdef/docs/a.mu", "/page/docs/a.mu", hash + "/docs/a.mu",
       "0123456789.../docs/a.mu", "/docs/a.mu"},
      {"/page/0123456789abcdef0123456789abcdef/docs%2Fb%20c.mu", "/page/docs/b c.mu", hash + "/docs/b c.mu",
       "0123456789.../docs/b c.mu", "/docs/b c.mu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Requests pile up over the whole loop, so each case measures from its own starting count.
    // Exactly one more means that a view fetches its page once.
    std::size_t before = stack_->requests().size();
    auto result = get(c.url);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    ASSERT_EQ(stack_->requests().size(), before + 1);
    EXPECT_EQ(stack_->requests().back().path, c.request_path);
    EXPECT_EQ(address_bar(result->body), c.current_addr);
    EXPECT_EQ(document_title(result->body), "Meshlark · " + c.title);
    EXPECT_TRUE(contains(result->body, "&#x1F4C4; " + c.meta_path + "</span>")) << result->body;
    EXPECT_EQ(page_body(result->body), "<p>Hello</p>");
  }
}

// The rendered fragment of a page view in any dialect: everything inside
// the page body, whose last </div> ends the view.
std::string whole_page_body(const std::string& document) {
  const std::string open = "<div class=\"page-body\">";
  const std::size_t start = document.find(open);
  const std::size_t main_end = document.rfind("</main>");
  if (start == std::string::npos || main_end == std::string::npos) return {};
  // Pages may contain nested divs, so the first closing tag could cut the fragment short.
  // Searching backwards from </main> lands on the div that closes the page body.
  const std::size_t end = document.rfind("</div>", main_end);
  return document.substr(start + open.size(), end - start - open.size());
}

// The page view's line about the dialect, which sits outside the page body.
std::string dialect_bar(const std::string& document) {
  std::smatch match;
  // The dot does not match a line break, so the bar must sit on one line with the page body
  // opening on the next. The class pattern also accepts extra class names after dialect-bar. The
  // whole match is returned, not just the text inside, so callers can check the class too.
  static const std::regex bar(R"re(<div class="dialect-bar[^"]*">(.*)</div>\n<div class="page-body">)re");
  return std::regex_search(document, match, bar) ? match[0].str() : "<no dialect bar>";
}

TEST_F(PageRoutesTest, MicronDialectComesFromTheSettingOrTheQuery) {
  // The page must render differently in the two dialects. Standard Micron reads `Ff00 as three hex
  // digits, giving #ff0000, and leaves "Red" as the text.
  const std::string page = "`Ff00Red`f and `[Up`:/page/up.mu]";
  serve_page(page);
  make_ready();
  const std::string hash = kHash;
  // The expected fragments come straight from the renderers, so the test checks which one was
  // chosen and not their details. If both gave the same output, the comparisons below would prove
  // nothing, hence the assertions that follow.
  const std::string standard = micron::render_standard_micron(page, hash).html;
  const std::string meshlark = micron::micron_to_html(page, hash);
  ASSERT_NE(standard, meshlark);
  ASSERT_TRUE(contains(standard, "<span style=\"color:#ff0000\">Red</span>"));
  ASSERT_TRUE(contains(standard, "href=\"/page/" + hash + "/up.mu\""));

  // A known dialect in the query wins over the setting, and an unknown one such as "bogus" falls
  // back to the setting. The switch link names the dialect not in use and keeps the route: /go
  // stays /go, with the address encoded again (/ becomes %2F) and & written as &amp;.
  const struct {
    const char* setting;  // nullptr: no settings file
    std::string url;
    const std::string& fragment;
    std::string switch_href;
    const char* switch_label;
  } cases[] = {
      {nullptr, "/page/" + hash, meshlark, "/page/" + hash + "/index.mu?micron=standard", "standard"},
      {nullptr, "/page/" + hash + "?micron=standard", standard, "/page/" + hash + "/index.mu?micron=meshlark",
       "Meshlark"},
      {"standard", "/page/" + hash + "/index.mu", standard, "/page/" + hash + "/index.mu?micron=meshlark", "Meshlark"},
      {"standard", "/page/" + hash + "/index.mu?micron=meshlark", meshlark,
       "/page/" + hash + "/index.mu?micron=standard", "standard"},
      {"standard", "/page/" + hash + "/index.mu?micron=bogus", standard, "/page/" + hash + "/index.mu?micron=meshlark",
       "Meshlark"},
      {"meshlark", "/go?addr=" + hash + "&micron=standard", standard, "/go?addr=" + hash + "&amp;micron=meshlark",
       "Meshlark"},
      {"meshlark", "/go?addr=" + hash + "/a%20b.mu", meshlark, "/go?addr=" + hash + "%2Fa%20b.mu&amp;micron=standard",
       "standard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A saved setting lasts into the following cases, so the rows without a settings file have to
    // come first.
    if (c.setting) {
      state_->settings.save_settings(base::Json{{"micron_dialect", c.setting}});
    }
    auto result = get(c.url);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(whole_page_body(result->body), c.fragment);
    const std::string bar = dialect_bar(result->body);
    // The fragment member is a reference, so comparing its address with that of the standard
    // rendering tells which dialect the row expects without another column.
    EXPECT_TRUE(contains(bar, std::string("Rendered as ") + (&c.fragment == &standard ? "standard" : "Meshlark")))
        << bar;
    EXPECT_TRUE(contains(bar, "<a class=\"dialect-switch\" href=\"" + c.switch_href + "\">" + c.switch_label + "</a>"))
        << bar;
  }
  // The address bar and the history keep the address as typed.
  EXPECT_EQ(address_bar(get("/go?addr=" + hash + "&micron=standard")->body), hash);
}

// The first three texts each hold something taken as a sign of standard Micron: a #! line, a link
// with a full hash and :/page/ path, and a three-digit hex colour. The last one, with a named
// colour and the other dialect's bold marks, must not bring up the hint.
TEST_F(PageRoutesTest, SignsOfStandardMicronOfferTheSwitch) {
  const struct {
    const char* page;
    bool suggest;
  } cases[] = {
      {"#!c=0\n>Title", true},
      {"`[Home`0123456789abcdef0123456789abcdef:/page/index.mu]", true},
      {"`Ff00Red`f", true},
      {"> Title\n`!bold`!!` and `Fred`red`f", false},
  };
  make_ready();
  const std::string hashes[] = {"10000000000000000000000000000000", "20000000000000000000000000000000",
                                "30000000000000000000000000000000", "40000000000000000000000000000000"};
  // Each text gets its own node, and hashes and cases are matched by index, so a new case needs a
  // new hash as well.
  for (std::size_t i = 0; i < std::size(cases); ++i) serve_page(cases[i].page, hashes[i]);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].page);
    const std::string document = get("/page/" + hashes[i])->body;
    const std::string bar = dialect_bar(document);
    EXPECT_EQ(contains(bar, "This page looks like standard Micron."), cases[i].suggest) << bar;
    EXPECT_EQ(contains(bar, "dialect-bar suggest"), cases[i].suggest) << bar;
    // Rendered as standard, no page asks for the switch again.
    const std::string as_standard = dialect_bar(get("/page/" + hashes[i] + "?micron=standard")->body);
    EXPECT_FALSE(contains(as_standard, "looks like")) << as_standard;
  }
}

// Under /go a trailing slash is a path of its own and is fetched as /page/. Here it is refused
// with 404, as is an empty hash, before the stack is used.
TEST_F(PageRoutesTest, PageUrlWithATrailingSlashIsNotAPage) {
  make_ready();
  for (const char* url : {"/page/0123456789abcdef0123456789abcdef/", "/page/", "/page//index.mu"}) {
    SCOPED_TRACE(url);
    auto result = get(url);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
  }
  EXPECT_EQ(stack_->total_calls(), 0);
}

TEST_F(PageRoutesTest, UpperCaseHashIsFetchedLowerButShownAsTyped) {
  // A link target starting with a slash belongs to the current node and takes the hash as typed,
  // so /about.mu gets the upper-case one. The second target carries its own hash, ffff, and keeps
  // it.
  serve_page("`[About`=/about.mu`\n`[Elsewhere`=ffff/x.mu`");
  make_ready();
  auto result = get(std::string("/go?addr=") + kUpperHash);
  ASSERT_TRUE(result);
  ASSERT_EQ(stack_->requests().size(), 1u);
  // The ten characters kept in the title are digits, which look the same in both spellings, so the
  // case of the hash is checked on the meta line and address bar below.
  EXPECT_EQ(document_title(result->body), "Meshlark · 0123456789.../index.mu");
  EXPECT_TRUE(contains(result->body, std::string("&#x1F4E1; ") + kUpperHash + "</span>"));
  EXPECT_EQ(address_bar(result->body), kUpperHash);
  const std::string body = page_body(result->body);
  EXPECT_TRUE(contains(body, std::string("href=\"/page/") + kUpperHash + "/about.mu\"")) << body;
  EXPECT_TRUE(contains(body, "href=\"/page/ffff/x.mu\"")) << body;
}

// make_ready is left out on purpose. Even the malformed xyz gets the readiness sentence, which
// shows that readiness is tested before the address is looked at.
TEST_F(PageRoutesTest, BeforeReadinessEveryAddressGetsTheReadinessSentence) {
  serve_page("never fetched");
  for (const char* url : {"/go?addr=0123456789abcdef0123456789abcdef", "/go?addr=xyz", "/page/xyz",
                          "/page/0123456789abcdef0123456789abcdef/a.mu"}) {
    SCOPED_TRACE(url);
    auto result = get(url);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(contains(result->body, "<div class=\"error-box\">"));
    EXPECT_TRUE(contains(result->body, "<div>" + std::string(kNotReadySentence) + "</div>"));
    EXPECT_EQ(document_title(result->body), "Meshlark · Error");
  }
  EXPECT_EQ(stack_->total_calls(), 0);
}

TEST_F(PageRoutesTest, FetchErrorsShowTheErrorViewWithStatus200) {
  ScriptedNode unreachable;
  // Sixteen bytes of 0xee are the thirty-two e's of the last URL below, and the script never finds
  // a path to them.
  unreachable.destination_hash = Bytes(16, 0xee);
  unreachable.path = PathScript::never();
  stack_->add_node(unreachable);
  make_ready();
  // The sentence quotes the hash trimmed and lower-cased, with its quotes HTML-escaped: " XyZ " is
  // reported as &#x27;xyz&#x27;.
  const std::pair<std::string, std::string> cases[] = {
      {"/go?addr=xyz", "Invalid destination hash: &#x27;xyz&#x27;"},
      {"/go?addr=%20XyZ%20", "Invalid destination hash: &#x27;xyz&#x27;"},
      {"/go?addr=eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
       "No path to destination. The node may be offline, out of range, or the hash may be wrong."},
  };
  for (const auto& [url, sentence] : cases) {
    SCOPED_TRACE(url);
    auto result = get(url);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(contains(result->body, "&#x26A0; Could not load page"));
    EXPECT_TRUE(contains(result->body, "<div>" + sentence + "</div>")) << result->body;
    EXPECT_TRUE(contains(result->body, "Make sure Reticulum is running and the destination hash is correct."));
    // An address that failed to load offers no star, so it cannot be bookmarked from this view.
    EXPECT_FALSE(contains(result->body, "id=\"bm-star\""));
  }
  // The address bar keeps what was typed, trimmed.
  EXPECT_EQ(address_bar(get("/go?addr=%20XyZ%20")->body), "XyZ");
}

TEST_F(PageRoutesTest, EmptyPageAndPageMarkupAreShownAsText) {
  serve_page("");
  serve_page("<script>alert('x')</script>\n`[Click`=javascript:alert(1)`\n\"quoted\" & <b>bold</b>",
             "ffffffffffffffffffffffffffffffff");
  make_ready();
  EXPECT_EQ(page_body(get(std::string("/page/") + kHash)->body), "<p class=\"empty\">This page is empty.</p>");

  const std::string body = page_body(get("/page/ffffffffffffffffffffffffffffffff")->body);
  EXPECT_FALSE(contains(body, "<script"));
  EXPECT_FALSE(contains(body, "<b>"));
  EXPECT_TRUE(contains(body, "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"));
  EXPECT_TRUE(contains(body, "&quot;quoted&quot; &amp; &lt;b&gt;bold&lt;/b&gt;"));
  // Every link leads back to the page route.
  std::regex href(R"re(href="([^"]*)")re");
  // The count is checked after the loop, because with no links found the loop would pass without
  // testing anything. The javascript: target must come out as a path below /page/.
  int links = 0;
  for (std::sregex_iterator it(body.begin(), body.end(), href), end; it != end; ++it, ++links) {
    EXPECT_TRUE((*it)[1].str().starts_with("/page/")) << (*it)[1].str();
  }
  EXPECT_EQ(links, 1);
}

TEST_F(PageRoutesTest, StarIsFilledOnlyForTheExactCurrentAddress) {
  serve_page("x");
  make_ready();
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // next request reads it. Giving the stream a name would need an explicit close.
  std::ofstream(dir_ / "bookmarks.json") << "[{\"addr\": \"" << kHash << "\", \"label\": \"Bare\"}]";
  const std::string filled = "class=\"bm-star saved\"";
  EXPECT_TRUE(contains(get(std::string("/go?addr=") + kHash)->body, filled));
  // Both URLs show the same page, but here the current address is the hash plus /index.mu, which
  // does not equal the bare bookmark.
  auto through_link = get(std::string("/page/") + kHash);
  EXPECT_TRUE(contains(through_link->body, "id=\"bm-star\""));
  EXPECT_FALSE(contains(through_link->body, filled));

  std::ofstream(dir_ / "bookmarks.json") << "[{\"addr\": \"" << kHash << "/index.mu\", \"label\": \"L\"}]";
  EXPECT_FALSE(contains(get(std::string("/go?addr=") + kHash)->body, filled));
  EXPECT_TRUE(contains(get(std::string("/page/") + kHash)->body, filled));

  // A file that is not a bookmark list counts as no bookmarks.
  std::ofstream(dir_ / "bookmarks.json") << "{\"addr\": 1}";
  auto result = get(std::string("/page/") + kHash);
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(contains(result->body, filled));
}

TEST_F(PageRoutesTest, StackErrorDuringAFetchIsTheServersGeneric500) {
  // "abcd" is valid hex but only two bytes, so it passes the check that rejects xyz and fails in
  // the stack instead. That ends in status 500 and not in the error view with 200.
  stack_->require_hash_length(16);
  make_ready();
  EXPECT_EQ(get("/go?addr=abcd")->status, 500);
  EXPECT_EQ(get("/raw/abcd")->status, 500);
}

TEST_F(PageRoutesTest, RawAnswersThePageTextAsPlainText) {
  // The pairs C3 A9 are valid UTF-8 and stay as they are, while a lone FF is not and becomes EF BF
  // BD, the replacement character. A hex escape takes in each hex digit after it, so text starting
  // with a digit or a to f must not directly follow one.
  serve_page("> Title\n\xC3\xA9t\xC3\xA9 \xFF end");
  make_ready();
  auto result = get(std::string("/raw/") + kHash);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(result->body, "> Title\n\xC3\xA9t\xC3\xA9 \xEF\xBF\xBD end");

  // A leading space and upper-case digits are tolerated in raw addresses too, since the second
  // request still reaches the node.
  result = get(std::string("/raw/%20") + kUpperHash + "/docs/a.mu");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/page/index.mu", "/page/docs/a.mu"}));
  EXPECT_EQ(get(std::string("/raw/") + kHash + "/")->status, 404);
}

TEST_F(PageRoutesTest, RawZeroBytesIsAnEmptyPageNotAnError) {
  serve_page("");
  make_ready();
  auto result = get(std::string("/raw/") + kHash);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");
}

// Unlike the page view, the raw route reports trouble in the status: 503 before readiness and 500
// for a failed fetch. Messages are plain text, so the quotes around 'xyz' are not escaped.
TEST_F(PageRoutesTest, RawErrorsAndReadiness) {
  auto not_ready = get(std::string("/raw/") + kHash);
  EXPECT_EQ(not_ready->status, 503);
  EXPECT_EQ(not_ready->body, "Reticulum not ready");
  EXPECT_EQ(not_ready->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(stack_->total_calls(), 0);

  ScriptedNode silent;
  silent.destination_hash = *base::hex_decode(kHash);
  // This node accepts the link and the request but answers with nothing, which is an error. A page
  // of zero bytes, as in the test before, is a real answer.
  silent.link = LinkScript{
      {mesh::testing::step::establish(), mesh::testing::step::await_request(), mesh::testing::step::respond_nothing()},
      false};
  stack_->add_node(silent);
  make_ready();
  auto empty = get(std::string("/raw/") + kHash);
  EXPECT_EQ(empty->status, 500);
  EXPECT_EQ(empty->body, "Error: Node returned an empty response.");
  auto invalid = get("/raw/xyz");
  EXPECT_EQ(invalid->status, 500);
  EXPECT_EQ(invalid->body, "Error: Invalid destination hash: 'xyz'");
  EXPECT_EQ(invalid->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PageRoutesTest, NodesViewListsWhatTheStackAnnounced) {
  register_announce_listeners(*stack_, state_->browse);
  make_ready();
  stack_->announce("nomadnetwork.node", *base::hex_decode(kHash), Bytes{'<', 'b', '>', 'N'});
  // Announces are delivered in the background, so the view could miss the node without this wait.
  ASSERT_TRUE(stack_->wait_announces_delivered());
  auto result = get("/nodes");
  ASSERT_TRUE(result);
  EXPECT_TRUE(contains(result->body, "1 node discovered this session"));
  EXPECT_TRUE(contains(result->body, "&lt;b&gt;N"));
  EXPECT_TRUE(contains(result->body, std::string("href=\"/page/") + kHash + "\""));
}

// Page views block their request threads for the whole fetch while other
// requests, announces and readers of the node table carry on.
TEST_F(PageRoutesTest, ConcurrentPageViewsAnnouncesAndReadersShareNothing) {
  constexpr int kNodes = 6;
  std::vector<std::string> hashes;
  for (int i = 0; i < kNodes; ++i) {
    // The nodes get hashes of repeated bytes 0x10 to 0x15, and each page names its hash, so a
    // reply that reached the wrong request shows up as a mismatch.
    std::string hex = base::hexrep(Bytes(16, static_cast<std::uint8_t>(0x10 + i)));
    hashes.push_back(hex);
    ScriptedNode node;
    node.destination_hash = *base::hex_decode(hex);
    node.path = i % 2 ? PathScript::found_at(i) : PathScript::known();
    node.link = LinkScript{{mesh::testing::step::establish(), mesh::testing::step::await_request(),
                            mesh::testing::step::pause(milliseconds(i)),
                            mesh::testing::step::respond_text("page " + hex), mesh::testing::step::close()},
                           false};
    stack_->add_node(node);
  }
  register_announce_listeners(*stack_, state_->browse);
  make_ready();

  // The threads only count mismatches, and the main thread reports the total after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // Thread 0 visits nodes 0 to 3 and thread 7 nodes 1 to 4, while threads 0 and 6 walk the
        // same ones, so a page is also fetched by several threads at about the same time.
        const std::string& hex = hashes[(t + round) % kNodes];
        auto view = get((round % 2 ? "/page/" : "/go?addr=") + hex);
        if (!view || view->status != 200 || page_body(view->body) != "<p>page " + hex + "</p>") wrong.fetch_add(1);
        auto raw = get("/raw/" + hex + "/index.mu");
        if (!raw || raw->status != 200 || raw->body != "page " + hex) wrong.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    // Fifty announces over six nodes reach each node several times, and the table must still end
    // with six entries. The name ends in one digit, which works for up to ten nodes.
    for (int round = 0; round < 50; ++round) {
      stack_->announce("nomadnetwork.node", *base::hex_decode(hashes[round % kNodes]),
                       Bytes{'n', static_cast<std::uint8_t>('0' + round % kNodes)});
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 10; ++round) {
      auto nodes = get("/nodes");
      if (!nodes || nodes->status != 200) wrong.fetch_add(1);
    }
  });
  for (auto& thread : threads) thread.join();
  // The joins come first so that the announcing thread has issued its last announce before
  // delivery is awaited.
  ASSERT_TRUE(stack_->wait_announces_delivered());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(state_->discovered_nodes.size(), static_cast<std::size_t>(kNodes));
  EXPECT_TRUE(contains(get("/nodes")->body, "6 nodes discovered this session"));
}

}  // namespace
}  // namespace meshlark::browse
