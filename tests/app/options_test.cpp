/*
 * Checks command-line parsing and the start-up banner without launching the program. Arguments go
 * through parse into parse_command_line, whose result holds either filled-in Options or an int,
 * the status to end with. Each parsing test first asserts which of the two it got, then looks at
 * the values. The banner test skips parsing and sets the Options fields directly.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace meshlark::app {
namespace {

// Puts the program name in front, since argument 0 is not an option; parse({}) therefore passes a
// count of 1.
ParseResult parse(std::vector<const char*> args) {
  args.insert(args.begin(), "meshlark");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, DefaultsWithNoOptions) {
  auto result = parse({});
  ASSERT_TRUE(std::holds_alternative<Options>(result));
  const auto& options = std::get<Options>(result);
  EXPECT_FALSE(options.verbose);
  EXPECT_EQ(options.port, 5000);
  EXPECT_EQ(options.display_name(), "Meshlark");
  EXPECT_FALSE(options.propagation.has_value());
  EXPECT_EQ(options.local_url(), "http://localhost:5000");
}

TEST(CommandLine, ValuesAreTaken) {
  // Covers both spellings of a value, as the next argument and after an equals sign, and a name
  // with a non-ASCII letter, which must come back byte for byte.
  auto result = parse({"--verbose", "--port", "8080", "--name", "Élan", "--propagation=abcd"});
  ASSERT_TRUE(std::holds_alternative<Options>(result));
  const auto& options = std::get<Options>(result);
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(options.port, 8080);
  EXPECT_EQ(options.display_name(), "Élan");
  EXPECT_EQ(options.propagation.value_or(""), "abcd");
  EXPECT_EQ(options.local_url(), "http://localhost:8080");
}

TEST(CommandLine, EmptyNameFallsBackToMeshlark) {
  auto result = parse({"--name", ""});
  ASSERT_TRUE(std::holds_alternative<Options>(result));
  EXPECT_EQ(std::get<Options>(result).display_name(), "Meshlark");
}

TEST(CommandLine, BadCommandLinesEndWithNonZeroStatus) {
  // No inner list may be empty, because the failure messages read args[0]. The 1.5 case rules out
  // a parse that stops at the first non-digit and takes port 1.
  const std::vector<std::vector<const char*>> cases = {{"--bogus"}, {"--port", "abc"}, {"--port"}, {"stray"},
                                                       {"-h"},      {"--port", "1.5"}};
  for (const auto& args : cases) {
    testing::internal::CaptureStderr();
    auto result = parse(args);
    // Ends the capture before an assertion can leave the loop; GoogleTest allows one stderr
    // capture at a time.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(result)) << args[0];
    EXPECT_NE(std::get<int>(result), 0) << args[0];
  }
}

TEST(CommandLine, HelpPrintsDescriptionAndHelpTextsThenEndsWithZero) {
  testing::internal::CaptureStdout();
  auto result = parse({"--help"});
  std::string help = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  for (const char* text :
       {"Meshlark — browse Nomad Network µ-pages", "Show detailed RNS / fetch debug output",
        "Local port to listen on (default: 5000)", "Display name for LXMF announces (default: Meshlark)",
        "LXMF propagation node hash for store-and-forward delivery"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, VersionPrintsTheBuildVersionThenEndsWithZero) {
  testing::internal::CaptureStdout();
  auto result = parse({"--version"});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  EXPECT_EQ(out, std::string("meshlark ") + MESHLARK_VERSION + "\n");
}

// Width in columns of a line of ASCII text.
std::size_t columns(const std::string& line) { return line.size(); }

TEST(Banner, BoxLinesAreAllFortyNineColumnsWide) {
  struct Case {
    long long port;
    bool verbose;
  };
  for (const Case c : {Case{5000, false}, Case{8080, true}, Case{65535, false}, Case{80, false}, Case{1, true}}) {
    Options options;
    options.port = c.port;
    options.verbose = c.verbose;
    auto lines = banner_lines(options);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines.back(), "");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_EQ(columns(lines[i]), 49u) << lines[i];
      // Column 2 tells a border row from a text row, and the row must close with the same
      // character.
      EXPECT_EQ(lines[i].back(), lines[i][2] == '+' ? '+' : '|') << lines[i];
    }
    EXPECT_EQ(lines[1], "  +---------------------------------------------+");
    // The version is written out here, while the version test takes it from MESHLARK_VERSION, so a
    // new version means changing this line.
    EXPECT_EQ(lines[2].substr(0, 21), "  |  Meshlark v0.2.0 ");
    EXPECT_EQ(lines[3].rfind("  |  Open http://localhost:" + std::to_string(c.port) + " to browse ", 0), 0u)
        << lines[3];
    EXPECT_EQ(lines[4].rfind("  |  Press Ctrl+C to stop ", 0), 0u);
    // Index 5 is the verbose row or, without it, the bottom border, so the line count goes from 7
    // to 8.
    bool has_verbose_line = lines[5].find("Verbose mode ON") != std::string::npos;
    EXPECT_EQ(has_verbose_line, c.verbose);
    EXPECT_EQ(lines.size(), c.verbose ? 8u : 7u);
  }
}

}  // namespace
}  // namespace meshlark::app
