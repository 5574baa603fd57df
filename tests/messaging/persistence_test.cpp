/*
 * Checks the path between the message store and messages.json. persist_messages writes the whole
 * store when save_messages is on, load_saved_messages returns records that the test hands to the
 * store with append_loaded, and delete_all_messages clears both whatever the setting. The setting
 * comes from the settings file, so a test can switch it between calls. The failure cases share one
 * rule: saved text must not be lost, whether the file is unreadable, a write breaks off or several
 * threads persist at once.
 */
#include "messaging/persistence.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

// Both helpers write real files, so the functions under test meet settings and messages just as in
// a run.
class PersistenceTest : public MessagingTest {
 protected:
  void persistence(bool on) { write_settings(Json{{"save_messages", on}}); }
  // Takes raw text, not Json, so that malformed and empty files can be put in place too. The
  // directory is made first because a test may call this before anything else has created it.
  void write_text(const std::string& text) {
    base::ensure_data_dir(state().paths);
    std::ofstream(state().paths.messages_file, std::ios::binary) << text;
  }
};

TEST_F(PersistenceTest, OffWritesNothingAndLeavesAFileAlone) {
  state().message_store.insert_front(record_with_id("a"), false);
  persist_messages(state());
  EXPECT_FALSE(std::filesystem::exists(state().paths.messages_file)) << "no settings file means off";

  persistence(false);
  // The store holds a record "a" at this point, so a rewrite would replace this text and show up
  // in the comparison.
  write_text("[\"left alone\"]");
  persist_messages(state());
  EXPECT_EQ(messages_file_text(), "[\"left alone\"]");
}

TEST_F(PersistenceTest, OnWritesTheWholeStoreInTheFileLayout) {
  persistence(true);
  persist_messages(state());
  // An empty store still produces a file, holding an empty list without line breaks.
  EXPECT_EQ(messages_file_text(), "[]");

  Json older = record_with_id("older");
  Json newer = Json::object();
  newer["id"] = "newer";
  newer["title"] = "Caf\xC3\xA9 \xF0\x9F\x98\x80";
  newer["timestamp"] = 1734567890.123456;
  state().message_store.insert_front(older, false);
  state().message_store.insert_front(newer, false);
  persist_messages(state());
  // The record inserted last comes first, keys keep the order in which they were set, the indent
  // is two spaces, and no newline follows the closing bracket.
  EXPECT_EQ(messages_file_text(),
            "[\n"
            "  {\n"
            "    \"id\": \"newer\",\n"
            "    \"title\": \"Caf\\u00e9 \\ud83d\\ude00\",\n"
            "    \"timestamp\": 1734567890.123456\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"older\",\n"
            "    \"direction\": \"inbound\",\n"
            "    \"state\": \"delivered\"\n"
            "  }\n"
            "]");
}

// Records read back from the file are written again byte for byte: unknown
// keys, their order, nested values, escapes and the shortest time forms.
TEST_F(PersistenceTest, SavedRecordsSurviveARewriteUnchanged) {
  persistence(true);
  // The values are ones that a rewrite could easily alter: 100.0 must not shrink to 100, 1e+16
  // must not be spelled out in digits, and "state" before "id" would move if the keys were sorted.
  const std::string saved =
      "[\n"
      "  {\n"
      "    \"state\": \"delivered\",\n"
      "    \"id\": \"9f86d081884c7d659a2feaa0c55ad015\",\n"
      "    \"extra\": {\n"
      "      \"list\": [\n"
      "        1,\n"
      "        2.5,\n"
      "        null,\n"
      "        true\n"
      "      ],\n"
      "      \"empty\": {}\n"
      "    },\n"
      "    \"timestamp\": 1734567890.123456,\n"
      "    \"source_name\": \"\\u00c9lan \\ud83d\\ude00\",\n"
      "    \"direction\": \"inbound\"\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"out_1674954463.332672\",\n"
      "    \"timestamp\": 1674954463.332672,\n"
      "    \"count\": 100.0,\n"
      "    \"big\": 1e+16\n"
      "  }\n"
      "]";
  write_text(saved);
  state().message_store.append_loaded(load_saved_messages(state()));
  ASSERT_EQ(state().message_store.size(), 2u);

  // With the file gone, the text compared below can come only from the new write.
  std::filesystem::remove(state().paths.messages_file);
  persist_messages(state());
  EXPECT_EQ(messages_file_text(), saved);
}

TEST_F(PersistenceTest, LoadReadsOnlyAListOfRecordsAndOnlyWhenOn) {
  // There are three outcomes. With the setting off, or without a file, nothing is loaded and
  // nothing is touched. A list yields its object entries in file order, and other entries are
  // skipped. Anything else, an empty file included, yields nothing and is set aside.
  const struct {
    const char* name;
    bool on;
    std::optional<std::string> file;
    std::vector<std::string> ids;
    bool set_aside = false;
  } cases[] = {
      {"setting off: the file is not read", false, R"([{"id": "a"}])", {}},
      {"no file", true, std::nullopt, {}},
      {"malformed", true, R"([{"id": "a"})", {}, true},
      {"empty file", true, "", {}, true},
      {"an object, not a list", true, R"({"id": "a"})", {}, true},
      {"records in file order", true, R"([{"id": "a"}, {"id": "b"}])", {"a", "b"}},
      {"entries that are not records are left out", true, R"([1, {"id": "a"}, "x", [], {"id": "b"}])", {"a", "b"}},
  };
  const auto data_dir = state().paths.data_dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    persistence(c.on);
    std::filesystem::remove(state().paths.messages_file);
    // The cases share one directory, so files set aside by earlier ones must go; otherwise the
    // check for exactly one such file would count them as well.
    for (const auto& entry : std::filesystem::directory_iterator(data_dir))
      if (entry.path().filename().string().starts_with("messages.json.corrupt-")) std::filesystem::remove(entry);
    if (c.file) write_text(*c.file);
    std::vector<std::string> ids;
    for (const auto& record : load_saved_messages(state())) ids.push_back(record["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids);
    // Without a file there is no text to compare and nothing to set aside.
    if (!c.file) continue;
    if (!c.set_aside) {
      EXPECT_EQ(messages_file_text(), *c.file) << "loading never changes the file";
      continue;
    }
    // A file that cannot be used is moved aside whole, so that the next
    // persist cannot replace the messages it held, and the console says so.
    EXPECT_FALSE(std::filesystem::exists(state().paths.messages_file));
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir))
      if (entry.path().filename().string().starts_with("messages.json.corrupt-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.file);
    EXPECT_NE(console().find("[Meshlark] messages.json cannot be used ("), std::string::npos);
    // The name in the message must be that of the file found on disk, so a user can find the old
    // messages from the console line.
    EXPECT_NE(console().find("; kept aside as " + aside.front().filename().string() + "\n"), std::string::npos);
  }
}

TEST_F(PersistenceTest, RegressionACorruptFileIsNotOverwrittenByTheNextPersist) {
  persistence(true);
  // The text stops inside a string, the way an interrupted write would leave it. Even the complete
  // first record is not loaded, so the store gets nothing from this file.
  write_text(R"([{"id": "saved"}, {"id": "cut sho)");
  state().message_store.append_loaded(load_saved_messages(state()));
  state().message_store.insert_front(record_with_id("new"), false);
  persist_messages(state());
  ASSERT_TRUE(messages_file());
  // The new file holds just the record "new"; the broken text lives on under its other name, which
  // the loop below looks for.
  EXPECT_EQ(messages_file()->size(), 1u);
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(state().paths.data_dir)) {
    if (!entry.path().filename().string().starts_with("messages.json.corrupt-")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    kept = std::string(std::istreambuf_iterator<char>(in), {}) == R"([{"id": "saved"}, {"id": "cut sho)";
  }
  EXPECT_TRUE(kept) << "the unreadable file's text is gone";
}

TEST_F(PersistenceTest, DeleteAllEmptiesTheStoreAndRemovesTheFileWhateverTheSetting) {
  for (bool on : {true, false}) {
    persistence(on);
    state().message_store.insert_front(record_with_id("a"), true);
    // The content does not matter here: the file has only to exist so that its removal can be
    // seen.
    write_text("[]");
    delete_all_messages(state());
    EXPECT_EQ(state().message_store.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(state().paths.messages_file)) << on;
  }
  delete_all_messages(state());  // no file to remove is no error
}

// messages.json used to be rewritten in place: a write that broke off midway
// lost every saved message. Now a failed write leaves the previous file whole.
TEST_F(PersistenceTest, RegressionAFailedWriteLeavesThePreviousFileWhole) {
  persistence(true);
  state().message_store.insert_front(record_with_id("kept"), false);
  persist_messages(state());
  const std::string before = messages_file_text();

  Json big = record_with_id("big");
  // 64 KiB is far beyond the limit set below, so the write must break off.
  big["content"] = std::string(64 * 1024, 'x');
  state().message_store.insert_front(big, false);

  // Let the file system refuse to let any file grow past a few bytes more.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process,
  // so the error can be reported. The old limits are kept for restoring.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Sixteen bytes more than the previous file: the old content would fit, the big record cannot.
  // The hard limit stays as it was, because an unprivileged process could not raise it again.
  rlimit small{static_cast<rlim_t>(before.size() + 16), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  persist_messages(state());
  // The limit applies to every file this process writes, so it is lifted before any further check.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_EQ(messages_file_text(), before);
  EXPECT_NE(console().find("[Meshlark] Error persisting messages: "), std::string::npos) << console();
  EXPECT_EQ(state().message_store.size(), 2u) << "the store is untouched";

  persist_messages(state());
  ASSERT_TRUE(messages_file());
  EXPECT_EQ(messages_file()->size(), 2u) << "the next persist writes the whole store";
  for (const auto& entry : std::filesystem::directory_iterator(state().paths.data_dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file is left";
}

TEST_F(PersistenceTest, ADataDirectoryThatCannotBeMadeReachesTheCaller) {
  // A regular file stands where the data directory should be, so creating the directory fails.
  std::ofstream(home_ / ".meshlark") << "a file in the way";
  state().message_store.insert_front(record_with_id("a"), false);
  // Unlike a failed write, which ends as a console line, this error is thrown. It is thrown
  // although no settings file turns persistence on.
  EXPECT_THROW(persist_messages(state()), std::filesystem::filesystem_error);
}

// Persists from many threads while records arrive: a reader never finds a
// partial file, and the last persist leaves the final store.
TEST_F(PersistenceTest, ConcurrentPersistsNeverExposeAPartialFile) {
  persistence(true);
  // The file has to exist before the reader starts, or its first read would rightly find nothing.
  persist_messages(state());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = base::read_json_file(state().paths.messages_file);
      // A fatal assertion inside the lambda returns from the lambda, so it ends the reader thread
      // and not the test.
      ASSERT_TRUE(text.has_value()) << "the file was missing or partial";
      EXPECT_TRUE(text->is_array());
      reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  // Four threads with 25 records each make 100, well under the 500 the store keeps, so no record
  // is dropped and the final count is exact.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Json record = record_with_id("w" + std::to_string(t) + "-" + std::to_string(i));
        // Large records let the file grow past 200,000 bytes, which gives reads time to overlap
        // with writes.
        record["content"] = std::string(2000, 'c');
        state().message_store.insert_front(record, false);
        persist_messages(state());
      }
    });
  }
  // The writers are joined before the flag is set, so the reader keeps checking until the last
  // write is over.
  for (auto& writer : writers) writer.join();
  done.store(true);
  reader.join();
  // Guards against a pass in which the reader never completed a read.
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(messages_file());
  // Whichever persist finishes last must have written the full store; an older snapshot landing on
  // top would leave fewer than 100.
  EXPECT_EQ(messages_file()->size(), 100u);
}

}  // namespace
}  // namespace meshlark::messaging
