/*
 * Runs the command-line renderer in process, with string streams in place of the standard ones,
 * and compares its output with what the renderers return directly. The tests cover where the input
 * comes from, the base hash used in links, the standalone document, the choice of dialect and the
 * handling of bad arguments. The last test serves the same bytes from a scripted node through the
 * page view and expects the identical fragment, which ties the tool to what the application shows.
 */
#include "micron/render_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/state.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "browse/page_routes.h"
#include "micron/renderer.h"
#include "micron/standard_renderer.h"
#include "support/scripted_reticulum.h"

namespace meshlark::micron {
namespace {

// Stands for the style sheet handed to the tool, so the document test can look for it word for
// word.
constexpr std::string_view kStyle = ".page-body h2 { color: var(--heading); }";

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Arguments start with the first real one; no program name is passed.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = {}) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_render_tool(args, in, out, err, kStyle);
  return {status, out.str(), err.str()};
}

// A page as authors write it, with markup to escape and a byte that is not UTF-8.
const std::string kPage =
    "> Welcome\n-=-\n`!`Bold`!!` and `Fred`red`f <b>&\"'\n`[About`=/about.mu`\n`[Other`:cd34/x.mu] \xff\xe2\x82 "
    "end\r\n";

// Gives each test a fresh directory and removes it with its contents afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-render-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the final
    // name is in pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / name;
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the path is used. Binary mode keeps the line ending and the invalid bytes as they are.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

using RenderToolTest = TempDir;

TEST_F(RenderToolTest, StandardInputGivesExactlyTheFragment) {
  const ToolRun run = run_tool({"--base", "ab12"}, kPage);
  EXPECT_EQ(run.status, kRenderToolOk);
  // The tool decodes before it renders, so the expected fragment is built from decoded text too.
  EXPECT_EQ(run.out, micron_to_html(base::decode_utf8_replace(kPage), "ab12"));
  EXPECT_NE(run.out.find("/page/ab12/about.mu"), std::string::npos);
  // The byte ff cannot start a UTF-8 sequence, and e2 82 is a three-byte sequence cut short by the
  // space.
  EXPECT_NE(run.out.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD for the bad bytes
  EXPECT_EQ(run.err, "");
}

TEST_F(RenderToolTest, FileAndDashReadTheSameText) {
  const std::string file = write("page.mu", kPage).string();
  // The two runs also differ in how the base is given, as a separate argument or after "=", and in
  // whether it comes before or after the input.
  const ToolRun from_file = run_tool({file, "--base", "ab12"});
  const ToolRun from_dash = run_tool({"--base=ab12", "-"}, kPage);
  EXPECT_EQ(from_file.status, kRenderToolOk);
  EXPECT_EQ(from_file.out, from_dash.out);
  EXPECT_EQ(from_file.out, micron_to_html(base::decode_utf8_replace(kPage), "ab12"));
}

TEST_F(RenderToolTest, BaseHashDefaultsToEmpty) {
  // An empty base leaves its path segment empty, hence the double slash.
  EXPECT_EQ(run_tool({}, "`[x`=/p.mu").out, R"(<p><a href="/page//p.mu">x</a></p>)");
  EXPECT_EQ(run_tool({}, "").out, kEmptyPageFragment);
}

TEST_F(RenderToolTest, PageWrapsTheFragmentInAStandaloneDocument) {
  // The file name holds angle brackets because it goes into the title and must be escaped there.
  const std::string file = write("a<b>.mu", kPage).string();
  const ToolRun run = run_tool({"--page", "--base", "ab12", file});
  ASSERT_EQ(run.status, kRenderToolOk);
  const std::string& doc = run.out;
  // Searching backwards from position 0 can only match at the start, so nothing may come before
  // the doctype.
  EXPECT_EQ(doc.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(doc.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(doc.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
  EXPECT_NE(doc.find("<title>Meshlark · a&lt;b&gt;.mu</title>"), std::string::npos);
  EXPECT_NE(doc.find("<style>\n" + std::string(kStyle) + "\n</style>"), std::string::npos);
  // The fragment has to sit directly between the tags, with no added whitespace.
  const std::string body = "<main id=\"content\">\n<div class=\"page-body\">" +
                           micron_to_html(base::decode_utf8_replace(kPage), "ab12") + "</div>\n</main>";
  EXPECT_NE(doc.find(body), std::string::npos);
  EXPECT_NE(doc.find("</html>"), std::string::npos);
}

// Standard input has no file name to put into the title.
TEST_F(RenderToolTest, PageFromStandardInputHasThePlainTitle) {
  const ToolRun run = run_tool({"--page"}, "x");
  EXPECT_NE(run.out.find("<title>Meshlark</title>"), std::string::npos);
  EXPECT_NE(run.out.find("<div class=\"page-body\"><p>x</p></div>"), std::string::npos);
}

// Covers unknown options, a missing value, a second file, a repeated option and unreadable input.
// Each leaves standard output empty, so a caller that redirects it gets no partial page.
TEST_F(RenderToolTest, BadArgumentsExitWithUsage) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--base"},
      {"one.mu", "two.mu"},
      {"--base", "a", "--base", "b"},
      {(dir_ / "missing.mu").string()},
      {dir_.string()},  // a directory is no readable file
  };
  for (const auto& args : bad) {
    const ToolRun run = run_tool(args, "x");
    EXPECT_EQ(run.status, kRenderToolUsage) << args.front();
    EXPECT_NE(run.err.find("Usage: meshlark-render"), std::string::npos) << args.front();
    EXPECT_EQ(run.out, "") << args.front();
  }
}

// A left-over argument is named as given, not the one parsed before it.
TEST_F(RenderToolTest, UnexpectedArgumentIsTheOneNamed) {
  // The last row has a misspelt option followed by its value; the option has to be named, as it is
  // the first argument left over.
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"one.mu", "two.mu"}, "unexpected argument: two.mu\n"},
      {{"one.mu", "two.mu", "three.mu"}, "unexpected argument: two.mu\n"},
      {{"a.mu", "--dialekt", "standard"}, "unexpected argument: --dialekt\n"},
  };
  for (const auto& c : cases) {
    const ToolRun run = run_tool(c.args, "x");
    EXPECT_EQ(run.status, kRenderToolUsage) << c.named;
    // Only the start is compared, because the usage text follows the message.
    EXPECT_TRUE(run.err.starts_with("meshlark-render: " + c.named)) << run.err;
  }
}

TEST_F(RenderToolTest, DialectPicksTheRenderer) {
  // This page reads differently in the two dialects, so a mix-up of the renderers would show.
  constexpr std::string_view kStandardPage = "`Ff00Red`f\n`[Up`:/page/up.mu]";
  const ToolRun standard = run_tool({"--dialect", "standard", "--base", "ab12"}, std::string(kStandardPage));
  EXPECT_EQ(standard.status, kRenderToolOk);
  EXPECT_EQ(standard.out, render_standard_micron(kStandardPage, "ab12").html);
  EXPECT_NE(standard.out.find("<span style=\"color:#ff0000\">Red</span>"), std::string::npos);

  const ToolRun meshlark = run_tool({"--dialect=meshlark", "--base", "ab12"}, std::string(kStandardPage));
  EXPECT_EQ(meshlark.out, micron_to_html(kStandardPage, "ab12"));
  // Without the option the tool uses the Meshlark dialect.
  EXPECT_EQ(run_tool({"--base", "ab12"}, std::string(kStandardPage)).out, meshlark.out);

  const ToolRun page = run_tool({"--page", "--dialect", "standard"}, "x");
  // The standard renderer brings its own "mu" element, which the page wrapper encloses.
  EXPECT_NE(page.out.find("<div class=\"page-body\"><div class=\"mu\"><div>x</div></div></div>"), std::string::npos);

  const ToolRun bad = run_tool({"--dialect", "markdown"}, "x");
  EXPECT_EQ(bad.status, kRenderToolUsage);
  EXPECT_NE(bad.err.find("markdown"), std::string::npos);
  EXPECT_EQ(bad.out, "");
}

// Requested help goes to standard output with a success status, unlike the usage text after an
// error.
TEST_F(RenderToolTest, HelpIsNoError) {
  const ToolRun run = run_tool({"--help"});
  EXPECT_EQ(run.status, kRenderToolOk);
  EXPECT_NE(run.out.find("--base"), std::string::npos);
  EXPECT_NE(run.out.find("--page"), std::string::npos);
  EXPECT_NE(run.out.find("--dialect"), std::string::npos);
}

// The same bytes served by a node and shown in the page view give the same
// fragment as the tool with the node's hash as base.
TEST_F(RenderToolTest, SameFragmentAsThePageView) {
  // Mixed case shows that the hash goes into links unchanged; a side that lowercased it would give
  // another fragment.
  constexpr std::string_view kHash = "0123456789ABCDEF0123456789abcdef";  // shown as typed
  // Declared before the state that is given it, so it is destroyed after it.
  std::ostringstream console;
  app::State state(app::Options{}, base::Paths::under(dir_, dir_), console);
  auto stack = std::make_shared<mesh::testing::ScriptedReticulum>();
  mesh::testing::ScriptedNode node;
  node.destination_hash = *base::hex_decode(kHash);
  node.link = mesh::testing::LinkScript::answering_bytes(kPage);
  stack->add_node(node);
  // The stack is in place before the ready flag is set, so code that waits for the flag finds it.
  state.reticulum.store(stack);
  state.rns_ready.set();
  browse::FetchTiming timing;
  // Replaces real waiting, so the fetch takes no time between its polls.
  timing.sleep = [](std::chrono::milliseconds) {};

  const std::string document = browse::_render_page(state.browse, timing, kHash, "index.mu", kHash);
  const std::string open = "<div class=\"page-body\">";
  const std::size_t start = document.find(open);
  ASSERT_NE(start, std::string::npos) << document;
  // The first closing div ends the fragment only as long as the rendered page contains no div of
  // its own; with one, the text would be cut short and the comparison would fail.
  const std::size_t end = document.find("</div>", start);
  const std::string shown = document.substr(start + open.size(), end - start - open.size());

  const ToolRun run = run_tool({"--base", std::string(kHash)}, kPage);
  EXPECT_EQ(run.out, shown);
  stack.reset();
}

}  // namespace
}  // namespace meshlark::micron
