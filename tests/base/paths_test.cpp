/*
 * Checks where the bookmarks file goes: beside the program if that directory can be written,
 * otherwise in the data directory under the home. The choice is tested first with a plain flag,
 * then with directories on disk, where the write check and the path building must agree.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir_fixture.h"

namespace meshlark::base {
namespace {

TEST(BookmarksLocation, BesideAWritableProgramElseInTheDataDirectory) {
  struct Case {
    bool writable;
    const char* expected;
  };
  for (const Case c : {Case{true, "/opt/meshlark/bookmarks.json"}, Case{false, "/home/u/.meshlark/bookmarks.json"}}) {
    EXPECT_EQ(bookmarks_location("/opt/meshlark", "/home/u/.meshlark", c.writable), c.expected) << c.writable;
  }
}

class PathsTest : public TempDirFixture {};

TEST_F(PathsTest, ABuildTreeKeepsItsBookmarksBesideTheProgram) {
  // The directory must really exist for the write check to succeed, so it is created before the
  // paths are built.
  const auto program_dir = dir() / "bin";
  std::filesystem::create_directories(program_dir);
  EXPECT_TRUE(directory_writable(program_dir));
  EXPECT_EQ(Paths::under(dir() / "home", program_dir).bookmarks_file, program_dir / "bookmarks.json");
}

TEST_F(PathsTest, AProgramDirectoryThatCannotBeWrittenSendsBookmarksToTheDataDirectory) {
  // A directory that is gone cannot be written by anyone, root included.
  const auto program_dir = dir() / "removed";
  EXPECT_FALSE(directory_writable(program_dir));
  const auto paths = Paths::under(dir() / "home", program_dir);
  EXPECT_EQ(paths.bookmarks_file, dir() / "home" / ".meshlark" / "bookmarks.json");
}

}  // namespace
}  // namespace meshlark::base
