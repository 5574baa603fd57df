#include "web/template.h"

#include "base/html_escape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/web_fixture.h"

namespace meshlark::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string between(const std::string& html, const std::string& open, const std::string& close) {
  auto start = html.find(open);
  if (start == std::string::npos) return "<missing " + open + ">";
  start += open.size();
  return html.substr(start, html.find(close, start) - start);
}

std::string topbar_of(const std::string& html) { return between(html, "<header id=\"topbar\">", "</header>"); }

// The content column without the line breaks around the view's body.
std::string content_of(const std::string& html) {
  std::string content = between(html, "<main id=\"content\">", "</main>");
  auto begin = content.find_first_not_of('\n');
  if (begin == std::string::npos) return {};
  return content.substr(begin, content.find_last_not_of('\n') - begin + 1);
}

TEST(PageTemplate, DocumentTitleIsMeshlarkWithTheTitleAfterAMiddleDot) {
  const struct {
    Params params;
    std::string title;
  } cases[] = {
      {Params::object(), "Meshlark"},
      {{{"title", ""}}, "Meshlark"},
      {{{"title", "About"}}, "Meshlark · About"},
      {{{"title", "cd34.../index.mu"}}, "Meshlark · cd34.../index.mu"},
      {{{"title", "a<b>&\"c'"}}, "Meshlark · a&lt;b&gt;&amp;&quot;c&#x27;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(between(render_template("about", c.params), "<title>", "</title>"), c.title) << c.params.dump();
  }
}

TEST(PageTemplate, HeadCarriesLanguageCharsetViewportAndNoReferrerPolicy) {
  const std::string html = render_template("welcome", Params::object());
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_THAT(html, HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"referrer\" content=\"no-referrer\">"));
  // One style sheet, holding the theme and every view's rules.
  EXPECT_EQ(html.find("<style>"), html.rfind("<style>"));
  for (const char* rule : {"--gold: #e3b341;", ".node-card {", ".nodes-table {", ".bm-item {", ".about-page {",
                           ".error-box {", "#toast {"}) {
    EXPECT_THAT(between(html, "<style>", "</style>"), HasSubstr(rule));
  }
}

TEST(PageTemplate, ThemeDefinesTheThirteenColourVariables) {
  const std::string css = between(render_template("welcome", Params::object()), ":root {", "}");
  const char* variables[] = {"--bg: #0d1117;",   "--surface: #161b22;",  "--border: #30363d;", "--text: #c9d1d9;",
                             "--dim: #8b949e;",  "--heading: #e6edf3;",  "--accent: #58a6ff;", "--accent2: #79c0ff;",
                             "--link: #58a6ff;", "--error-bg: #160a0a;", "--error: #ff7b72;",  "--success: #3fb950;",
                             "--gold: #e3b341;"};
  for (const char* variable : variables) EXPECT_THAT(css, HasSubstr(variable));
  std::size_t count = 0;
  for (std::size_t at = css.find("--"); at != std::string::npos; at = css.find("--", at + 2)) ++count;
  EXPECT_EQ(count, 13u);
}

TEST(PageTemplate, TopBarHoldsItsItemsInOrder) {
  const std::string html = render_template("welcome", Params::object());
  const char* order[] = {"class=\"brand\"",
                         "<svg",
                         "MESHLARK</span>",
                         "id=\"btn-back\"",
                         "id=\"btn-forward\"",
                         "id=\"addr-form\"",
                         "id=\"addr-input\"",
                         "id=\"go-btn\"",
                         "id=\"hamburger\"",
                         "id=\"nav-links\"",
                         ">Home</a>",
                         ">Nodes</a>",
                         ">Messages",
                         ">Bookmarks</a>",
                         ">About</a>",
                         "Donate</a>",
                         "<main id=\"content\">",
                         "<div id=\"toast\"></div>",
                         "<script>"};
  std::size_t at = 0;
  for (const char* item : order) {
    auto found = html.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << " missing or out of order";
    at = found;
  }
  EXPECT_THAT(html, HasSubstr("<button id=\"btn-back\" class=\"nav-btn\" type=\"button\" title=\"Back\" "
                              "onclick=\"histNav(-1)\">&#x2039;</button>"));
  EXPECT_THAT(html, HasSubstr("<button id=\"btn-forward\" class=\"nav-btn\" type=\"button\" title=\"Forward\" "
                              "onclick=\"histNav(+1)\">&#x203A;</button>"));
  EXPECT_THAT(html, HasSubstr("<form id=\"addr-form\" method=\"get\" action=\"/go\">"));
  EXPECT_THAT(html, HasSubstr("<input id=\"addr-input\" type=\"text\" name=\"addr\" "
                              "placeholder=\"destination_hash  or  hash/path/to/page.mu\" value=\"\" "
                              "autocomplete=\"off\" spellcheck=\"false\">"));
  EXPECT_THAT(html, HasSubstr("<button id=\"go-btn\" type=\"submit\">GO</button>"));
  EXPECT_THAT(html, HasSubstr("aria-label=\"Menu\">&#x2630;</button>"));
  EXPECT_THAT(html, HasSubstr("<a class=\"nav-link donate\" href=\"" + std::string(SUPPORT_URL) +
                              "\" target=\"_blank\" rel=\"noopener noreferrer\">&#x2615; Donate</a>"));
  // Both history buttons are rendered enabled.
  EXPECT_THAT(topbar_of(html), Not(HasSubstr("disabled")));
}

TEST(PageTemplate, MeshGlyphIsTheHubSixSatellitesSpokesAndRim) {
  const std::string svg = between(render_template("welcome", Params::object()), "<svg", "</svg>");
  EXPECT_THAT(svg, HasSubstr("width=\"22\" height=\"22\" viewBox=\"0 0 100 100\" aria-hidden=\"true\""));
  EXPECT_THAT(svg, HasSubstr("<circle cx=\"50\" cy=\"50\" r=\"7\" fill=\"#58a6ff\"/>"));
  for (const char* centre : {"cx=\"50\" cy=\"15\"", "cx=\"80\" cy=\"32\"", "cx=\"80\" cy=\"68\"", "cx=\"50\" cy=\"85\"",
                             "cx=\"20\" cy=\"68\"", "cx=\"20\" cy=\"32\""}) {
    EXPECT_THAT(svg, HasSubstr(std::string("<circle ") + centre + " r=\"5\"/>"));
  }
  EXPECT_THAT(svg, HasSubstr("<g fill=\"#58a6ff\" opacity=\"0.85\">"));
  EXPECT_THAT(svg, HasSubstr("<g stroke-width=\"2\" opacity=\"0.5\">"));
  EXPECT_THAT(svg, HasSubstr("points=\"50,15 80,32 80,68 50,85 20,68 20,32\" fill=\"none\" stroke-width=\"1.5\" "
                             "opacity=\"0.3\""));
  std::size_t spokes = 0;
  for (std::size_t at = svg.find("<line x1=\"50\" y1=\"50\""); at != std::string::npos;
       at = svg.find("<line x1=\"50\" y1=\"50\"", at + 1)) {
    ++spokes;
  }
  EXPECT_EQ(spokes, 6u);
}

TEST(PageTemplate, BookmarkStarOnlyInThePageViewFilledWhenBookmarked) {
  const std::string saved =
      "<button id=\"bm-star\" class=\"bm-star saved\" type=\"button\" title=\"Remove "
      "bookmark\" onclick=\"toggleBookmark()\">&#x2605;</button>";
  const std::string empty =
      "<button id=\"bm-star\" class=\"bm-star\" type=\"button\" title=\"Bookmark this "
      "page\" onclick=\"toggleBookmark()\">&#x2606;</button>";
  std::string html = render_template("page", {{"current_addr", "ab"}, {"is_bookmarked", true}});
  EXPECT_THAT(html, HasSubstr(saved));
  EXPECT_THAT(html, Not(HasSubstr(empty)));
  html = render_template("page", {{"current_addr", "ab"}, {"is_bookmarked", false}});
  EXPECT_THAT(html, HasSubstr(empty));
  EXPECT_THAT(html, Not(HasSubstr(saved)));
  html = render_template("page", {{"current_addr", "ab"}});
  EXPECT_THAT(html, HasSubstr(empty));
  for (const char* mode : {"welcome", "error", "nodes", "bookmarks", "about", "messages", "compose"}) {
    EXPECT_THAT(topbar_of(render_template(mode, {{"current_addr", "ab"}, {"is_bookmarked", true}})),
                Not(HasSubstr("bm-star")))
        << mode;
  }
}

TEST(PageTemplate, UnreadBadgeShowsANonZeroCount) {
  const std::string badge = "Messages<span class=\"msg-badge\">12</span></a>";
  EXPECT_THAT(render_template("about", {{"unread_count", 12}}), HasSubstr(badge));
  EXPECT_THAT(render_template("about", {{"unread_count", 0}}), HasSubstr("href=\"/messages\">Messages</a>"));
  EXPECT_THAT(render_template("about", Params::object()), Not(HasSubstr("msg-badge\">")));
}

TEST(PageTemplate, UnknownModeRendersTheFullShellAroundAnEmptyContentColumn) {
  for (const char* mode : {"", "nonsense", "../shell", "views/about", "ABOUT"}) {
    const std::string html = render_template(mode, {{"title", "T"}});
    EXPECT_EQ(content_of(html), "") << mode;
    EXPECT_THAT(html, HasSubstr("id=\"topbar\"")) << mode;
    EXPECT_THAT(html, HasSubstr("recordPage();")) << mode;
  }
}

// An address with every character that could end an attribute, a string or
// the script element shows verbatim and reaches the script unchanged.
TEST(PageTemplate, HostileAddressIsEscapedInEveryPlace) {
  const std::string addr = "ab\"<c>&d'</script><script>alert(1)</script>\u00e9\u2028";
  const std::string html = render_template("error", {{"title", "Error"}, {"current_addr", addr}, {"error", "x"}});
  EXPECT_THAT(html, HasSubstr("value=\"ab&quot;&lt;c&gt;&amp;d&#x27;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/"
                              "script&gt;\u00e9\u2028\""));
  EXPECT_THAT(html, HasSubstr("const CURRENT_ADDR = \"ab\\\"\\u003cc\\u003e\\u0026d\\u0027\\u003c/"
                              "script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u00e9\\u2028\";"));
  EXPECT_THAT(html, HasSubstr("const CURRENT_LABEL = \"Error\";"));
  // Exactly the one script element of the shell.
  std::size_t scripts = 0;
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
}

TEST(PageTemplate, CurrentLabelIsTheTitleElseTheAddress) {
  EXPECT_THAT(render_template("page", {{"title", "cd34.../index.mu"}, {"current_addr", "cd34"}}),
              HasSubstr("const CURRENT_ADDR = \"cd34\";\nconst CURRENT_LABEL = \"cd34.../index.mu\";"));
  EXPECT_THAT(render_template("page", {{"current_addr", "cd34"}}), HasSubstr("const CURRENT_LABEL = \"cd34\";"));
  EXPECT_THAT(render_template("about", Params::object()),
              HasSubstr("const CURRENT_ADDR = \"\";\nconst CURRENT_LABEL = \"\";"));
}

TEST(PageTemplate, PageViewInsertsTheFragmentRawAndEscapesHashAndPath) {
  const std::string html = render_template(
      "page",
      {{"dest_hash", "AB<x>"}, {"page_path", "docs/a&b.mu"}, {"page_html", "<p><strong>hi</strong> &amp; bye</p>"}});
  EXPECT_EQ(content_of(html),
            "<div class=\"meta\"><span>&#x1F4E1; AB&lt;x&gt;</span><span>&#x1F4C4; /docs/a&amp;b.mu</span>"
            "<label class=\"identify-toggle\" title=\"Show this node your identity before each request, for pages it "
            "serves only to identities it knows\"><input type=\"checkbox\" id=\"identify-node\" "
            "data-node=\"AB&lt;x&gt;\" onchange=\"toggleIdentify(this)\"> Identify to this node</label></div>\n"
            "<div class=\"page-body\"><p><strong>hi</strong> &amp; bye</p></div>");
}

TEST(PageTemplate, ErrorViewShowsTheSentenceEscaped) {
  const std::string html = render_template("error", {{"error", "Invalid destination hash: 'x<y'"}});
  EXPECT_EQ(content_of(html),
            "<div class=\"error-box\">\n"
            "  <div class=\"label\">&#x26A0; Could not load page</div>\n"
            "  <div>Invalid destination hash: &#x27;x&lt;y&#x27;</div>\n"
            "  <div class=\"detail\">Make sure Reticulum is running and the destination hash is correct.</div>\n"
            "</div>");
  // Advice given for the failure stands in place of the reminder, escaped too.
  const std::string advised =
      render_template("error", {{"error", "Too big."}, {"advice", "Raise \"Largest <download>\"."}});
  EXPECT_THAT(content_of(advised),
              HasSubstr("<div class=\"detail\">Raise &quot;Largest &lt;download&gt;&quot;.</div>"));
}

TEST(PageTemplate, ParametersConvertByTruthiness) {
  // The nodes view tests its rows through computed booleans; a zero count
  // still renders as "0".
  const std::string html = render_template(
      "nodes", {{"has_nodes", true}, {"node_count", 0}, {"one_node", false}, {"nodes", Params::array()}});
  EXPECT_THAT(html, HasSubstr("<span>0 nodes discovered this session</span>"));
}

TEST(ScriptLiterals, EscapeEverythingThatCouldEndAStringOrScript) {
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", "\"\""},
      {"plain/path.mu", "\"plain/path.mu\""},
      {"a\"b", "\"a\\\"b\""},
      {"a'b", "\"a\\u0027b\""},
      {"</script>", "\"\\u003c/script\\u003e\""},
      {"a&b", "\"a\\u0026b\""},
      {"back\\slash\n", "\"back\\\\slash\\n\""},
      {"\u00b5-page \u2605 \U0001F4E1", "\"\\u00b5-page \\u2605 \\ud83d\\udce1\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {std::string("bad\xff"), "\"bad\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(script_string(c.text), c.literal) << c.text;
  EXPECT_EQ(script_json({{"k", "<v>"}}), "{\"k\":\"\\u003cv\\u003e\"}");
}

TEST(HtmlEscaping, EscapesTheFiveCharactersOnly) {
  EXPECT_EQ(base::html_escape("&<>\"'/=`\u00e9"), "&amp;&lt;&gt;&quot;&#x27;/=`\u00e9");
}

TEST(Urls, PageHrefKeepsSlashesAndEncodesEverythingElseUnsafe) {
  const struct {
    std::string address;
    std::string href;
  } cases[] = {
      {"a1b2c3d4", "/page/a1b2c3d4"},
      {"a1b2/page/about.mu", "/page/a1b2/page/about.mu"},
      {"ab/x y?z#w%", "/page/ab/x%20y%3Fz%23w%25"},
      {"ab/\"<&'>", "/page/ab/%22%3C%26%27%3E"},
      {"ab/\u00e9", "/page/ab/%C3%A9"},
      {"ab/", "/page/ab/"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_href(c.address), c.href) << c.address;
  EXPECT_EQ(query_encode("ab/c d&e"), "ab%2Fc%20d%26e");
}

TEST(TimestampFilter, FormatsLocalYearMonthDayHourMinute) {
  testing::ScopedTimeZone zone("UTC");
  const struct {
    nlohmann::ordered_json value;
    std::string text;
  } cases[] = {
      {0, "1970-01-01 00:00"},
      {0.0, "1970-01-01 00:00"},
      {1734567890, "2024-12-19 00:24"},
      {1734567890.987, "2024-12-19 00:24"},
      {1734567899.9999999, "2024-12-19 00:25"},  // rounds to the microsecond first, as Python does
      {-1.5, "1969-12-31 23:59"},
      {"1734567890", "2024-12-19 00:24"},
      {" 60.5 ", "1970-01-01 00:01"},
      {"not a number", "not a number"},
      {"", ""},
      {"0x10", "0x10"},
      {1e20, "1e+20"},
      {"1e20", "1e20"},
      {253402300800LL, "253402300800"},  // year 10000
      {253402300799LL, "9999-12-31 23:59"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_fmt(c.value), c.text) << c.value.dump();
}

TEST(TimestampFilter, UsesTheMachinesLocalZone) {
  testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(timestamp_fmt(0), "1970-01-01 01:00");
  EXPECT_EQ(timestamp_fmt(1720000000), "2024-07-03 11:46");  // summer time
}

}  // namespace
}  // namespace meshlark::web
