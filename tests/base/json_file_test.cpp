/*
 * Exercises JSON formatting and the reading, loading and replacing of JSON files. Formatted text
 * is compared with exact strings, because numbers, escapes and layout must match Python's. The
 * file tests work in a temporary directory and mostly go from a write to a read of the same path:
 * bad content gives no value or is moved aside, and a failed or killed writer must leave a whole
 * file. Two tests fork a child so that a write can fail or be cut off without harming the test
 * process.
 */
#include "base/json_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "base/console.h"
#include "support/temp_dir_fixture.h"

namespace meshlark::base {
namespace {

TEST(FormatDouble, ShortestRoundTripInPythonsLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Python switches to exponent form at 1e16 and above and below 0.0001. So 1e15 is written in
  // full with ".0" added, 1e16 becomes "1e+16", 0.0001 stays plain and 1e-05 gets a two-digit
  // exponent. 123.0e100 is normalised to one digit before the point: 1.23e+102.
  const Case cases[] = {
      {1734567890.123456, "1734567890.123456"},
      {1674954463.332672, "1674954463.332672"},
      {0.04129955576175404, "0.04129955576175404"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {5e-324, "5e-324"},
      {1e22, "1e+22"},
      {-2.5, "-2.5"},
      {123.0e100, "1.23e+102"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, ReadsBackToTheSameValue) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> timestamps(1.6e9, 1.8e9);
  for (int i = 0; i < 20000; ++i) {
    // Rounding to six decimals gives values shaped like 1734567890.123456. The seed is fixed, so a
    // failing value turns up again on the next run.
    double value = std::round(timestamps(random) * 1e6) / 1e6;
    EXPECT_EQ(std::stod(format_double(value)), value);
  }
}

TEST(FormatJson, PrettyPrintedAsciiWithRecordOrder) {
  Json record = Json::object();
  record["save_messages"] = false;
  // Output is pure ASCII, so a character above U+FFFF needs two escapes. For U+1F600, 0x1F600 -
  // 0x10000 = 0xF600; its upper ten bits give 0xD800 + 0x3D = d83d and its lower ten give 0xDC00 +
  // 0x200 = de00.
  record["display_name"] = "Élan 😀";
  record["propagation_node"] = "";
  record["nested"] = Json::object({{"list", Json::array({1, 2.5, nullptr, true})}, {"empty", Json::array()}});
  record["z"] = Json::object();
  EXPECT_EQ(format_json(record),
            "{\n"
            "  \"save_messages\": false,\n"
            "  \"display_name\": \"\\u00c9lan \\ud83d\\ude00\",\n"
            "  \"propagation_node\": \"\",\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      null,\n"
            "      true\n"
            "    ],\n"
            "    \"empty\": []\n"
            "  },\n"
            "  \"z\": {}\n"
            "}");
  EXPECT_EQ(format_json(Json::object()), "{}");
  EXPECT_EQ(format_json(Json::array()), "[]");
}

TEST(FormatJson, ControlCharactersAndQuotesEscapedAsPythonDoes) {
  // The slash stays bare, while delete (0x7F) is escaped even though it is an ASCII character.
  Json value = std::string("a\"b\\c/d\n\t\x01\x7f", 11);
  EXPECT_EQ(format_json(value), "\"a\\\"b\\\\c/d\\n\\t\\u0001\\u007f\"");
}

class JsonFileTest : public TempDirFixture {};

TEST_F(JsonFileTest, RoundTripKeepsUnknownKeysOrderAndValues) {
  const auto path = dir() / "file.json";
  const std::string original =
      "{\n  \"zeta\": 1,\n  \"alpha\": \"\\u00e9\",\n  \"when\": 1734567890.123456,\n  \"n\": null\n}";
  { std::ofstream(path) << original; }
  auto loaded = read_json_file(path);
  ASSERT_TRUE(loaded.has_value());
  // The file comes back byte for byte only if the key order is kept, the number is printed in its
  // shortest form, é is escaped again and no newline is added at the end.
  write_json_file(path, *loaded);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), original);
}

TEST_F(JsonFileTest, MissingOrMalformedFilesReadAsNothing) {
  EXPECT_FALSE(read_json_file(dir() / "absent.json").has_value());
  // The last text starts with a valid object, so parsing must reach the end of the file and not
  // stop after the first value.
  for (const char* bad : {"", "{", "{\"a\": }", "not json", "{\"a\": 1} trailing"}) {
    { std::ofstream(dir() / "bad.json") << bad; }
    EXPECT_FALSE(read_json_file(dir() / "bad.json").has_value()) << bad;
  }
}

TEST_F(JsonFileTest, LoadTellsMissingFromCorruptAndMovesACorruptFileAside) {
  struct Case {
    const char* name;
    // No value means that the file is not created at all, unlike the empty text, which creates a
    // file of zero bytes.
    std::optional<std::string> text;
    Json::value_t expected;
    JsonFileLoad::Status status;
    // The reason expected in brackets in the console message; empty when nothing should be
    // printed.
    const char* problem;
  };
  const Case cases[] = {
      {"missing", std::nullopt, Json::value_t::object, JsonFileLoad::Status::kMissing, ""},
      {"an object", R"({"a": 1})", Json::value_t::object, JsonFileLoad::Status::kLoaded, ""},
      {"a list", "[1, 2]", Json::value_t::array, JsonFileLoad::Status::kLoaded, ""},
      {"cut short", R"({"a": )", Json::value_t::object, JsonFileLoad::Status::kSetAside, "it is not valid JSON"},
      {"empty", "", Json::value_t::array, JsonFileLoad::Status::kSetAside, "it is not valid JSON"},
      {"a list for an object", "[]", Json::value_t::object, JsonFileLoad::Status::kSetAside,
       "it does not hold an object"},
      {"an object for a list", "{}", Json::value_t::array, JsonFileLoad::Status::kSetAside, "it does not hold a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir() / (std::string(c.name) + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load reads it.
    if (c.text) std::ofstream(path, std::ios::binary) << *c.text;
    std::ostringstream out;
    // The console is not verbose, so the notice about a file set aside has to be one that shows
    // without verbose mode.
    Console console(out, false);
    auto loaded = load_json_file(path, c.expected, &console);
    EXPECT_EQ(loaded.status, c.status);
    if (c.status == JsonFileLoad::Status::kLoaded) {
      EXPECT_EQ(loaded.value, Json::parse(*c.text));
      EXPECT_TRUE(std::filesystem::exists(path));
    }
    // A missing file is normal, for example on a first start, so it is as silent as a good load.
    if (c.status != JsonFileLoad::Status::kSetAside) {
      EXPECT_EQ(out.str(), "");
      continue;
    }
    // The bad file is moved and not copied: its old name is free again, and the new one sits in
    // the same directory.
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(loaded.set_aside_as.parent_path(), dir());
    EXPECT_TRUE(loaded.set_aside_as.filename().string().starts_with(path.filename().string() + ".corrupt-"));
    std::ifstream in(loaded.set_aside_as, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.text) << "kept whole";
    EXPECT_EQ(out.str(), "[Meshlark] " + path.filename().string() + " cannot be used (" + c.problem +
                             "); kept aside as " + loaded.set_aside_as.filename().string() + "\n");
  }
}

TEST_F(JsonFileTest, ASecondCorruptFileInTheSameSecondGetsItsOwnName) {
  const auto path = dir() / "settings.json";
  std::vector<std::filesystem::path> aside;
  for (int i = 0; i < 2; ++i) {
    // Writes "{0" and then "{1", both cut short. The loads follow each other at once, so a name
    // made only from the file name and the current second would clash and the second file would
    // replace the first. The null console means that no notice is printed, but the file is still
    // set aside.
    std::ofstream(path, std::ios::binary) << "{" << i;
    aside.push_back(load_json_file(path, Json::value_t::object, nullptr).set_aside_as);
  }
  ASSERT_FALSE(aside[0].empty());
  ASSERT_FALSE(aside[1].empty());
  EXPECT_NE(aside[0], aside[1]);
  EXPECT_TRUE(std::filesystem::exists(aside[0]));
  EXPECT_TRUE(std::filesystem::exists(aside[1]));
}

TEST_F(JsonFileTest, KeepsThePermissionBitsOfTheFileItReplaces) {
  const auto path = dir() / "private.json";
  write_json_file(path, Json::object());
  // The first write creates the file with default permissions. Narrowing them here shows whether
  // the next write carries them over to the new content.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  write_json_file(path, Json::object({{"a", 1}}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(JsonFileTest, FailedWriteLeavesTheOldFileAndNoLitter) {
  // The writer does not create a missing parent directory; it reports the failure by throwing.
  EXPECT_THROW(write_json_file(dir() / "missing" / "file.json", Json::object()), std::filesystem::filesystem_error);

  // A full disk, simulated by a file size limit in a child process.
  const auto path = dir() / "file.json";
  write_json_file(path, Json::object({{"old", true}}));
  // The size limit applies to a whole process and, once lowered, cannot be raised again without
  // privilege, so it is set in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 4096 bytes and the record holds over 100000, so the write must fail part-way.
    // With SIGXFSZ ignored, the system call returns an error where the signal would otherwise kill
    // the child. The child leaves through _exit, which skips the cleanup and exit handlers that
    // belong to the parent.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_json_file(path, Json::object({{"new", std::string(100000, 'x')}}));
    } catch (const std::filesystem::filesystem_error&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit status to check.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(read_json_file(path)->dump(), "{\"old\":true}");
  // Exactly one entry may remain, file.json itself, so a temporary file left by the failed write
  // would make this 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator()), 1);
}

// A writer killed at a random moment leaves either the old or the new file, whole.
TEST_F(JsonFileTest, KilledWriterNeverLeavesAPartialFile) {
  const auto path = dir() / "settings.json";
  Json record = Json::object();
  record["save_messages"] = true;
  record["display_name"] = std::string(200000, 'n');  // large enough that a write takes a while
  // Generation 0 has no display_name. It is what remains if a child dies before its first write is
  // complete, which is why the name is compared only for later generations.
  write_json_file(path, Json::object({{"generation", 0}}));
  std::mt19937 random(11);
  for (int round = 0; round < 60; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end of its own: the child rewrites the file until SIGKILL stops it, and
      // that signal gives it no chance to clean up.
      for (int generation = 1;; ++generation) {
        Json next = record;
        next["generation"] = generation;
        write_json_file(path, next);
      }
    }
    ::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing is writing while the file is read.
    auto loaded = read_json_file(path);
    ASSERT_TRUE(loaded.has_value()) << "round " << round;
    ASSERT_TRUE(loaded->contains("generation"));
    if (loaded->at("generation").get<int>() > 0) {
      EXPECT_EQ(loaded->at("display_name"), record["display_name"]);
    }
  }
}

}  // namespace
}  // namespace meshlark::base
