/*
 * Checks how settings are loaded, filled with defaults and saved as a JSON record in the data
 * directory. Each test builds a store on paths inside a temporary directory, loads or saves a
 * record, and compares the result with what is expected. A missing or malformed file gives
 * defaults taken from the constructor's arguments, while a stored object is returned as it stands.
 */
#include "base/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir_fixture.h"

namespace meshlark::base {
namespace {

class SettingsTest : public TempDirFixture {
 protected:
  Paths paths() const { return Paths::under(dir() / "home", dir() / "program"); }
  std::string file_text() const {
    std::ifstream in(paths().settings_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_file(const std::string& text) const {
    // An output stream does not create parent directories, so without this the write would
    // silently produce no file.
    ensure_data_dir(paths());
    std::ofstream(paths().settings_file) << text;
  }
};

TEST_F(SettingsTest, NoFileGivesDefaultsAndCreatesOnlyThePrivateDirectory) {
  SettingsStore store(paths(), "Meshlark", std::nullopt);
  // Loading already creates the data directory but writes no settings; the file appears only on a
  // save.
  Json record = store.load_settings();
  EXPECT_EQ(record.dump(), R"({"save_messages":false,"display_name":"Meshlark","propagation_node":""})");
  EXPECT_TRUE(std::filesystem::is_directory(paths().data_dir));
  EXPECT_FALSE(std::filesystem::exists(paths().settings_file));
  struct stat info {};
  ASSERT_EQ(::stat(paths().data_dir.c_str(), &info), 0);
  // Only the owner may enter or list the directory.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SettingsTest, DefaultsComeFromTheCommandLine) {
  SettingsStore store(paths(), "Node Seven", std::string("abcdef"));
  Json record = store.load_settings();
  EXPECT_EQ(record["display_name"], "Node Seven");
  EXPECT_EQ(record["propagation_node"], "abcdef");
}

TEST_F(SettingsTest, SavingTheDefaultRecordWritesFiveLinesWithoutTrailingNewline) {
  SettingsStore store(paths(), "Meshlark", std::nullopt);
  store.save_settings(store.load_settings());
  EXPECT_EQ(file_text(),
            "{\n  \"save_messages\": false,\n  \"display_name\": \"Meshlark\",\n  \"propagation_node\": \"\"\n}");
}

TEST_F(SettingsTest, StoredRecordLoadsExactlyAsStored) {
  SettingsStore store(paths(), "Meshlark", std::nullopt);
  const struct {
    const char* stored;
    const char* loaded;
  } cases[] = {
      {"{}", "{}"},
      {R"({"display_name": "x"})", R"({"display_name":"x"})"},
      {R"({"theme": "dark", "save_messages": true})", R"({"theme":"dark","save_messages":true})"},
  };
  // Defaults are not merged into a stored object: "{}" loads as "{}", without a display_name. Code
  // that reads the record must therefore expect missing keys.
  for (const auto& c : cases) {
    write_file(c.stored);
    EXPECT_EQ(store.load_settings().dump(), c.loaded) << c.stored;
  }
}

TEST_F(SettingsTest, UnknownKeysSurviveALoadChangeAndSave) {
  SettingsStore store(paths(), "Meshlark", std::nullopt);
  write_file(R"({"theme": "dark", "display_name": "old", "extra": [1, 2]})");
  Json record = store.load_settings();
  record["display_name"] = "Zoë";
  // This key is not in the stored file, so it is added at the end, while the changed display_name
  // keeps its place between theme and extra.
  record["save_messages"] = true;
  store.save_settings(record);
  EXPECT_EQ(file_text(),
            "{\n  \"theme\": \"dark\",\n  \"display_name\": \"Zo\\u00eb\",\n  \"extra\": [\n    1,\n    2\n  ],\n"
            "  \"save_messages\": true\n}");
  EXPECT_EQ(store.load_settings()["display_name"], "Zoë");
}

TEST_F(SettingsTest, MalformedFileLoadsAsDefaultsAndIsReplacedOnSave) {
  SettingsStore store(paths(), "Meshlark", std::nullopt);
  // The text stops in the middle of "true", as if a write had been cut off.
  write_file("{\"save_messages\": tr");
  Json record = store.load_settings();
  EXPECT_EQ(record["display_name"], "Meshlark");
  record["save_messages"] = true;
  store.save_settings(record);
  EXPECT_EQ(store.load_settings().dump(), R"({"save_messages":true,"display_name":"Meshlark","propagation_node":""})");
}

TEST_F(SettingsTest, DataDirectoryBlockedByAFileIsAnError) {
  // The home must exist first, or the blocking file below could not be created.
  std::filesystem::create_directories(paths().home);
  std::ofstream(paths().data_dir) << "in the way";
  SettingsStore store(paths(), "Meshlark", std::nullopt);
  // This differs from a missing or malformed settings file: without a usable data directory,
  // loading throws and does not fall back to defaults.
  EXPECT_THROW(store.load_settings(), std::filesystem::filesystem_error);
  EXPECT_THROW(store.save_settings(Json::object()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace meshlark::base
