// The shell's views and the bookmark routes over HTTP, as a browser sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "browse/routes.h"
#include "browse/shell_views.h"
#include "support/web_fixture.h"

namespace meshlark::browse {
namespace {

namespace testing = web::testing;
using web::HttpServer;
using web::Params;
using web::render_template;
using web::SUPPORT_URL;

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// Returns the text after the first opening marker up to the next closing one. Without the opening
// marker the result names it, so a failed comparison says what was missing. Without a closing
// marker the rest of the document is returned, because substr cuts an overlong length to what is
// left.
std::string between(const std::string& html, const std::string& open, const std::string& close) {
  auto start = html.find(open);
  if (start == std::string::npos) return "<missing " + open + ">";
  start += open.size();
  return html.substr(start, html.find(close, start) - start);
}

// Cuts away the frame around the view, so that checks for absent text are not upset by what the
// surrounding page holds.
std::string content_of(const std::string& html) { return between(html, "<main id=\"content\">", "</main>"); }

// Counts matches that do not overlap, moving on by the length of the part after each hit. The part
// must not be empty, or the search would stay in one place for ever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The node table shows these times as times of day: with 1734566400 as midnight, 90 seconds later
// appears as 00:01:30. Tests can therefore write times as offsets from midnight.
LocalTime at(std::int64_t unix_seconds) { return LocalTime(std::chrono::seconds(unix_seconds)); }

// Starts a server that has the shell routes alone. Links to /page/ are therefore compared as text
// and not followed. Tests fill the node tables, settings and messages through the same state
// object that the views read.
class ShellRoutesTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start([](HttpServer& server, app::State& state) { install_shell_routes(server.routes(), state.browse); });
  }
  // GETs `path`, expecting an HTML view with status 200.
  std::string view(const std::string& path) {
    auto result = get(path);
    // The fatal gtest assertions need a function that returns void, so a missing reply is recorded
    // here and an empty document returned. That avoids reading a null result and lets the caller's
    // own checks fail normally.
    if (!result) {
      ADD_FAILURE() << "no reply for " << path;
      return {};
    }
    EXPECT_EQ(result->status, 200) << path;
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    return result->body;
  }
};

TEST_F(ShellRoutesTest, HomeViewShowsWelcomeDirectoryAndClosingCard) {
  const std::string html = view("/");
  EXPECT_EQ(between(html, "<title>", "</title>"), "Meshlark");
  // With no address given, both the address bar and the script constant must be empty strings; the
  // constant is still defined.
  EXPECT_THAT(html, HasSubstr("value=\"\""));
  EXPECT_THAT(html, HasSubstr("const CURRENT_ADDR = \"\";"));
  const std::string content = content_of(html);
  // Line breaks and indentation are part of the expected text, so a change in the template's
  // layout alone makes these checks fail.
  EXPECT_THAT(content, HasSubstr("<div class=\"welcome\">\n  <h1>MESHLARK</h1>\n"
                                 "  <p>Browse Nomad Network \u00b5-pages over Reticulum \u2014 right in your web "
                                 "browser.</p>\n"
                                 "  <p>Paste a node\u2019s destination hash into the address bar above to get "
                                 "started.</p>\n"
                                 "  <div class=\"hint\">Example:&nbsp;<b>a1b2c3d4e5f6\u2026</b>&nbsp;or&nbsp;"
                                 "<b>a1b2c3\u2026/page/about.mu</b></div>\n</div>"));
  EXPECT_THAT(content, HasSubstr("<h2>&#x1F4E1; NODE DIRECTORY</h2>"));
  EXPECT_THAT(content, HasSubstr("<p class=\"node-dir-intro\">Known nodes on the Nomad Network. More nodes appear "
                                 "automatically in the <a href=\"/nodes\">Nodes</a> tab as they announce.</p>"));
  // The built-in entries carry no hash: dimmed, no link, the "hash unknown" chip.
  // (The closing card has the same classes.)
  EXPECT_EQ(count_of(content, "<div class=\"node-card no-hash\">"), NODE_DIRECTORY.size() + 1);
  // The closing card shares the no-hash class but has neither of these two tags, hence one less
  // than the count above. Giving a built-in entry a hash would turn its card into a link and
  // change these counts as well as the check for link cards below.
  EXPECT_EQ(count_of(content, "<span class=\"node-tag unknown\">hash unknown</span>"), NODE_DIRECTORY.size());
  EXPECT_EQ(count_of(content, "<span class=\"node-tag\">community</span>"), NODE_DIRECTORY.size());
  EXPECT_THAT(content, Not(HasSubstr("<a class=\"node-card\"")));
  for (const auto& entry : NODE_DIRECTORY) {
    EXPECT_THAT(content, HasSubstr("<div class=\"node-name\">" + entry.name + "</div>"));
    // A hash is either left out or complete: sixteen bytes written as 32 hex digits.
    EXPECT_TRUE(entry.hash.empty() || entry.hash.size() == 32) << entry.name;
  }
  // The closing card comes last, with its two tags and external links.
  const std::string closing = content.substr(content.rfind("<div class=\"node-card no-hash\">"));
  EXPECT_THAT(closing, HasSubstr("<div class=\"node-name\">&#x1F50D; Discover More Nodes</div>"));
  EXPECT_THAT(closing, HasSubstr("Nomad Network nodes are discovered automatically via Reticulum announces. Check "
                                 "the <a href=\"/nodes\">Nodes</a> tab for live nodes discovered this session. You "
                                 "can also find backbone connection info at <a href=\"https://"));
  EXPECT_EQ(count_of(closing, "target=\"_blank\" rel=\"noopener noreferrer\""), 2u);
  EXPECT_THAT(closing, HasSubstr("<span class=\"node-tag\">discovery</span><span class=\"node-tag\">backbone</span>"));
}

TEST_F(ShellRoutesTest, DirectoryEntryWithAHashIsALinkCardShowingTwentyCharacters) {
  // The built-in entries have no hash, so the link card is rendered from a directory made up here,
  // straight through the template and without a request. Name, description and tags each hold a
  // character that must be escaped.
  const std::vector<DirectoryEntry> directory = {
      {"Node <One>", "0123456789abcdef0123456789abcdef", "Says \"hi\".", {"community", "a&b"}},
      {"Node Two", "", "No hash.", {"community"}}};
  const std::string content = content_of(render_template("welcome", home_params(directory)));
  // The link carries all 32 digits, while the card shows the first twenty, 0123456789abcdef0123,
  // followed by an ellipsis.
  EXPECT_THAT(content, HasSubstr("<a class=\"node-card\" href=\"/page/0123456789abcdef0123456789abcdef\">\n"
                                 "      <div class=\"node-main\">\n"
                                 "        <div class=\"node-name\">Node &lt;One&gt;</div>\n"
                                 "        <div class=\"node-desc\">Says &quot;hi&quot;.</div>\n"
                                 "        <div class=\"tags\"><span class=\"node-tag\">community</span>"
                                 "<span class=\"node-tag\">a&amp;b</span></div>\n"
                                 "      </div>\n"
                                 "      <div class=\"node-hash\">0123456789abcdef0123\u2026</div>\n"
                                 "    </a>"));
  EXPECT_THAT(content, HasSubstr("<div class=\"node-card no-hash\">\n"
                                 "      <div class=\"node-main\">\n"
                                 "        <div class=\"node-name\">Node Two</div>\n"
                                 "        <div class=\"node-desc\">No hash.</div>\n"
                                 "        <div class=\"tags\"><span class=\"node-tag\">community</span>"
                                 "<span class=\"node-tag unknown\">hash unknown</span></div>"));
  // Cards keep the directory's order, before the closing card.
  EXPECT_LT(content.find("Node &lt;One&gt;"), content.find("Node Two"));
  EXPECT_LT(content.find("Node Two"), content.find("Discover More Nodes"));
}

TEST_F(ShellRoutesTest, NodesViewWithoutNodesShowsTheEmptyStateAndStillReloads) {
  const std::string html = view("/nodes");
  EXPECT_EQ(between(html, "<title>", "</title>"), "Meshlark");
  const std::string content = content_of(html);
  EXPECT_THAT(content, HasSubstr("<h1>&#x2B21; DISCOVERED NODES</h1>"));
  EXPECT_THAT(content, HasSubstr("<p class=\"subtitle\"><span class=\"dot\"></span>Passively listening for Nomad "
                                 "Network node announces over Reticulum. Nodes appear here as they announce "
                                 "themselves.</p>"));
  EXPECT_THAT(content, HasSubstr("<div class=\"nodes-empty\">\n"
                                 "    <span class=\"big\">&#x1F4E1;</span>\n"
                                 "    <div>No nodes discovered yet.</div>\n"
                                 "    <div>Nodes announce periodically \u2014 check back in a minute.</div>\n"
                                 "    <div class=\"nodes-note\">Announces are received passively; no requests are "
                                 "sent.</div>\n"
                                 "  </div>"));
  EXPECT_THAT(content, Not(HasSubstr("<table")));
  EXPECT_THAT(content, Not(HasSubstr("nodes-footer")));
  // The timer of 90000 ms is the 90 seconds named in the footer of a filled list. It has to run on
  // the empty view too, or a page opened before the first announce would go on showing no nodes.
  EXPECT_THAT(content, HasSubstr("<script>setTimeout(function () { location.reload(); }, 90000);</script>"));
}

TEST_F(ShellRoutesTest, NodesViewListsNewestSightingFirstWithTimesOfDay) {
  // Node A first heard yesterday 23:59:00 and again today 00:01:30; node B
  // (no name yet) heard once in between; node C's name holds markup.
  const std::string hash_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string hash_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string hash_c = "cccccccccccccccccccccccccccccccc";
  const std::int64_t midnight = 1734566400;  // 2024-12-19 00:00:00 UTC
  // Nodes are recorded in the order A, C, B, A. The last sightings are then A at +90 s, B at +10 s
  // and C at -30 s, so the view must list A, B, C, which is neither the order of arrival nor that
  // of the first sighting.
  state().discovered_nodes.record(hash_a, "Alpha", at(midnight - 60));
  state().discovered_nodes.record(hash_c, "<b>Bold</b>", at(midnight - 30));
  state().discovered_nodes.record(hash_b, "", at(midnight + 10));
  // A second sighting without a name must not wipe out the known one. It moves the last-seen time
  // and raises the count to 2, while the first-seen time stays 23:59:00.
  state().discovered_nodes.record(hash_a, "", at(midnight + 90));

  const std::string content = content_of(view("/nodes"));
  EXPECT_THAT(content, HasSubstr("<tr><th>Node</th><th>Hash</th><th>First Seen</th><th>Last Seen</th>"
                                 "<th>Announces</th><th></th></tr>"));
  EXPECT_THAT(content, HasSubstr("<tr>\n"
                                 "        <td><span class=\"node-name\">Alpha</span></td>\n"
                                 "        <td><span class=\"node-hash\">aaaaaaaaaaaaaaaaaaaa\u2026</span></td>\n"
                                 "        <td>23:59:00</td>\n"
                                 "        <td>00:01:30</td>\n"
                                 "        <td><span class=\"node-count\">2</span></td>\n"
                                 "        <td><a class=\"visit-btn\" href=\"/page/" +
                                 hash_a +
                                 "\">Visit</a></td>\n"
                                 "      </tr>"));
  // A node that has not given a name still gets a row, with a placeholder in place of the name.
  EXPECT_THAT(content, HasSubstr("<td><span class=\"node-name unknown\">unnamed node</span></td>"));
  EXPECT_THAT(content, HasSubstr("<td><span class=\"node-name\">&lt;b&gt;Bold&lt;/b&gt;</span></td>"));
  EXPECT_LT(content.find(hash_a), content.find(hash_b));
  EXPECT_LT(content.find(hash_b), content.find(hash_c));
  EXPECT_THAT(content, HasSubstr("<div class=\"nodes-footer\"><span>3 nodes discovered this session</span>"
                                 "<span>Auto-refreshes every 90s</span></div>"));
  EXPECT_THAT(content, Not(HasSubstr("nodes-empty")));
  EXPECT_THAT(content, HasSubstr("location.reload(); }, 90000);"));
}

// Exactly one node takes the singular. The second hash differs from the first in its leading
// digit, so it counts as another node and not as a repeat.
TEST_F(ShellRoutesTest, NodesFooterCountsOneNodeInTheSingular) {
  state().discovered_nodes.record("0123456789abcdef0123456789abcdef", "Solo", at(1734566400));
  EXPECT_THAT(content_of(view("/nodes")), HasSubstr("<span>1 node discovered this session</span>"));
  state().discovered_nodes.record("1123456789abcdef0123456789abcdef", "Duo", at(1734566401));
  EXPECT_THAT(content_of(view("/nodes")), HasSubstr("<span>2 nodes discovered this session</span>"));
}

// Rows of a list as the view writes them: each starts on its own line.
std::size_t rows_in(const std::string& html) { return count_of(html, "      <tr>\n        <td>"); }

TEST_F(ShellRoutesTest, NodesViewShowsTheNewestFiveHundredUnlessAskedForAll) {
  const std::int64_t start = 1734566400;
  // Pads the number with zeros to 32 hex digits, so 500 becomes 1f4 after 29 zeros. The buffer has
  // one more byte for the terminating null.
  auto hash_of = [](int i) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", i);
    return std::string(text);
  };
  // This makes 501 nodes, one more than the view lists by default. Times rise with the number, so
  // node 500 is the newest and node 0 is the one left out.
  for (int i = 0; i <= 500; ++i)
    state().discovered_nodes.record(hash_of(i), "Node " + std::to_string(i), at(start + i));

  const std::string limited = content_of(view("/nodes"));
  // The header row opens with th and not td, so it is not among the rows counted.
  EXPECT_EQ(rows_in(limited), 500u);
  EXPECT_THAT(limited, HasSubstr("/page/" + hash_of(500) + "\""));
  EXPECT_THAT(limited, Not(HasSubstr("/page/" + hash_of(0) + "\"")));  // the oldest waits for "Show all"
  // The footer counts the nodes that are known and not the rows on show, so it says 501 even when
  // 500 are listed.
  EXPECT_THAT(limited, HasSubstr("<div class=\"nodes-footer\"><span>501 nodes discovered this session</span>"));
  EXPECT_THAT(limited, HasSubstr("<p class=\"nodes-more\">Showing the newest 500 of 501 nodes. "
                                 "<a href=\"/nodes?all=1\">Show all</a></p>"));

  const std::string all = content_of(view("/nodes?all=1"));
  EXPECT_EQ(rows_in(all), 501u);
  EXPECT_THAT(all, HasSubstr("/page/" + hash_of(0) + "\""));
  EXPECT_THAT(all, Not(HasSubstr("nodes-more")));
  // The parameter's value matters and not just its presence: all=0 keeps the limit.
  EXPECT_EQ(rows_in(content_of(view("/nodes?all=0"))), 500u);
}

TEST_F(ShellRoutesTest, NodesHeardInEarlierRunsAreListedBelowWithHowLongAgo) {
  // The clock is read once so that the ages below are all measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  using std::chrono::minutes;
  const std::string again = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string quiet = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string unnamed = "cccccccccccccccccccccccccccccccc";
  const std::string forgotten = "dddddddddddddddddddddddddddddddd";
  // Each entry holds hash, name, first heard and last heard. The extra minute keeps two ages clear
  // of a unit boundary, so 2 h 1 min reads "2 h ago" and 5 days 1 min reads "5 days ago". The list
  // is not in display order, and the last entry, at 31 days, is past the default limit of 30.
  state().remembered_nodes.replace({
      {again, "Again", now - hours(100), now - hours(50)},
      {quiet, "Quiet <i>node</i>", now - hours(100), now - hours(2) - minutes(1)},
      {unnamed, "", now - hours(100), now - hours(24 * 5) - minutes(1)},
      {forgotten, "Forgotten", now - hours(24 * 40), now - hours(24 * 31)},
  });

  // Nothing heard this session yet: the empty state, then the earlier runs' nodes.
  std::string content = content_of(view("/nodes"));
  EXPECT_THAT(content, HasSubstr("No nodes discovered yet."));
  EXPECT_LT(content.find("nodes-empty"), content.find("Heard before"));
  // Remembered nodes are enough to bring up the filter box, even while this session's list is
  // empty.
  EXPECT_THAT(content, HasSubstr("<input id=\"nodes-filter\""));
  EXPECT_THAT(content, HasSubstr("<tr><th>Node</th><th>Hash</th><th>Last Heard</th><th></th></tr>"));
  EXPECT_THAT(content, HasSubstr("      <tr>\n"
                                 "        <td><span class=\"node-name\">Quiet &lt;i&gt;node&lt;/i&gt;</span></td>\n"
                                 "        <td><span class=\"node-hash\">bbbbbbbbbbbbbbbbbbbb\u2026</span></td>\n"
                                 "        <td>2 h ago</td>\n"
                                 "        <td><a class=\"visit-btn\" href=\"/page/" +
                                 quiet +
                                 "\">Visit</a></td>\n"
                                 "      </tr>\n"));
  EXPECT_THAT(content, HasSubstr("<td><span class=\"node-name unknown\">unnamed node</span></td>\n"
                                 "        <td><span class=\"node-hash\">cccccccccccccccccccc\u2026</span></td>\n"
                                 "        <td>5 days ago</td>"));
  // Four nodes were put in, but the one past the limit is left out of the count as well as the
  // list.
  EXPECT_THAT(content, HasSubstr("<span>3 nodes heard before</span>"));
  EXPECT_THAT(content, HasSubstr("each is forgotten 30 days after it was last heard"));
  EXPECT_THAT(content, Not(HasSubstr(forgotten)));      // older than forget_after_days
  EXPECT_LT(content.find(quiet), content.find(again));  // newest first
  EXPECT_LT(content.find(again), content.find(unnamed));

  // Heard again: in this session's table, no longer under "Heard before".
  state().discovered_nodes.record(again, "Again", std::chrono::system_clock::now());
  content = content_of(view("/nodes"));
  // One link in the whole view means the node is not listed twice, and the next check places it in
  // the upper table.
  EXPECT_EQ(count_of(content, "/page/" + again + "\""), 1u);
  EXPECT_LT(content.find("/page/" + again + "\""), content.find("Heard before"));
  EXPECT_THAT(content, HasSubstr("<span>1 node discovered this session</span>"));
  EXPECT_THAT(content, HasSubstr("<span>2 nodes heard before</span>"));

  // A shorter memory in the settings hides what it no longer keeps.
  state().settings.save_settings(base::Json{{"forget_after_days", 3}});
  content = content_of(view("/nodes"));
  EXPECT_THAT(content, HasSubstr("<span>1 node heard before</span>"));
  EXPECT_THAT(content, Not(HasSubstr(unnamed)));
}

TEST_F(ShellRoutesTest, NodesFilterBoxShowsOnlyWhenThereAreNodes) {
  // No node has been heard or remembered at this point, so there is nothing to filter. One node
  // from this session is enough to bring the box up.
  EXPECT_THAT(content_of(view("/nodes")), Not(HasSubstr("<input id=\"nodes-filter\"")));
  state().discovered_nodes.record("0123456789abcdef0123456789abcdef", "Solo", at(1734566400));
  EXPECT_THAT(content_of(view("/nodes")), HasSubstr("<input id=\"nodes-filter\" class=\"nodes-filter\" type=\"search\" "
                                                    "placeholder=\"filter by name or hash\""));
}

TEST_F(ShellRoutesTest, AboutViewIsStaticWithItsSectionsInOrder) {
  const std::string html = view("/about");
  EXPECT_EQ(between(html, "<title>", "</title>"), "Meshlark \u00b7 About");
  const std::string content = content_of(html);
  EXPECT_THAT(content, HasSubstr("<div class=\"about-page\">\n  <h1>Meshlark</h1>\n  <p class=\"tagline\">Browse "
                                 "Nomad Network \u00b5-pages and send LXMF messages \u2014 all in your web "
                                 "browser.</p>\n  <hr>"));
  const char* sections[] = {
      "What is this?",          "Features",       "Privacy", "How to use it", "Command-line options",
      "What is Nomad Network?", "Who made this?", "Support", "Contributing",  "Version"};
  std::size_t position = 0;
  for (const char* section : sections) {
    // Each search starts where the last heading was found, so a heading that has moved ahead of
    // its predecessor is not found. The count after the loop then rules out headings missing from
    // this list.
    auto found = content.find("<h2>" + std::string(section) + "</h2>", position);
    ASSERT_NE(found, std::string::npos) << section;
    position = found;
  }
  EXPECT_EQ(count_of(content, "<h2>"), std::size(sections));
  // The version is written out here, so raising it in the program means changing this line too.
  EXPECT_THAT(content, HasSubstr("<h2>Version</h2>\n  <p>v0.2.0</p>"));
  EXPECT_THAT(content, HasSubstr("<p><code>--port PORT</code> \u2014 listen on a specific port (default: "
                                 "5000).</p>"));
  EXPECT_THAT(content, HasSubstr("<p>5. Click \u2606 on any page to bookmark it. Manage bookmarks at "
                                 "<code>/bookmarks</code>.</p>"));
  EXPECT_THAT(content, HasSubstr("<a class=\"support-btn\" href=\"" + std::string(SUPPORT_URL) +
                                 "\" target=\"_blank\" rel=\"noopener noreferrer\">\u2615 "));
  EXPECT_THAT(content, HasSubstr("<p>Learn more at <a href=\"https://reticulum.network/\" target=\"_blank\" "
                                 "rel=\"noopener noreferrer\">"));
  // Every external link opens in a new tab and sends no referrer.
  EXPECT_EQ(count_of(content, "href=\"https://"), count_of(content, "target=\"_blank\" rel=\"noopener noreferrer\""));
  EXPECT_THAT(content, Not(HasSubstr("<script")));
}

TEST_F(ShellRoutesTest, EveryViewShowsTheUnreadBadge) {
  // Twelve messages are inserted with the flag set, and the badge must show that number. The badge
  // is looked for in the whole document, not in the view's own content, because it belongs to the
  // frame shared by the four pages.
  for (int i = 0; i < 12; ++i) state().message_store.insert_front({{"id", std::to_string(i)}}, true);
  for (const char* path : {"/", "/nodes", "/bookmarks", "/about"}) {
    EXPECT_THAT(view(path), HasSubstr("Messages<span class=\"msg-badge\">12</span></a>")) << path;
  }
}

TEST_F(ShellRoutesTest, BookmarksViewListsCaptionsAndAddresses) {
  const std::string empty_list =
      between(content_of(view("/bookmarks")), "<div id=\"bm-list\" class=\"bm-list\">", "</div>");
  // The text is cut from just inside the list's opening tag, so the template's line break and
  // indentation are skipped before comparing.
  EXPECT_EQ(empty_list.substr(empty_list.find_first_not_of(" \n")),
            "<p class=\"bm-empty\">No bookmarks yet. Navigate to a \u00b5-page and click the \u2606 star to save "
            "it.</p>\n  ");

  // The file is replaced while the server is running, and the next view must show the new entries,
  // so the list cannot be held from the first request.
  write_file(bookmarks_file(),
             "[{\"addr\": \"a1/page/x.mu\", \"label\": \"Page X\"}, {\"addr\": \"b2\", \"label\": \"\"}]");
  const std::string html = view("/bookmarks");
  EXPECT_EQ(between(html, "<title>", "</title>"), "Meshlark \u00b7 Bookmarks");
  const std::string content = content_of(html);
  EXPECT_THAT(content, HasSubstr("<div class=\"bm-panel\">\n  <h2>&#x2605; BOOKMARKS</h2>"));
  // The button carries the address as a JSON string, quotes included, and those quotes become
  // &quot; inside the attribute. The script reverses this with JSON.parse, so the value it gets is
  // the stored address.
  EXPECT_THAT(content, HasSubstr("<div class=\"bm-item\">\n"
                                 "      <a href=\"/page/a1/page/x.mu\">Page X<span class=\"bm-addr\">a1/page/x.mu"
                                 "</span></a>\n"
                                 "      <button class=\"bm-del\" type=\"button\" title=\"Remove\" "
                                 "data-addr=\"&quot;a1/page/x.mu&quot;\" "
                                 "onclick=\"deleteBm(JSON.parse(this.dataset.addr), this)\">&#xD7;</button>\n"
                                 "    </div>"));
  // An empty label: the address is the caption.
  EXPECT_THAT(content, HasSubstr("<a href=\"/page/b2\">b2<span class=\"bm-addr\">b2</span></a>"));
  // Bookmarks are listed in the order of the file.
  EXPECT_LT(content.find("Page X"), content.find("/page/b2"));
  EXPECT_THAT(content, Not(HasSubstr("bm-empty")));
}

TEST_F(ShellRoutesTest, BookmarkWithHostileCharactersShowsVerbatimAndReachesTheScriptIntact) {
  const std::string addr = "ab/\"q'<x>&y </script>";
  // The label is empty, so the address also serves as the caption, which is the visible text
  // checked first below.
  ASSERT_TRUE(add_bookmark(bookmarks_file(), addr, ""));
  const std::string content = content_of(view("/bookmarks"));
  EXPECT_THAT(content, HasSubstr("<a href=\"/page/ab/%22q%27%3Cx%3E%26y%20%3C/script%3E\">"
                                 "ab/&quot;q&#x27;&lt;x&gt;&amp;y &lt;/script&gt;<span class=\"bm-addr\">"));
  // The handler's data attribute holds a JSON literal, then HTML-escaped for the attribute.
  EXPECT_THAT(content, HasSubstr("data-addr=\"&quot;ab/\\&quot;q\\u0027\\u003cx\\u003e\\u0026y "
                                 "\\u003c/script\\u003e&quot;\" "
                                 "onclick=\"deleteBm(JSON.parse(this.dataset.addr), this)\""));
}

// One POST with its exact reply. The name appears in failure messages only, and the reply is
// compared as a whole string, so the order of its keys counts too.
struct PostCase {
  const char* name;
  const char* path;
  std::string body;
  std::string content_type;
  int status;
  std::string reply;
};

TEST_F(ShellRoutesTest, BookmarkRoutesReplyWithReplyObjects) {
  const PostCase cases[] = {
      {"add", "/bookmarks/add", R"({"addr": "a1", "label": "One"})", "application/json", 200, R"({"ok":true})"},
      {"add charset", "/bookmarks/add", R"({"addr": "a2"})", "application/json; charset=utf-8", 200, R"({"ok":true})"},
      {"add +json type", "/bookmarks/add", R"({"addr": "a4"})", "Application/Merge-Patch+JSON", 200, R"({"ok":true})"},
      {"add no addr", "/bookmarks/add", R"({"label": "x"})", "application/json", 400,
       R"({"ok":false,"error":"no addr"})"},
      {"add blank addr", "/bookmarks/add", R"({"addr": " \t\u3000 "})", "application/json", 400,
       R"({"ok":false,"error":"no addr"})"},
      {"add addr not text", "/bookmarks/add", R"({"addr": 12})", "application/json", 400,
       R"({"ok":false,"error":"no addr"})"},
      {"add not json type", "/bookmarks/add", R"({"addr": "a3"})", "text/plain", 400,
       R"({"ok":false,"error":"no addr"})"},
      {"add form type", "/bookmarks/add", "addr=a3", "application/x-www-form-urlencoded", 400,
       R"({"ok":false,"error":"no addr"})"},
      {"add broken json", "/bookmarks/add", R"({"addr": "a3")", "application/json", 400,
       R"({"ok":false,"error":"no addr"})"},
      {"add json array", "/bookmarks/add", R"(["a3"])", "application/json", 400, R"({"ok":false,"error":"no addr"})"},
      {"remove no addr", "/bookmarks/remove", "{}", "application/json", 400, R"({"ok":false,"error":"no addr"})"},
      {"remove empty body", "/bookmarks/remove", "", "application/json", 400, R"({"ok":false,"error":"no addr"})"},
      {"remove unknown", "/bookmarks/remove", R"({"addr": "zz", "label": "ignored"})", "application/json", 200,
       R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto result = post_json(c.path, c.body, c.content_type);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->body, c.reply) << c.name;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << c.name;
  }
  // The cases share one file. The three accepted additions are there in order, the two without a
  // label taking their address instead. No a3 appears, so the refused requests stored nothing, and
  // removing zz left the rest alone.
  EXPECT_EQ(read_bookmarks(bookmarks_file()), (std::vector<Bookmark>{{"a1", "One"}, {"a2", "a2"}, {"a4", "a4"}}));
}

TEST_F(ShellRoutesTest, AddTrimsAndDefaultsTheLabel) {
  const struct {
    std::string body;
    Bookmark stored;
  } cases[] = {
      {R"({"addr": "  a1/page/x.mu \n"})", {"a1/page/x.mu", "a1/page/x.mu"}},
      {R"({"addr": "b2", "label": ""})", {"b2", "b2"}},
      {R"({"addr": "c3", "label": "   "})", {"c3", ""}},
      {R"({"addr": "d4", "label": "  Caf\u00e9  "})", {"d4", "Caf\u00e9"}},
      {R"({"addr": "e5", "label": null})", {"e5", "e5"}},
      {R"({"addr": "\u00a0f6\u2003"})", {"f6", "f6"}},
  };
  std::vector<Bookmark> expected;
  for (const auto& c : cases) {
    auto result = post_json("/bookmarks/add", c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << c.body;
    expected.push_back(c.stored);
  }
  // Each case adds to the same file, so comparing the full list also checks that new bookmarks go
  // to the end.
  EXPECT_EQ(read_bookmarks(bookmarks_file()), expected);
  // The file is written in plain ASCII: the accented letter is stored as the six characters of its
  // JSON escape, not as UTF-8 bytes.
  EXPECT_THAT(read_file(bookmarks_file()), HasSubstr("\"label\": \"Caf\\u00e9\""));
  // The view captions the blank-labelled bookmark with its address.
  EXPECT_THAT(content_of(view("/bookmarks")), HasSubstr("<a href=\"/page/c3\">c3<span"));
}

TEST_F(ShellRoutesTest, AddingAgainKeepsTheFileByteForByte) {
  ASSERT_EQ(post_json("/bookmarks/add", R"({"addr": "a1", "label": "First"})")->status, 200);
  const std::string before = read_file(bookmarks_file());
  // The address matches only after trimming, so this counts as a repeat. The reply is still a
  // success, but the first label is kept and "Second" is dropped.
  auto again = post_json("/bookmarks/add", R"({"addr": " a1 ", "label": "Second"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, R"({"ok":true})");
  EXPECT_EQ(read_file(bookmarks_file()), before);
}

TEST_F(ShellRoutesTest, RemovingWritesTheFileEvenWhenNothingMatched) {
  // Without this check a file left from elsewhere could hide whether the removal wrote one. After
  // removing from a missing list, the file must hold an empty array.
  ASSERT_FALSE(std::filesystem::exists(bookmarks_file()));
  ASSERT_EQ(post_json("/bookmarks/remove", R"({"addr": "nothing"})")->status, 200);
  EXPECT_EQ(read_file(bookmarks_file()), "[]");

  // Adding through the route does not produce a duplicate address, so the file is written by hand.
  // One removal must take out both entries for a, whatever their labels, and keep b.
  write_file(bookmarks_file(),
             R"([{"addr": "a", "label": "1"}, {"addr": "b", "label": "2"}, {"addr": "a", "label": "3"}])");
  ASSERT_EQ(post_json("/bookmarks/remove", R"({"addr": "  a  "})")->status, 200);
  EXPECT_EQ(read_bookmarks(bookmarks_file()), (std::vector<Bookmark>{{"b", "2"}}));
}

TEST_F(ShellRoutesTest, AFailedWriteEndsTheRequestWith500AndNoReplyObject) {
  // Both routes have to write the file, even a removal that matches nothing, so both must fail
  // here.
  std::filesystem::create_directory(bookmarks_file());  // nothing can replace a directory
  for (const char* path : {"/bookmarks/add", "/bookmarks/remove"}) {
    auto result = post_json(path, R"({"addr": "a1"})");
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 500) << path;
    // A script that looks for the ok field must not find one in the reply to a failed write.
    EXPECT_THAT(result->body, Not(HasSubstr("\"ok\""))) << path;
  }
  // The view still answers, with the empty list.
  EXPECT_THAT(content_of(view("/bookmarks")), HasSubstr("<p class=\"bm-empty\">"));
}

}  // namespace
}  // namespace meshlark::browse
