/*
 * Exercises the bookmark functions against a real file in the fixture's directory, checking both
 * the raw text on disk and the list read back. That file is the state the calls share: an add or
 * remove loads it, changes the list and saves it, so a test can plant content with write_file and
 * watch how the next call reacts. save_bookmarks is called here with bookmarks_lock() held,
 * whereas add_bookmark and remove_bookmark are called without it, and the threaded test depends on
 * them to serialise themselves.
 */
#include "browse/bookmarks.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "support/web_fixture.h"

namespace meshlark::browse {
namespace {

namespace testing = web::testing;

using testing::read_file;
using testing::write_file;

class BookmarksTest : public testing::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir() / "bookmarks.json"; }
};

TEST_F(BookmarksTest, FileIsAPrettyPrintedAsciiArrayOfAddrLabelObjects) {
  {
    // The inner block ends this guard before the second one below takes the same lock; two
    // overlapping guards on one thread would not be allowed with a non-recursive mutex.
    std::lock_guard lock(bookmarks_lock());
    save_bookmarks(file(), {{"a1b2", "Caf\u00e9 \u2605"}, {"c3/page/x.mu", ""}});
  }
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"addr\": \"a1b2\",\n"
            "    \"label\": \"Caf\\u00e9 \\u2605\"\n"
            "  },\n"
            "  {\n"
            "    \"addr\": \"c3/page/x.mu\",\n"
            "    \"label\": \"\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(read_bookmarks(file()), (std::vector<Bookmark>{{"a1b2", "Caf\u00e9 \u2605"}, {"c3/page/x.mu", ""}}));

  std::lock_guard lock(bookmarks_lock());
  save_bookmarks(file(), {});
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(BookmarksTest, UnusableFilesReadAsAnEmptyListAndStrayEntriesAreSkipped) {
  // Content that does not parse, or parses to something other than an array, gives an empty list.
  // In the last case an entry survives only if it is an object with a string addr: "c" has no
  // label and "d" has a number for one, so both get an empty label, and the extra key is ignored.
  const struct {
    const char* content;
    std::vector<Bookmark> expected;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[{\"addr\": \"a\"", {}},
      {"{\"addr\": \"a\", \"label\": \"b\"}", {}},
      {"\"a\"", {}},
      {"[]", {}},
      {"[{\"addr\": \"a\", \"label\": \"A\"}, 5, \"b\", null, {\"label\": \"no addr\"}, {\"addr\": 7},"
       " {\"addr\": \"c\"}, {\"addr\": \"d\", \"label\": 3, \"extra\": true}]",
       {{"a", "A"}, {"c", ""}, {"d", ""}}},
  };
  EXPECT_TRUE(read_bookmarks(file()).empty());  // no file at all
  for (const auto& c : cases) {
    write_file(file(), c.content);
    EXPECT_EQ(read_bookmarks(file()), c.expected) << c.content;
  }
}

TEST_F(BookmarksTest, AnUnusableFileIsKeptAsideAndReportedBeforeTheNextSaveReplacesIt) {
  write_file(file(), "[{\"addr\": \"kept\"");
  std::ostringstream out;
  base::Console console(out, false);
  ASSERT_TRUE(add_bookmark(file(), "new", "", &console));
  EXPECT_EQ(read_bookmarks(file()), (std::vector<Bookmark>{{"new", ""}}));
  std::vector<std::filesystem::path> aside;
  // The end of the kept file's name is not fixed, so it is found by prefix and the expected
  // message below is built from the name found.
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    if (entry.path().filename().string().starts_with("bookmarks.json.corrupt-")) aside.push_back(entry.path());
  // This must be fatal, since front() on an empty vector is undefined.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside.front()), "[{\"addr\": \"kept\"");
  EXPECT_EQ(out.str(), "[Meshlark] bookmarks.json cannot be used (it is not valid JSON); kept aside as " +
                           aside.front().filename().string() + "\n");
}

TEST_F(BookmarksTest, AddingAnAddressTwiceKeepsTheFirstLabelAndLeavesTheFileAlone) {
  EXPECT_TRUE(add_bookmark(file(), "a1", "First"));
  EXPECT_TRUE(add_bookmark(file(), "b2", "Second"));
  const std::string before = read_file(file());
  EXPECT_FALSE(add_bookmark(file(), "a1", "Other"));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(read_bookmarks(file()), (std::vector<Bookmark>{{"a1", "First"}, {"b2", "Second"}}));
  // Addresses compare as exact text: a bare hash and hash/index.mu differ.
  EXPECT_TRUE(add_bookmark(file(), "a1/index.mu", ""));
  EXPECT_TRUE(is_bookmarked(file(), "a1"));
  EXPECT_TRUE(is_bookmarked(file(), "a1/index.mu"));
  EXPECT_FALSE(is_bookmarked(file(), "A1"));
}

TEST_F(BookmarksTest, RemovingDropsEveryRecordWithTheAddressAndAlwaysWrites) {
  // There is no file yet and nothing to remove, but the call still creates one holding an empty
  // array.
  remove_bookmark(file(), "nothing");
  EXPECT_EQ(read_file(file()), "[]");

  write_file(file(),
             "[{\"addr\": \"a\", \"label\": \"1\"}, {\"addr\": \"b\", \"label\": \"2\"},"
             " {\"addr\": \"a\", \"label\": \"3\"}]");
  // Both records for "a" go although their labels differ, because only the address is matched.
  remove_bookmark(file(), "a");
  EXPECT_EQ(read_bookmarks(file()), (std::vector<Bookmark>{{"b", "2"}}));

  write_file(file(), "garbage");
  remove_bookmark(file(), "x");
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(BookmarksTest, AFailedWriteThrowsAndLeavesNoFile) {
  // The parent directory does not exist and is not created, so the write fails without any change
  // of permissions.
  const auto inside_missing_dir = dir() / "missing" / "bookmarks.json";
  EXPECT_THROW(add_bookmark(inside_missing_dir, "a", "b"), std::filesystem::filesystem_error);
  EXPECT_THROW(remove_bookmark(inside_missing_dir, "a"), std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(inside_missing_dir));
}

// Many tabs adding at once: the lock spans each load-change-save, so no add
// is lost to another's stale list.
TEST_F(BookmarksTest, ConcurrentAddsAndRemovesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        add_bookmark(file(), "t" + std::to_string(t) + "-" + std::to_string(i), "label");
        // Each thread removes only its own odd-numbered addresses, right after adding them, so the
        // final set does not depend on how the threads interleave.
        if (i % 2 == 1) remove_bookmark(file(), "t" + std::to_string(t) + "-" + std::to_string(i));
        // The result is ignored; the call only puts a reader among the writers.
        is_bookmarked(file(), "t0-0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto bookmarks = read_bookmarks(file());
  // 8 threads add 20 each, 160 in all, and remove the 10 with odd i, which leaves 80.
  ASSERT_EQ(bookmarks.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; i += 2) {
      EXPECT_TRUE(is_bookmarked(file(), "t" + std::to_string(t) + "-" + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace meshlark::browse
