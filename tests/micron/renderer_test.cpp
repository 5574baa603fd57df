/*
 * Pins down the exact HTML that the renderer returns for a page, a line and a link destination.
 * Two tables pair a page with its expected fragment, and one parameterized test runs the pairs
 * through micron_to_html with the same base hash. Plain tests cover what the tables leave out:
 * other base hashes, render_inline without the block element around a line, and build_href before
 * its result is escaped. Whole strings are compared, so even a changed order of closing tags
 * fails.
 */
#include "micron/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace meshlark::micron {
namespace {

// The views point into string literals, which live for the whole run, so copies that GoogleTest
// makes of a row stay valid.
struct PageCase {
  std::string_view name;
  std::string_view page;
  std::string_view fragment;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing row by name
// instead of as raw bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// Fills in the hash for destinations that start with a slash: "/other.mu" becomes
// "/page/ab12/other.mu". A destination like "cd34/x.mu" brings its own.
constexpr std::string_view kBase = "ab12";

class MicronPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(MicronPageTest, RendersFragment) {
  const PageCase& c = GetParam();
  EXPECT_EQ(micron_to_html(c.page, kBase), c.fragment) << "page: " << c.page;
}

// The documented edge cases of the dialect, base hash ab12.
const PageCase kEdgeCases[] = {
    {"empty page", "", R"(<p class="empty">This page is empty.</p>)"},
    {"single line feed", "\n", "<p class=\"spacer\"></p>\n<p class=\"spacer\"></p>"},
    {"trailing line feed", "a\n", "<p>a</p>\n<p class=\"spacer\"></p>"},
    {"carriage return stays in line", "Hello\r\n", "<p>Hello\r</p>\n<p class=\"spacer\"></p>"},
    {"heading trimmed", "> Title ", "<h2>Title</h2>"},
    {"heading empty", ">", "<h2></h2>"},
    {"fifth marker is content", ">>>>>x", "<h5>&gt;x</h5>"},
    {"heading with colour", ">> `Fblue`Sub`f", R"(<h3><span style="color:#5599ff">Sub</span></h3>)"},
    {"leading space is no heading", " >x", "<p> &gt;x</p>"},
    {"two dashes are text", "--", "<p>--</p>"},
    {"mixed divider", "-=-", "<hr>"},
    {"divider then carriage return", "---\r", "<hr>"},
    {"divider then spaces", "---   ", "<hr>"},
    {"indented divider is text", "  ---", "<p>  ---</p>"},
    {"divider then text", "--- x", "<p>--- x</p>"},
    {"tab alone is spacer", "\t", "<p class=\"spacer\"></p>"},
    {"code text runs to next backtick", "`!bold`!", "<p>`!bold`!</p>"},
    {"bold", "`!`bold`!!`", "<p><strong>bold</strong></p>"},
    {"bold twice", "`!`bold`!`", "<p><strong>bold<strong></strong></strong></p>"},
    {"close without open", "`!!`x", "<p>x</p>"},
    {"code alone is no spacer", "`__`", "<p></p>"},
    {"closing out of order", "`!`a`_`b`!!`c`__`d", "<p><strong>a<u>b</strong>c</u>d</p>"},
    {"text and background colour", "`Fred`a`Bblue`b`f`c",
     R"(<p><span style="color:#ff5555">a<span style="background:#5599ff;padding:0 2px">b</span>c</span></p>)"},
    {"f removes the oldest span", "`!`x`Fred`y`_`z`Bblue`w`f`v",
     R"(<p><strong>x<span style="color:#ff5555">y<u>z<span style="background:#5599ff;padding:0 2px">w</span>v</span></u></strong></p>)"},
    {"closed at end of line newest first", "`_`u`!`b", "<p><u>u<strong>b</strong></u></p>"},
    {"formatting ends with its line", "`!`a\nb", "<p><strong>a</strong></p>\n<p>b</p>"},
    {"link inside bold", "`!`a`[L`=cd34`b", R"(<p><strong>a<a href="/page/cd34/index.mu">L</a>b</strong></p>)"},
    {"unknown colour name shows value", "`Fzzz`hello", "<p>zzzhello</p>"},
    {"text colour out of range shows value", "`F300`x", "<p>300x</p>"},
    {"text colour integer with spaces", "`F 12 `x", R"(<p><span style="color:#0000ff">x</span></p>)"},
    {"text colour with plus sign", "`F+5`x", R"(<p><span style="color:#800080">x</span></p>)"},
    {"F alone is literal", "`F`x", "<p>`F`x</p>"},
    {"unterminated text colour", "`Fred", R"(<p><span style="color:#ff5555"></span></p>)"},
    {"background not validated", "`Bnope`x", R"(<p><span style="background:#aaaaaa;padding:0 2px">x</span></p>)"},
    {"background value takes the letters", "`Bold`x",
     R"(<p><span style="background:#aaaaaa;padding:0 2px">x</span></p>)"},
    {"unterminated unknown code gets closing backtick", "price `5", "<p>price `5`</p>"},
    {"lone backtick at end", "a`", "<p>a``</p>"},
    {"empty code", "``b", "<p>``b</p>"},
    {"link without destination", "`[Home`", R"(<p><a href="#">Home</a></p>)"},
    {"unterminated link", "`[Home", R"(<p><a href="#">Home</a></p>)"},
    {"label loses closing brackets", "`[Home]]`", R"(<p><a href="#">Home</a></p>)"},
    {"empty label", "`[`", R"(<p><a href="#"></a></p>)"},
    {"destination ended by backtick", "`[Home`=cd34`rest", R"(<p><a href="/page/cd34/index.mu">Home</a>rest</p>)"},
    {"no destination without = or :", "`[Home`cd34", R"(<p><a href="#">Home</a>cd34</p>)"},
    {"path on base hash", "`[Up`=/other.mu`", R"(<p><a href="/page/ab12/other.mu">Up</a></p>)"},
    {"page prefix kept in path", "`[Home`:/page/other.mu]", R"(<p><a href="/page/ab12/page/other.mu">Home</a></p>)"},
    {"destination runs to end of line", "`[Home`=cd34/x.mu] more",
     R"(<p><a href="/page/cd34/x.mu] more">Home</a></p>)"},
    {"destination ended before text", "`[Home`=cd34/x.mu` more", R"(<p><a href="/page/cd34/x.mu">Home</a> more</p>)"},
    {"bracket before space stays", "`[Home`=cd34] ", R"(<p><a href="/page/cd34]/index.mu">Home</a></p>)"},
    {"empty path after slash", "`[Home`:cd34/", R"(<p><a href="/page/cd34/">Home</a></p>)"},
    {"empty destination", "`[Go`=`", R"(<p><a href="#">Go</a></p>)"},
    {"label and target escaped", "`[<b>`=a\"b", R"(<p><a href="/page/a&quot;b/index.mu">&lt;b&gt;</a></p>)"},
    {"carriage return in colour value", "x `F9\r", R"(<p>x <span style="color:#ff0000"></span></p>)"},
    {"escaping", "<b>&\"'", "<p>&lt;b&gt;&amp;&quot;&#x27;</p>"},
};

// A close code ends the oldest open element of its kind, while the end of a line closes the rest
// newest first. In "`!`x`Fred`y`_`z`Bblue`w`f`v" the open elements are strong, red span, u and
// background span. The `f` writes one closing span tag and takes the red span off the list, so the
// line ends by closing span, u and strong.
INSTANTIATE_TEST_SUITE_P(EdgeCases, MicronPageTest, ::testing::ValuesIn(kEdgeCases));

// Further cases: Unicode whitespace, line structure, escaping inside codes.
const PageCase kMoreCases[] = {
    {"no-break space line is spacer", "\u00a0\u3000", "<p class=\"spacer\"></p>"},
    {"zero-width space is text", "\u200b", "<p>\u200b</p>"},
    {"heading trims unicode whitespace", ">>\u2003T\u3000", "<h3>T</h3>"},
    {"divider followed by unicode space", "===\u2028", "<hr>"},
    {"long divider", "----------=====", "<hr>"},
    {"divider needs whitespace only after run", "--- -", "<p>--- -</p>"},
    {"heading wins over divider", ">---", "<h2>---</h2>"},
    {"carriage return line is spacer", "\r", "<p class=\"spacer\"></p>"},
    {"unknown code escaped", "`<x>`", "<p>`&lt;x&gt;`</p>"},
    {"three exclamation marks literal", "`!!!`", "<p>`!!!`</p>"},
    {"space before bang literal", "` !`", "<p>` !`</p>"},
    {"F and f differ", "`f`x`F1`y", R"(<p>x<span style="color:#800000">y</span></p>)"},
    {"b closes a text colour", "`Fred`a`b`c", R"(<p><span style="color:#ff5555">a</span>c</p>)"},
    {"invalid text colour value escaped", "`F<&>`", "<p>&lt;&amp;&gt;</p>"},
    {"background odd value falls back", "`B\"`x", R"(<p><span style="background:#aaaaaa;padding:0 2px">x</span></p>)"},
    {"background integer in range", "`B196`x", R"(<p><span style="background:#ff0000;padding:0 2px">x</span></p>)"},
    {"background negative integer", "`B-1`x", R"(<p><span style="background:#aaaaaa;padding:0 2px">x</span></p>)"},
    {"text colour in arabic-indic digits", "`F\u0661\u0662`x", R"(<p><span style="color:#0000ff">x</span></p>)"},
    {"link keeps formatting open", "`!`a`[L`b", R"(<p><strong>a<a href="#">L</a>b</strong></p>)"},
    {"link colon destination", "`[x`:cd34", R"(<p><a href="/page/cd34/index.mu">x</a></p>)"},
    {"link destination trimmed", "`[x`=  cd34 \t`y", R"(<p><a href="/page/cd34/index.mu">x</a>y</p>)"},
    {"link destination leading brackets removed", "`[x`=]]cd34", R"(<p><a href="/page/cd34/index.mu">x</a></p>)"},
    {"link destination only brackets", "`[x`=]]]", R"(<p><a href="#">x</a></p>)"},
    {"link hash kept verbatim", "`[x`=CD34/a/b.mu", R"(<p><a href="/page/CD34/a/b.mu">x</a></p>)"},
    {"link label with inner bracket", "`[a]b]`", R"(<p><a href="#">a]b</a></p>)"},
    {"link label apostrophe", "`['`", R"(<p><a href="#">&#x27;</a></p>)"},
    {"link destination stops at line end", "`[x`=cd34\n`[y`",
     "<p><a href=\"/page/cd34/index.mu\">x</a></p>\n<p><a href=\"#\">y</a></p>"},
    {"equals after unterminated link is label text", "`[x=cd34", R"(<p><a href="#">x=cd34</a></p>)"},
    {"non-ascii passes unchanged", "h\u00e9 \U0001F4E1", "<p>h\u00e9 \U0001F4E1</p>"},
    {"many lines", "a\n\nb", "<p>a</p>\n<p class=\"spacer\"></p>\n<p>b</p>"},
};

// A text colour that is neither a known name nor an integer in range loses its code but keeps its
// value as text, so "`F300`x" shows "300x"; a bad background falls back to #aaaaaa instead.
// Without a name generator GoogleTest numbers the tests by position, so a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(MoreCases, MicronPageTest, ::testing::ValuesIn(kMoreCases));

// The tables are tied to kBase, so another base hash needs a test of its own. Spaces and capitals
// in the hash come back as given; only HTML escaping changes it.
TEST(MicronPageTest, BaseHashUsedVerbatim) {
  EXPECT_EQ(micron_to_html("`[x`=/p.mu", " Ab<1 "), R"(<p><a href="/page/ Ab&lt;1 /p.mu">x</a></p>)");
}

// An empty hash gets no fallback: the slashes on either side of it meet, giving "/page//p.mu".
TEST(MicronPageTest, BaseHashEmpty) {
  EXPECT_EQ(micron_to_html("`[x`=/p.mu", ""), R"(<p><a href="/page//p.mu">x</a></p>)");
}

// An empty line gives an empty string here, not the spacer that micron_to_html writes. The bold
// element is still closed, because closing at the end of the line is part of render_inline.
TEST(RenderInlineTest, DoesNotTrimOrWrap) {
  EXPECT_EQ(render_inline("  `!`a ", kBase), "  <strong>a </strong>");
  EXPECT_EQ(render_inline("", kBase), "");
}

TEST(RenderInlineTest, DeepNestingClosesEverythingInOrder) {
  std::string line;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    line += "`!`a`_`b`B1`c";
    expected += "<strong>a<u>b<span style=\"background:#800000;padding:0 2px\">c";
  }
  // Close every other bold element, oldest first; the rest close at the end.
  std::string expected_closers;
  // Each code removes the oldest bold element still open, so those opened at i = 0 to 499 go and
  // those from 500 to 999 stay open.
  for (int i = 0; i < 500; ++i) {
    line += "`!!`";
    expected += "</strong>";
  }
  // Counts down because the end of the line closes newest first. For i = 999 that is span, u and
  // strong; for i = 499 only span and u, as its strong is closed already. That makes 2500 closers
  // here.
  for (int i = 999; i >= 0; --i) {
    expected_closers += "</span></u>";
    if (i >= 500) expected_closers += "</strong>";
  }
  EXPECT_EQ(render_inline(line, kBase), expected + expected_closers);
}

struct HrefCase {
  std::string_view destination;
  std::string_view base;
  std::string_view target;
};

// Only the first slash separates hash from path, so "//x" has an empty hash, which base replaces,
// and the path "/x". A destination without a slash gets "/index.mu" added, but "cd34/" has a path
// that is merely empty and stays "/page/cd34/". Whitespace is trimmed first, Unicode spaces
// included, and if nothing is left the target is "#".
TEST(BuildHrefTest, Targets) {
  const HrefCase cases[] = {
      {"", "ab12", "#"},
      {" \t\u3000", "ab12", "#"},
      {"cd34", "ab12", "/page/cd34/index.mu"},
      {" cd34 ", "ab12", "/page/cd34/index.mu"},
      {"cd34/", "ab12", "/page/cd34/"},
      {"cd34/a/b.mu", "ab12", "/page/cd34/a/b.mu"},
      {"/x.mu", "ab12", "/page/ab12/x.mu"},
      {"/", "ab12", "/page/ab12/"},
      {"/page/x.mu", "ab12", "/page/ab12/page/x.mu"},
      {"//x", "AB12", "/page/AB12//x"},
      {"a\"b", "ab12", "/page/a\"b/index.mu"},  // not escaped here
  };
  for (const HrefCase& c : cases) {
    EXPECT_EQ(build_href(c.destination, c.base), c.target) << "destination: " << c.destination;
  }
}

}  // namespace
}  // namespace meshlark::micron
