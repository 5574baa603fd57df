/*
 * Checks the path from stored message records to the parameters of a view and on to the rendered
 * HTML. Table tests of single records come first; the fixture tests then fill the message store,
 * the peer lists or the settings, build parameters and render them. Building the messages
 * parameters is no pure read: it marks everything read and writes recipient names into the store,
 * so the order of calls within a test matters. HTML is checked by searching for exact fragments,
 * so a change to a template's attribute order or spacing breaks these tests.
 */
#include "messaging/views.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

// The local time zone is UTC for these tests, so times read plainly.
class UtcZone : public ::testing::Environment {
 public:
  // The C library takes up a changed TZ only through tzset, so the second call must follow the
  // first. Both act on the whole process, so tests linked into the same program share the zone.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it, so it must not be
// deleted here.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// The name is spliced into the JSON text unescaped, so it must not hold quotes or backslashes.
// Values that do, such as a hostile id, are assigned to the parsed record afterwards.
Json inbound_record(const std::string& source_name) {
  return Json::parse(R"({"id":"9f86d081884c7d659a2feaa0c55ad015","source_hash":"a1a2a3a4a5a6a7a8a9aaabacadaeafb0",)"
                     R"("source_name":")" +
                     source_name +
                     R"(","title":"","content":"hi","timestamp":119.9,)"
                     R"("direction":"inbound","state":"delivered"})");
}

// Both arguments are set as JSON values after parsing, so they may hold any characters. The method
// key is not in the text and is added here, while dest_name already has its place.
Json outbound_record(const std::string& method, const std::string& dest_name = "") {
  Json record = Json::parse(R"({"id":"out_1734567890.123456","source_hash":"00","source_name":"You",)"
                            R"("dest_hash":"c1c2c3c4c5c6c7c8c9cacbcccdcecfd0","dest_name":"","title":"Subject",)"
                            R"("content":"body","timestamp":1734567890.123456,"direction":"outbound",)"
                            R"("state":"sending"})");
  record["dest_name"] = dest_name;
  record["method"] = method;
  return record;
}

// Each row checks a single key of the item, so a record may leave out whatever that key does not
// need. The expected times follow from dropping the fraction: 119.9 becomes 119 seconds, which is
// 00:01, and 1734567890 lies 1490 seconds past midnight, which is 00:24. Text is read as a number
// where it is one; otherwise the time falls back to the epoch.
TEST(MessageItem, WhatEachRecordShows) {
  const struct {
    const char* name;
    Json record;
    const char* key;
    // A JSON value rather than a string, so the comparison also covers the type of what is shown.
    Json shown;
  } cases[] = {
      {"sender name", inbound_record("Alice"), "from", "Alice"},
      {"an empty sender name", inbound_record(""), "from", "Unknown"},
      {"sender hash shortened", inbound_record(""), "hash_short", "a1a2a3a4a5a6a7a8\u2026"},
      {"inbound direction", inbound_record(""), "direction_label", "\u2190 inbound"},
      {"reply link with the full sender hash", inbound_record(""), "reply_href",
       "/messages/compose?to=a1a2a3a4a5a6a7a8a9aaabacadaeafb0"},
      {"time truncated to its whole second", inbound_record(""), "time", "1970-01-01 00:01"},
      {"recipient not yet named", outbound_record("direct"), "from", "You \u2192 "},
      {"recipient named", outbound_record("direct", "Bob"), "from", "You \u2192 Bob"},
      {"recipient hash shortened", outbound_record("direct"), "hash_short", "c1c2c3c4c5c6c7c8\u2026"},
      {"direct", outbound_record("direct"), "direction_label", "outbound"},
      {"propagated", outbound_record("propagated"), "direction_label", "outbound (via prop. node)"},
      {"another method", outbound_record("pigeon"), "direction_label", "outbound"},
      {"time", outbound_record("direct"), "time", "2024-12-19 00:24"},
      {"state", outbound_record("direct"), "state", "sending"},
      {"delete handler gets the id as a script literal", outbound_record("direct"), "id_js",
       "\"out_1734567890.123456\""},
      {"element id", outbound_record("direct"), "dom_id", "msg-out_1734567890.123456"},
      {"a time that is text", Json{{"timestamp", "86400.7"}, {"direction", "inbound"}}, "time", "1970-01-02 00:00"},
      {"a time that is no number", Json{{"timestamp", "soon"}, {"direction", "inbound"}}, "time", "1970-01-01 00:00"},
      {"a missing time", Json{{"direction", "inbound"}}, "time", "1970-01-01 00:00"},
      {"a negative time", Json{{"timestamp", -59.9}}, "time", "1969-12-31 23:59"},
      {"an id that is a number", Json{{"id", 5}}, "id_js", "5"},
      {"an id with quotes and tags", Json{{"id", "a\"</script>'"}}, "id_js", "\"a\\\"\\u003c/script\\u003e\\u0027\""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_item(c.record)[c.key], c.shown);
  }
}

// Adds nothing to the shared fixture; the subclass gives these tests a suite name of their own.
class ViewsTest : public MessagingTest {};

TEST_F(ViewsTest, OpeningTheMessagesViewMarksAllReadAndNamesRecipientsOnceKnown) {
  start();
  const std::string peer = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0";
  // Records go in at the front, so the one inserted last is at index 0: the inbound message, then
  // the record without a dest_name key, then this one. The flag passed along says whether the
  // message counts as unread.
  state().message_store.insert_front(outbound_record("direct"), false);
  Json without_key = outbound_record("direct");
  // A record without the key must be handled like one whose name is empty; both are looked up
  // again below.
  without_key.erase("dest_name");
  state().message_store.insert_front(without_key, false);
  state().message_store.insert_front(inbound_record("A"), true);
  ASSERT_EQ(state().message_store.unread_count(), 1);

  auto params = messages_page_params(state());
  // Building the parameters has already cleared the count, before anything is rendered.
  EXPECT_EQ(state().message_store.unread_count(), 0);
  EXPECT_EQ(params["my_lxmf_addr"], own_address());
  EXPECT_EQ(params["save_messages"], false);
  EXPECT_EQ(params["title"], "Messages");
  EXPECT_EQ(params["messages"].size(), 3u);
  EXPECT_EQ(params["messages"][1]["from"], "You \u2192 ");
  EXPECT_EQ(store()[1].back(), "") << "an empty result is stored too, as a new key at the end";

  // The peer announces; the next visit finds the name and keeps it.
  state().discovered_peers.record(peer, "Bob", std::chrono::system_clock::now());
  params = messages_page_params(state());
  EXPECT_EQ(params["messages"][1]["from"], "You \u2192 Bob");
  // The empty name stored by the first visit does not count as found, so the lookup is repeated
  // for both records.
  EXPECT_EQ(params["messages"][2]["from"], "You \u2192 Bob");
  EXPECT_EQ(store()[2]["dest_name"], "Bob");
  // Only an empty name is looked up, so a later announcement under another name leaves the stored
  // "Bob" alone.
  state().discovered_peers.record(peer, "Renamed", std::chrono::system_clock::now());
  EXPECT_EQ(messages_page_params(state())["messages"][1]["from"], "You \u2192 Bob") << "a name found stays";
}

// Without start() there is no own address yet, and the view must still get its parameters.
TEST_F(ViewsTest, BeforeStartUpTheOwnAddressIsEmpty) { EXPECT_EQ(messages_page_params(state())["my_lxmf_addr"], ""); }

// Sender name, id and content each carry markup, because they end up in different places: element
// text, an id attribute and a script argument.
TEST_F(ViewsTest, TheRenderedMessagesViewEscapesEveryValue) {
  Json hostile = inbound_record("<b>Eve</b>");
  hostile["id"] = "x\" onmouseover=\"alert(1)";
  hostile["content"] = "<script>alert('x')</script> & more";
  state().message_store.insert_front(hostile, false);
  const std::string html = web::render_view(state().view_globals, "messages", messages_page_params(state()));

  EXPECT_NE(html.find("&lt;b&gt;Eve&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; more"), std::string::npos);
  // The tag is searched for together with the payload, so a script element belonging to the page
  // itself would not count.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  // The raw string needs the x delimiter because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw literal.
  EXPECT_NE(html.find(R"x(id="msg-x&quot; onmouseover=&quot;alert(1)")x"), std::string::npos);
  // The id is encoded twice: first as a JSON string, which turns its quote into \", then as HTML,
  // which turns that into \&quot;. The browser undoes the HTML layer when it reads the attribute
  // and JSON.parse undoes the other, so the handler itself contains no message data.
  EXPECT_NE(html.find(R"x(data-id="&quot;x\&quot; onmouseover=\&quot;alert(1)&quot;" )x"
                      R"x(onclick="deleteMsg(JSON.parse(this.dataset.id), this)")x"),
            std::string::npos);
  EXPECT_NE(html.find(R"(class="msg-item inbound")"), std::string::npos);
  EXPECT_NE(html.find(R"(<span class="msg-state delivered">delivered</span>)"), std::string::npos);
  EXPECT_EQ(html.find("msg-empty\""), std::string::npos);
  EXPECT_NE(html.find("<title>Meshlark \u00b7 Messages</title>"), std::string::npos);
}

// Nothing is put into the store, so both rounds render the empty state and differ only in the
// setting.
TEST_F(ViewsTest, TheEmptyStateSaysWhereMessagesAreKept) {
  const struct {
    bool save;
    const char* note;
  } cases[] = {
      {false, "Messages are stored in memory only &mdash; enable persistence in Settings."},
      {true, "Messages are saved to disk and persist across restarts."},
  };
  for (const auto& c : cases) {
    write_settings(Json{{"save_messages", c.save}});
    const std::string html = web::render_view(state().view_globals, "messages", messages_page_params(state()));
    EXPECT_NE(html.find(c.note), std::string::npos) << c.save;
    EXPECT_NE(html.find("No messages yet."), std::string::npos);
    EXPECT_EQ(html.find("class=\"msg-list\""), std::string::npos);
    // A ticked link reuse checkbox renders the same text, so this check relies on that setting
    // being absent from what is written above.
    EXPECT_EQ(html.find(" checked onchange") != std::string::npos, c.save) << "the checkbox shows the setting";
  }
}

// An absent or unknown dialect name falls back to "meshlark", so the menu does not end up without
// a selected option.
TEST_F(ViewsTest, ThePanelShowsTheMicronDialectInForce) {
  const struct {
    Json settings;
    const char* selected;
  } cases[] = {
      {Json::object(), "meshlark"},
      {Json{{"micron_dialect", "standard"}}, "standard"},
      {Json{{"micron_dialect", "meshlark"}}, "meshlark"},
      {Json{{"micron_dialect", "bogus"}}, "meshlark"},
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    const std::string html = web::render_view(state().view_globals, "messages", messages_page_params(state()));
    ASSERT_NE(html.find("<select id=\"set-micron-dialect\""), std::string::npos);
    EXPECT_NE(html.find(std::string("<option value=\"") + c.selected + "\" selected>"), std::string::npos)
        << c.settings.dump();
    // The first and last match coincide only if there is a single one; the check before this rules
    // out that both searches found nothing.
    EXPECT_EQ(html.find(" selected>"), html.rfind(" selected>")) << "one option is selected";
  }
}

TEST_F(ViewsTest, TheUnreadBadgeNeverShowsOnTheMessagesView) {
  state().message_store.insert_front(inbound_record("A"), true);
  // The other view has to be rendered first: building the messages parameters marks the message
  // read, and the badge would then be gone here too.
  const std::string other = web::render_view(state().view_globals, "about", web::Params::object());
  EXPECT_NE(other.find("<span class=\"msg-badge\">1</span>"), std::string::npos);
  const std::string html = web::render_view(state().view_globals, "messages", messages_page_params(state()));
  EXPECT_EQ(html.find("msg-badge\">"), std::string::npos);
}

// The recipient comes in from outside, as in a reply link, so it is given characters that would
// close the attribute if they were not escaped.
TEST_F(ViewsTest, ComposePrefillsTheRecipientAndListsPeersNewestFirst) {
  auto params = messages_compose_params(state(), "\"><x>");
  EXPECT_EQ(params["has_peers"], false);
  std::string html = web::render_view(state().view_globals, "compose", params);
  EXPECT_NE(html.find(R"(value="&quot;&gt;&lt;x&gt;")"), std::string::npos);
  EXPECT_EQ(html.find("class=\"peer-picker\""), std::string::npos) << "no picker without peers";

  const auto now = std::chrono::system_clock::now();
  // The older peer is recorded first, so the order expected below comes from the times and not
  // from the order of insertion. Its empty name is shown as "unnamed".
  state().discovered_peers.record("a1a2a3a4a5a6a7a8a9aaabacadaeafb0", "", now - std::chrono::seconds(5));
  state().discovered_peers.record("b1b2b3b4b5b6b7b8b9babbbcbdbebfc0", "Bob", now);
  params = messages_compose_params(state(), "");
  ASSERT_EQ(params["peers"].size(), 2u);
  EXPECT_EQ(params["peers"][0]["name"], "Bob");
  // The picker keeps 20 digits of the hash before the ellipsis, whereas a message item keeps 16.
  EXPECT_EQ(params["peers"][0]["hash_short"], "b1b2b3b4b5b6b7b8b9ba\u2026");
  EXPECT_EQ(params["peers"][1]["name"], "unnamed");
  html = web::render_view(state().view_globals, "compose", params);
  EXPECT_NE(html.find("class=\"peer-picker\""), std::string::npos);
  EXPECT_NE(html.find(R"x(data-hash="&quot;b1b2b3b4b5b6b7b8b9babbbcbdbebfc0&quot;" )x"
                      R"x(onclick="pickPeer(JSON.parse(this.dataset.hash))")x"),
            std::string::npos);
  EXPECT_NE(html.find("<title>Meshlark \u00b7 Compose</title>"), std::string::npos);
}

TEST_F(ViewsTest, ThePeerPickerListsPeersHeardInEarlierRunsBelowWithHowLongAgo) {
  const auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  const std::string again = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
  const std::string earlier = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0";
  state();  // made on first use
  // Written through the member itself, which is why the call above must create the state first.
  // The second of the two times decides both the age shown and whether a peer is forgotten: 80
  // hours and 3 hours lie within the default 30 days, 45 days does not.
  state_->remembered_peers.replace(
      {{again, "Again", now - hours(90), now - hours(80)},
       {earlier, "", now - hours(90), now - hours(3)},
       {"d1d2d3d4d5d6d7d8d9dadbdcdddedfe0", "Old", now - hours(24 * 60), now - hours(24 * 45)}});
  // Only peers of earlier runs: the picker shows, with them alone.
  auto params = messages_compose_params(state(), "");
  std::string html = web::render_view(state().view_globals, "compose", params);
  EXPECT_NE(html.find("class=\"peer-picker\""), std::string::npos);
  // The list of peers heard in this run is left out altogether when it would be empty.
  EXPECT_EQ(html.find("class=\"peer-picker-list\""), std::string::npos);
  ASSERT_EQ(params["peers_before"].size(), 2u);  // the one of 45 days ago is forgotten

  // Hearing a remembered peer again moves it to the current list, so it must not appear in both.
  state().discovered_peers.record(again, "Again", now);
  params = messages_compose_params(state(), "");
  ASSERT_EQ(params["peers"].size(), 1u);
  ASSERT_EQ(params["peers_before"].size(), 1u);
  EXPECT_EQ(params["peers_before"][0]["name"], "unnamed");
  // Counted from the later time, 3 hours back, not from the earlier one of 90 hours.
  EXPECT_EQ(params["peers_before"][0]["age"], "3 h ago");
  html = web::render_view(state().view_globals, "compose", params);
  const auto section = html.find("<h4 class=\"peer-picker-before\">Heard before</h4>");
  ASSERT_NE(section, std::string::npos);
  // A missing hash fails here as well, since npos is larger than any position.
  EXPECT_LT(html.find("&quot;" + again + "&quot;"), section);
  EXPECT_NE(html.find(R"x(<div class="peer-pick" data-hash="&quot;c1c2c3c4c5c6c7c8c9cacbcccdcecfd0&quot;" )x"
                      R"x(onclick="pickPeer(JSON.parse(this.dataset.hash))"><span class="peer-name">unnamed</span>)x"
                      R"x(<span class="peer-hash">c1c2c3c4c5c6c7c8c9ca…</span><span class="peer-age">3 h ago</span>)x"),
            section);
}

// With no setting the field shows 30, and so it does for the text "-2", which is not taken over as
// a number of days.
TEST_F(ViewsTest, ThePanelShowsTheDaysNodesAndPeersAreRemembered) {
  const struct {
    Json settings;
    const char* shown;
  } cases[] = {
      {Json::object(), "30"},
      {Json{{"forget_after_days", 7}}, "7"},
      {Json{{"forget_after_days", "-2"}}, "30"},
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    const std::string html = web::render_view(state().view_globals, "messages", messages_page_params(state()));
    EXPECT_NE(html.find(std::string(R"(<input id="set-forget-days" type="number" min="0" step="1" value=")") + c.shown +
                        "\""),
              std::string::npos)
        << c.settings.dump();
  }
}

TEST_F(ViewsTest, ThePanelOffersLinkReuseTickedOnlyWhenItIsOn) {
  // The leading ">" closes the input tag, so the joined string proves that the label belongs to
  // this very checkbox.
  const std::string label = "> Reuse links to a node (faster on slow meshes)</label>";
  const struct {
    Json settings;
    bool ticked;
  } cases[] = {
      {Json::object(), false},
      {Json{{"reuse_links", true}}, true},
      {Json{{"reuse_links", false}}, false},
      {Json{{"reuse_links", "yes"}}, false},
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    const std::string html = web::render_view(state().view_globals, "messages", messages_page_params(state()));
    // Only the boolean true ticks the box; the text "yes" counts as off, like an absent setting.
    const std::string box = std::string(R"(<input id="set-reuse-links" type="checkbox")") +
                            (c.ticked ? " checked" : "") +
                            R"x( onchange="updateSetting('reuse_links', this.checked)")x" + label;
    EXPECT_NE(html.find(box), std::string::npos) << c.settings.dump();
  }
}

// The shown value falls back to 64 when the setting is absent, is 0, which is below the field's
// minimum of 1, or is text, even if that text reads as a number.
TEST_F(ViewsTest, ThePanelShowsTheLargestDownload) {
  const struct {
    Json settings;
    const char* shown;
  } cases[] = {
      {Json::object(), "64"},
      {Json{{"max_download_mb", 200}}, "200"},
      {Json{{"max_download_mb", 0}}, "64"},
      {Json{{"max_download_mb", "12"}}, "64"},  // the endpoint stores a number
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    const std::string html = web::render_view(state().view_globals, "messages", messages_page_params(state()));
    const std::string field = R"(<input id="set-max-download" type="number" min="1" max="4096" step="1" value=")";
    EXPECT_NE(html.find(field + c.shown + "\""), std::string::npos) << c.settings.dump();
  }
}

}  // namespace
}  // namespace meshlark::messaging
