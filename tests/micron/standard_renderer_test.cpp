/*
 * Checks the HTML and the page settings that render_standard_micron returns. Tables of page source
 * and expected rows, grouped by topic, share one parameterized test: rows_of renders a page for
 * kNode and strips the outer div, and the remainder is compared as a whole string. Strings shared
 * by several expected rows must be defined above the tables that use them, because they are filled
 * in at start-up in file order. The tests at the end read the directives and scan the output for
 * markup that isn't the renderer's own.
 */
#include "micron/standard_renderer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "micron/renderer.h"

namespace meshlark::micron {
namespace {

// The node that pages are rendered for; targets without a hash of their own resolve to it. Both
// hashes have 32 hex digits, while "abc" in the link table is too short to count as one.
constexpr std::string_view kNode = "72914442a3689add83a09a767963f57c";
constexpr std::string_view kOther = "a8d24177d946de4f1f0a0fe1af9a1338";

struct Case {
  std::string_view name;
  // Owned strings, unlike the name, because many rows are joined at start-up from helpers and
  // hashes, and a view would be left pointing at a destroyed temporary.
  std::string page;
  std::string rows;  // the fragment inside <div class="mu">...</div>
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The rows of the fragment, without the page's wrapper.
std::string rows_of(std::string_view page) {
  const std::string html = render_standard_micron(page, kNode).html;
  const std::string open = "<div class=\"mu\">";
  // A page whose #!fg= or #!bg= names a colour has a style attribute on the outer div and fails
  // this check, so it can't go in the tables. The marker keeps the whole HTML visible in the
  // failure message.
  if (!html.starts_with(open) || !html.ends_with("</div>")) return "<not wrapped> " + html;
  // 6 is the length of the closing div tag. Both ends were checked above, so the subtraction can't
  // wrap around.
  return html.substr(open.size(), html.size() - open.size() - 6);
}

std::string text_row(std::string_view inner) { return "<div>" + std::string(inner) + "</div>"; }

class StandardRowsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StandardRowsTest, RendersRows) {
  const Case& c = GetParam();
  EXPECT_EQ(rows_of(c.page), c.rows) << "page: " << c.page;
}

// GoogleTest accepts only letters, digits and underscores here and wants unique names within an
// instantiation. "six hex digits" becomes "six_hex_digits"; two names that differ only in
// punctuation would clash and stop the test program.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name(info.param.name);
  for (char& ch : name) {
    // Without the cast, bytes above 127 could reach isalnum as negative values, for which it is
    // undefined.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Bold, italic, underline, colours and the other codes inside a line.
const Case kInlineCases[] = {
    {"bold toggles", "`!bold`! plain", text_row("<span class=\"mu-b\">bold</span> plain")},
    {"italic", "`*it", text_row("<span class=\"mu-i\">it</span>")},
    {"underline", "`_u`_", text_row("<span class=\"mu-u\">u</span>")},
    {"styles combine", "`!`*`_x", text_row("<span class=\"mu-b mu-i mu-u\">x</span>")},
    {"three hex digits", "`Ff00red", text_row("<span style=\"color:#ff0000\">red</span>")},
    {"upper-case hex digits", "`FF80x", text_row("<span style=\"color:#ff8800\">x</span>")},
    {"six hex digits", "`FT1a2b3cx", text_row("<span style=\"color:#1a2b3c\">x</span>")},
    {"grey half", "`Fg50x", text_row("<span style=\"color:#808080\">x</span>")},
    {"grey low end is black", "`Fg01x", text_row("<span style=\"color:#000000\">x</span>")},
    {"grey first ramp step", "`Fg02x", text_row("<span style=\"color:#080808\">x</span>")},
    {"grey last ramp step", "`Fg94x", text_row("<span style=\"color:#eeeeee\">x</span>")},
    {"grey high end is white", "`Fg99x", text_row("<span style=\"color:#ffffff\">x</span>")},
    {"digits of other scripts", "`F\u0663\u0663\u0663x", text_row("<span style=\"color:#333333\">x</span>")},
    {"invalid colour takes three characters", "`Fxyzplain", text_row("plain")},
    {"T form too short reads three", "`FT12x", text_row("x")},
    {"colour code cut short drops the letter", "a`Fbc", text_row("abc")},
    {"colour reset", "`Ff00a`fb", text_row("<span style=\"color:#ff0000\">a</span>b")},
    {"background ended on the line", "`B0f0x`b y", text_row("<span style=\"background:#00ff00\">x</span> y")},
    {"background in force fills the row", "`B0f0x", "<div style=\"background:#00ff00;\">x</div>"},
    {"text before the row's background keeps the page's", "a `B0f0",
     "<div style=\"background:#00ff00;\"><span style=\"background:var(--mu-bg)\">a </span></div>"},
    {"reset ends everything", "`!`Ff00a``b", text_row("<span class=\"mu-b\" style=\"color:#ff0000\">a</span>b")},
    {"unknown code swallows one character", "a`xb`\u00e9c`", text_row("abc")},
    {"backslash makes a backtick plain", "\\`!x", text_row("`!x")},
    {"backslash before a backslash", "a\\\\b", text_row("a\\b")},
    {"backslash before a letter is dropped", "\\x\\", text_row("x")},
    {"escaping", "x<b>&\"'", text_row("x&lt;b&gt;&amp;&quot;&#x27;")},
    {"line of nothing but codes shows no row", "`!`c`F123", ""},
    {"anchor is no text", "see `:tip-3 here", text_row("<span class=\"mu-anchor\" id=\"mu-tip-3\"></span>see  here")},
    {"anchor names stop at other characters", "`:a_b-c.d",
     text_row("<span class=\"mu-anchor\" id=\"mu-a_b-c\"></span>.d")},
    {"anchor of non-ASCII letters", "`:caf\u00e9 x",
     text_row("<span class=\"mu-anchor\" id=\"mu-caf\u00e9\"></span> x")},
};
// Colour codes read a fixed number of characters. "`Ff00red" takes f00, doubles each digit to
// #ff0000 and leaves "red". T asks for six digits; "`FT12x" has too few, so the three characters
// "T12" are taken, name no colour, and a plain "x" remains. The background in force at the end of
// a line goes on the row's div, so in "a `B0f0" the text written before it needs a span with the
// page's own background.
INSTANTIATE_TEST_SUITE_P(Inline, StandardRowsTest, ::testing::ValuesIn(kInlineCases), case_name);

// What carries from one line to the next.
const Case kCarryCases[] = {
    {"formatting carries on", "`!a\nb`!\nc",
     text_row("<span class=\"mu-b\">a</span>") + text_row("<span class=\"mu-b\">b</span>") + text_row("c")},
    {"a line with only a colour colours the next", "`F8ff\ncoloured\n`f\nplain",
     text_row("<span style=\"color:#88ffff\">coloured</span>") + text_row("plain")},
    {"alignment carries on", "`c\ncentred\n`a\nleft", "<div class=\"mu-ac\">centred</div>" + text_row("left")},
    {"alignment in force at the end of the line", "starts left`r", "<div class=\"mu-ar\">starts left</div>"},
    {"the reset also resets alignment", "`cx``", text_row("x")},
    {"empty line is a blank row in the background in force", "`B333\n\nx`b",
     "<div style=\"background:#333333;\"></div>" + text_row("<span style=\"background:#333333\">x</span>")},
};
// "`B333", an empty line and "x`b" give two rows. The first line holds only a code and shows
// nothing, the empty line is a row in the colour still in force, and `b` ends the colour before
// the last line does, so x carries it in a span. Alignment too is read at the end of the line.
INSTANTIATE_TEST_SUITE_P(Carry, StandardRowsTest, ::testing::ValuesIn(kCarryCases), case_name);

// Joined into expected rows with +, so they must stay above kBlockCases, kFoldCases and
// kAnchorCases: a table filled earlier would read strings not yet constructed. kHeading3 also
// serves the level 4 heading.
const std::string kHeading1 = "style=\"color:#222222;background:#bbbbbb;\"";
const std::string kHeading2 = "style=\"color:#111111;background:#999999;\"";
const std::string kHeading3 = "style=\"color:#000000;background:#777777;\"";

// Line kinds: comments, headings, sections, dividers, literals.
const Case kBlockCases[] = {
    {"comments are hidden", "# note\n#!fold x\nshown", text_row("shown")},
    {"escaped comment is text", "\\# text", text_row("# text")},
    {"heading", ">Title",
     "<div class=\"mu-h\" role=\"heading\" aria-level=\"1\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-title\"></span>Title</div>"},
    {"section indents what follows", ">>Sub\ntext",
     "<div class=\"mu-h\" role=\"heading\" aria-level=\"2\" " + kHeading2 +
         "><span class=\"mu-anchor\" id=\"mu-sub\"></span><span class=\"mu-indent\">  </span>Sub</div>"
         "<div class=\"mu-ind2\">text</div>"},
    {"deeper headings look like the third level", ">>>>D",
     "<div class=\"mu-h\" role=\"heading\" aria-level=\"4\" " + kHeading3 +
         "><span class=\"mu-anchor\" id=\"mu-d\"></span><span class=\"mu-indent\">      </span>D</div>"},
    {"heading codes stay in the heading", ">`!Bold\nafter",
     "<div class=\"mu-h\" role=\"heading\" aria-level=\"1\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-bold\"></span><span class=\"mu-b\">Bold</span></div>"
         "<div>after</div>"},
    {"section without heading", ">>\nindented", "<div class=\"mu-ind2\">indented</div>"},
    {"back to the top level", ">>\nin\n<\nout", "<div class=\"mu-ind2\">in</div>" + text_row("out")},
    {"reset with text on the line", ">>\n<out", text_row("out")},
    {"a line with a field is no heading", ">`<f`v>",
     text_row("<input class=\"mu-field\" type=\"text\" name=\"f\" value=\"v\" style=\"width:24ch\">")},
    {"divider", "-", "<div class=\"mu-hr\"></div>"},
    {"any line starting with - is a divider", "- item", "<div class=\"mu-hr\"></div>"},
    {"divider with its character", "-=", "<div class=\"mu-hr mu-hr-glyph\">" + std::string(256, '=') + "</div>"},
    {"escaped divider is text", "\\-not", text_row("-not")},
    {"divider in a section takes its indent", ">>\n-", "<div class=\"mu-hr mu-ind2\"></div>"},
    {"literal block", "`=\n`!x`Ff00\n# shown\n\\`=\n`=\n`!y",
     text_row("`!x`Ff00") + text_row("# shown") + text_row("`=") + text_row("<span class=\"mu-b\">y</span>")},
    {"carriage returns and controls are dropped",
     "a\r\nb\x01"
     "c\u202ed",
     text_row("a") + text_row("bcd")},
    {"joiners and variation selectors stay", "\U0001F469\u200D\U0001F4BB \u2764\uFE0F e\u0301",
     text_row("\U0001F469\u200D\U0001F4BB \u2764\uFE0F e\u0301")},
};
// A heading is indented by two spaces for each level below the first, so level 4 has six; the rows
// after it are indented by class instead, with none after level 1 and mu-ind2 after level 2. Codes
// opened in a heading end with it, while those of an ordinary line carry on. Its anchor comes from
// the text without codes, in lower case: ">`!Bold" gives mu-bold. In a literal block a backslash
// before "`=" shows the mark instead of closing the block.
INSTANTIATE_TEST_SUITE_P(Blocks, StandardRowsTest, ::testing::ValuesIn(kBlockCases), case_name);

// A summary holds both glyphs whether the section starts open or folded; the open attribute on
// details is what differs.
const std::string kOpenGlyphs =
    "<span class=\"mu-glyph-open\">\u25BE </span><span class=\"mu-glyph-closed\">\u25B8 </span>";

// Collapsible sections: <details> from the heading to the next heading of the
// same or a higher level, or the first row that is less deep.
const Case kFoldCases[] = {
    {"open section", "`+>Open\nin",
     "<details class=\"mu-fold\" open><summary class=\"mu-h\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-open\"></span>" + kOpenGlyphs + "Open</summary>" + text_row("in") +
         "</details>"},
    {"folded section ends at the next heading of its level", "`->Shut\nin\n>>Sub\nstill\n>Next",
     "<details class=\"mu-fold\"><summary class=\"mu-h\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-shut\"></span>" + kOpenGlyphs + "Shut</summary>" + text_row("in") +
         "<div class=\"mu-h\" role=\"heading\" aria-level=\"2\" " + kHeading2 +
         "><span class=\"mu-anchor\" id=\"mu-sub\"></span><span class=\"mu-indent\">  </span>Sub</div>"
         "<div class=\"mu-ind2\">still</div></details>"
         "<div class=\"mu-h\" role=\"heading\" aria-level=\"1\" " +
         kHeading1 + "><span class=\"mu-anchor\" id=\"mu-next\"></span>Next</div>"},
    {"section ends at a return to the top level", "`->A\nin\n<\nout",
     "<details class=\"mu-fold\"><summary class=\"mu-h\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-a\"></span>" + kOpenGlyphs + "A</summary>" + text_row("in") +
         "</details>" + text_row("out")},
    {"fold glyphs from the directive", "#!fold [-] [+]\n`+>G",
     "<details class=\"mu-fold\" open><summary class=\"mu-h\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-g\"></span><span class=\"mu-glyph-open\">[-] </span>"
         "<span class=\"mu-glyph-closed\">[+] </span>G</summary></details>"},
};
// In "`->Shut" the details element opens at level 1. "in", the level 2 heading ">>Sub" and "still"
// stay inside, and ">Next", level 1 again, closes it before its own row. Where no such row
// follows, as after "`+>Open", the end of the page closes it. The summary replaces the heading div
// and has no role or aria-level.
INSTANTIATE_TEST_SUITE_P(Folds, StandardRowsTest, ::testing::ValuesIn(kFoldCases), case_name);

std::string link_row(std::string_view attributes, std::string_view label) {
  return text_row("<a " + std::string(attributes) + ">" + std::string(label) + "</a>");
}

// String copies of the hashes, since joining with a literal by + needs a std::string operand. The
// tables below read them while being filled.
const std::string kOtherHash(kOther);
const std::string kNodeHash(kNode);

// Links: every target is a Meshlark route or an anchor of the page.
const Case kLinkCases[] = {
    {"page on another node", "`[Home`" + kOtherHash + ":/page/index.mu]",
     link_row("href=\"/page/" + kOtherHash + "/index.mu\"", "Home")},
    {"without label the target is the label", "`[" + kOtherHash + ":/page/x.mu]",
     link_row("href=\"/page/" + kOtherHash + "/x.mu\"", kOtherHash + ":/page/x.mu")},
    {"same node", "`[Up`:/page/dir/up.mu]", link_row("href=\"/page/" + kNodeHash + "/dir/up.mu\"", "Up")},
    {"bare hash is the index page", "`[N`" + kOtherHash + "]",
     link_row("href=\"/page/" + kOtherHash + "/index.mu\"", "N")},
    {"empty path is the index page", "`[N`" + kOtherHash + ":]",
     link_row("href=\"/page/" + kOtherHash + "/index.mu\"", "N")},
    {"upper-case hash", "`[N`A8D24177D946DE4F1F0A0FE1AF9A1338:/page/x.mu]",
     link_row("href=\"/page/" + kOtherHash + "/x.mu\"", "N")},
    {"file, percent-encoded", "`[Get`:/file/a b?.zip]",
     link_row("href=\"/file/" + kNodeHash + "/a%20b%3F.zip\"", "Get")},
    {"node prefix", "`[N`nnn@" + kOtherHash + ":/page/n.mu]", link_row("href=\"/page/" + kOtherHash + "/n.mu\"", "N")},
    {"LXMF address opens the compose view", "`[lxmf@" + kOtherHash + "]",
     link_row("href=\"/messages/compose?to=" + kOtherHash + "\"", "lxmf@" + kOtherHash)},
    {"field list and variables", "`[Go`:/page/f.mu`user|k=v]",
     link_row("href=\"/page/" + kNodeHash + "/f.mu\" data-fields=\"user|k=v\"", "Go")},
    {"anchor variable joins the URL", "`[C`" + kOtherHash + ":/page/d.mu`anchor=end]",
     link_row("href=\"/page/" + kOtherHash + "/d.mu#mu-end\" data-fields=\"anchor=end\"", "C")},
    {"partial refresh", "`[Say`p:32:33]", link_row("role=\"button\" tabindex=\"0\" data-partials=\"32:33\"", "Say")},
    {"link takes the style in force", "`_`Ff00`[L`:/page/x.mu]",
     text_row("<a class=\"mu-u\" href=\"/page/" + kNodeHash + "/x.mu\" style=\"color:#ff0000\">L</a>")},
    {"web address leads nowhere", "`[W`https://example.com/]",
     text_row("<span class=\"mu-inert\" title=\"https://example.com/\">W</span>")},
    {"script address leads nowhere", "`[J`javascript:alert(1)]",
     text_row("<span class=\"mu-inert\" title=\"javascript:alert(1)\">J</span>")},
    {"lxmf URL leads nowhere", "`[L`lxmf://" + kOtherHash + "]",
     text_row("<span class=\"mu-inert\" title=\"lxmf://" + kOtherHash + "\">L</span>")},
    {"short hash leads nowhere", "`[S`abc:/page/x.mu]",
     text_row("<span class=\"mu-inert\" title=\"abc:/page/x.mu\">S</span>")},
    {"dot segments lead nowhere", "`[D`:/page/../x.mu]",
     text_row("<span class=\"mu-inert\" title=\":/page/../x.mu\">D</span>")},
    {"other request paths lead nowhere", "`[O`:/other/x]",
     text_row("<span class=\"mu-inert\" title=\":/other/x\">O</span>")},
    {"four parts are no link", "a`[a`b`c`d]b", text_row("ab")},
    {"empty target is no link", "a`[label`]b", text_row("ab")},
    {"no closing bracket drops the bracket", "`[x", text_row("x")},
};
// The hash and the request path are split at the colon, and /page or /file moves in front of the
// hash: ":/file/a b?.zip" gives "/file/", the hash of kNode and "/a%20b%3F.zip". The question mark
// has to be encoded, or a browser would start a query there. A target that fits no route keeps its
// label in a span with the target as title, while a link with four parts or an empty target shows
// nothing.
INSTANTIATE_TEST_SUITE_P(Links, StandardRowsTest, ::testing::ValuesIn(kLinkCases), case_name);

// Anchors declared anywhere in the page, headings' own, the next section.
const Case kAnchorCases[] = {
    {"link to a later anchor", "`[J`#later]\n`:later\ntarget",
     text_row("<a href=\"#mu-later\">J</a>") + text_row("<span class=\"mu-anchor\" id=\"mu-later\"></span>target")},
    {"link to a heading", ">Introduction & Setup\n`[Up`#introduction-setup]",
     "<div class=\"mu-h\" role=\"heading\" aria-level=\"1\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-introduction-setup\"></span>Introduction &amp; Setup</div>" +
         text_row("<a href=\"#mu-introduction-setup\">Up</a>")},
    {"unknown anchor leads nowhere", "`[J`#nowhere]", text_row("<a>J</a>")},
    {"first declaration keeps the name", "`:x first\n`:x second\n`[J`#x]",
     text_row("<span class=\"mu-anchor\" id=\"mu-x\"></span> first") + text_row(" second") +
         text_row("<a href=\"#mu-x\">J</a>")},
    {"next section", "`[More`#]\n>Next",
     text_row("<a href=\"#mu.s1\">More</a>") + "<div class=\"mu-h\" id=\"mu.s1\" role=\"heading\" aria-level=\"1\" " +
         kHeading1 + "><span class=\"mu-anchor\" id=\"mu-next\"></span>Next</div>"},
    {"no next section leads nowhere", ">Last\n`[More`#]",
     "<div class=\"mu-h\" role=\"heading\" aria-level=\"1\" " + kHeading1 +
         "><span class=\"mu-anchor\" id=\"mu-last\"></span>Last</div>" + text_row("<a>More</a>")},
    {"anchor on a line of its own goes to the next row", "`:here\nrow",
     text_row("<span class=\"mu-anchor\" id=\"mu-here\"></span>row")},
};
// A link may come before its anchor, so the page's names must be known before its href is settled;
// an unknown name leaves an a element without href. When two lines declare x, only the first gets
// the id, which keeps ids unique. A bare # leads to the next heading, which has the id mu.s1 only
// when a link asks for it. Declared names can't produce that id, as theirs begin with "mu-".
INSTANTIATE_TEST_SUITE_P(Anchors, StandardRowsTest, ::testing::ValuesIn(kAnchorCases), case_name);

// Fields render as inputs named as the page names them.
const Case kFieldCases[] = {
    {"text field", "`<user`Pre-filled>",
     text_row("<input class=\"mu-field\" type=\"text\" name=\"user\" value=\"Pre-filled\" style=\"width:24ch\">")},
    {"sized field in the colours in force", "`B444`<16|sized`>`b",
     text_row(
         "<input class=\"mu-field\" type=\"text\" name=\"sized\" value=\"\" style=\"width:16ch;background:#444444\">")},
    {"masked field", "`<!32|pw`secret>",
     text_row("<input class=\"mu-field\" type=\"password\" name=\"pw\" value=\"secret\" style=\"width:32ch\">")},
    {"several rows", "`<40x5|notes`text>",
     text_row("<textarea class=\"mu-field\" name=\"notes\" rows=\"5\" style=\"width:40ch\">text</textarea>")},
    {"width is at most 256", "`<999|w`>",
     text_row("<input class=\"mu-field\" type=\"text\" name=\"w\" value=\"\" style=\"width:256ch\">")},
    {"checkbox checked", "`<?|opt|1|*`Label>",
     text_row("<label class=\"mu-check\"><input type=\"checkbox\" name=\"opt\" value=\"1\" checked>Label</label>")},
    {"radio without value sends its label", "`<^|color|`Red>",
     text_row("<label class=\"mu-check\"><input type=\"radio\" name=\"color\" value=\"Red\">Red</label>")},
    {"a line with fields is laid out from the left", "`c`<f`>",
     text_row("<input class=\"mu-field\" type=\"text\" name=\"f\" value=\"\" style=\"width:24ch\">")},
    {"field markup is escaped", "`<a\"b`<x>",
     text_row("<input class=\"mu-field\" type=\"text\" name=\"a&quot;b\" value=\"&lt;x\" style=\"width:24ch\">")},
    {"no backtick is no field", "`<name", text_row("name")},
    {"no closing > is no field", "`<n`data", text_row("nata")},
};
// The part before the name sets the form: "16" is a width, "!32" a masked field, "40x5" a textarea
// with five rows, "?" a checkbox and "^" a radio button. Without a closing > there is no field and
// the text is read on as usual: "`<n`data" loses "`<", keeps "n", then "`d" is an unknown code
// that swallows the d, which leaves "nata".
INSTANTIATE_TEST_SUITE_P(Fields, StandardRowsTest, ::testing::ValuesIn(kFieldCases), case_name);

// Tables, images and partials.
const Case kBlockCodeCases[] = {
    {"table with column alignments", "`t\n| A | B | C |\n|:-|:-:|-:|\n| `!1`! | 2 | 3 |\n| x |\n`t",
     "<div class=\"mu-tbl\"><table class=\"mu-t\"><thead><tr><th>A</th><th>B</th><th>C</th></tr></thead>"
     "<tbody><tr><td><span class=\"mu-b\">1</span></td><td class=\"mu-ac\">2</td><td class=\"mu-ar\">3</td></tr>"
     "<tr><td>x</td><td class=\"mu-ac\"></td><td class=\"mu-ar\"></td></tr></tbody></table></div>"},
    {"centred table with a width", "`tc30\n| H |\n|---|\n| a \\| b |\n`t",
     "<div class=\"mu-tbl\"><table class=\"mu-t mu-tc\" style=\"max-width:30ch\"><thead><tr><th>H</th></tr>"
     "</thead><tbody><tr><td>a | b</td></tr></tbody></table></div>"},
    {"table codes carry on after it", "`t\n| `!H |\n|-|\n`t\nafter",
     "<div class=\"mu-tbl\"><table class=\"mu-t\"><thead><tr><th><span class=\"mu-b\">H</span></th></tr>"
     "</thead></table></div>" +
         text_row("<span class=\"mu-b\">after</span>")},
    {"a table of one line shows nothing", "`t\n| only |\n`t\nx", text_row("x")},
    {"an unclosed table shows nothing", "`t\n| a |\n|-|\n| b |", ""},
    {"image", "`(The logo`w=40`a=c`:/media/logo.webp)",
     "<div class=\"mu-img mu-ac\"><img class=\"mu-image\" src=\"/media/" + kNodeHash +
         "/media/logo.webp\" alt=\"The logo\" loading=\"lazy\" style=\"width:40ch\"></div>"},
    {"image on another node at a percentage", "`(x`w=50%`" + kOtherHash + ":/media/a.png)",
     "<div class=\"mu-img\"><img class=\"mu-image\" src=\"/media/" + kOtherHash +
         "/media/a.png\" alt=\"x\" loading=\"lazy\" style=\"width:50%\"></div>"},
    {"image that cannot be fetched shows its text", "`(alt`https://x/y.png)",
     "<div class=\"mu-img\"><span class=\"mu-img-missing\">[alt]</span></div>"},
    {"partial with refresh, fields and id", "`{:/page/p.mu`10`pid=32|user}",
     "<div class=\"mu-partial\" data-node=\"" + kNodeHash +
         "\" data-path=\"/page/p.mu\" data-refresh=\"10\" data-fields=\"pid=32|user\" data-pid=\"32\">\u29D6</div>"},
    {"partial refreshing under a second does not refresh", "`{" + kOtherHash + ":/page/p.mu`0.5}",
     "<div class=\"mu-partial\" data-node=\"" + kOtherHash + "\" data-path=\"/page/p.mu\">\u29D6</div>"},
    {"partial whose interval is no number shows nothing", "`{:/page/p.mu`soon}", ""},
};
// The second line of a table sets the alignment of the body cells, not of the headers: ":-:" adds
// mu-ac and "-:" adds mu-ar. Short rows are filled up, so "| x |" still has three cells. Without
// the closing "`t", or with one line only, no table appears. An image path stays whole behind the
// hash, which is why /media/ occurs twice. A partial with the interval 0.5 merely loses
// data-refresh, but one with a word as its interval is dropped altogether.
INSTANTIATE_TEST_SUITE_P(BlockCodes, StandardRowsTest, ::testing::ValuesIn(kBlockCodeCases), case_name);

TEST(StandardRendererTest, EmptyPageSaysSo) { EXPECT_EQ(render_standard_micron("", kNode).html, kEmptyPageFragment); }

TEST(StandardRendererTest, DirectivesComeBackAndColourThePage) {
  // T12345 is one digit short of a colour, and the valid fff on the later line is not tried in its
  // place.
  const StandardPage page = render_standard_micron("#!c=3600\n#!fg=ddd\n#!bg=T12345\n#!bg=fff\ntext", kNode);
  EXPECT_EQ(page.directives.cache_seconds, 3600);
  EXPECT_EQ(page.directives.foreground, "#dddddd");
  EXPECT_EQ(page.directives.background, std::nullopt);  // the first #!bg= line counts and names no colour
  EXPECT_TRUE(page.html.starts_with("<div class=\"mu\" style=\"--mu-fg:#dddddd\">")) << page.html;

  // A directive takes six digits without the T that `F needs. The `Ff00 in the text doesn't affect
  // the page's own colours.
  const StandardPage six = render_standard_micron("#!bg=102030\n`Ff00x", kNode);
  EXPECT_EQ(six.directives.cache_seconds, std::nullopt);
  EXPECT_EQ(six.directives.background, "#102030");
  EXPECT_TRUE(six.html.starts_with("<div class=\"mu\" style=\"--mu-bg:#102030\">")) << six.html;

  EXPECT_EQ(render_standard_micron("x\n#!c=0", kNode).directives.cache_seconds, std::nullopt);
  // A value that is no number counts as no directive, so cache_seconds stays empty instead of
  // becoming 0.
  EXPECT_EQ(render_standard_micron("#!c=soon", kNode).directives.cache_seconds, std::nullopt);
}

// Whatever a page holds, the fragment holds only the renderer's own markup:
// no script or style element, no event attribute, no address but Meshlark's.
TEST(StandardRendererTest, HostilePagesYieldOnlyOwnMarkup) {
  // Each page puts quotes, angle brackets or script text in a different place where page text
  // reaches the output, such as link targets, field names, image text, partial fields, colour
  // codes, fold glyphs, table cells and anchor names.
  const std::string pages[] = {
      "<script>alert(1)</script>",
      "`[x`javascript:alert(1)]`[y`:/page/\"onmouseover=\"alert(1)]",
      "`<a\" onfocus=\"alert(1)`\"><img src=x onerror=alert(1)>>",
      "`(x\" onerror=\"alert(1)`:/media/a\"b.png)",
      "`{:/page/x\"y.mu`10`a\"b}",
      "`FT\"><scrx`B<st",
      "#!fold <b> \"\n`+>x",
      "`t\n| <style> | \" |\n|-|-|\n| `[a`:/page/<x>] | y |\n`t",
      "`:a\"b\n`[j`#a\"b]",
  };
  // Group 2 is the element name and group 3 the attributes. Values may not hold quotes or angle
  // brackets, so a tag with a bare bracket in a value doesn't match as a whole, and what is left
  // of it fails the last check.
  const std::regex tag(R"re(<(/?)([a-z]+)((?:\s+[a-z-]+(?:="[^"<>]*")?)*)\s*>)re");
  // Consumes a value along with its key, so words inside a value aren't taken for keys. The
  // pattern contains a parenthesis followed by a quote, hence the delimiter re.
  const std::regex attribute(R"re(([a-z-]+)(?:="([^"]*)")?)re");
  for (const std::string& page : pages) {
    const std::string html = render_standard_micron(page, kNode).html;
    for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) {
      const std::string name = (*it)[2];
      // Closing tags match too and are held to the same list.
      EXPECT_TRUE(name == "div" || name == "span" || name == "a" || name == "input" || name == "label" ||
                  name == "textarea" || name == "img" || name == "table" || name == "thead" || name == "tbody" ||
                  name == "tr" || name == "th" || name == "td" || name == "details" || name == "summary")
          << name << " in " << html;
      // The iterators of the inner loop point into this string, so it must outlive them.
      const std::string attributes = (*it)[3];
      for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute), none; a != none; ++a) {
        const std::string key = (*a)[1];
        const std::string value = (*a)[2];
        // HTML event handler attributes begin with "on", so one prefix test covers them.
        EXPECT_FALSE(key.starts_with("on")) << html;
        if (key == "href") {
          EXPECT_TRUE(value.starts_with("/page/") || value.starts_with("/file/") || value.starts_with("#mu") ||
                      value.starts_with("/messages/compose?to="))
              << value;
        }
        if (key == "src") {
          EXPECT_TRUE(value.starts_with("/media/")) << value;
        }
      }
    }
    // Every "<" and ">" is part of a tag: no markup of the page's own.
    const std::string without_tags = std::regex_replace(html, tag, "");
    // In the first page the leading "<" is taken as a return to the top level and the other
    // brackets become entities, so none remain. A tag that the pattern rejected would still be
    // here and fail.
    EXPECT_EQ(without_tags.find_first_of("<>"), std::string::npos) << html;
  }
}

}  // namespace
}  // namespace meshlark::micron
