// What Meshlark remembers of the mesh between runs: the files it writes, what
// a later run reads back, what it drops, and what it does with a bad file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/state.h"
#include "browse/mesh_memory.h"
#include "browse/remembered_sightings.h"
#include "support/scripted_reticulum.h"
#include "support/temp_dir_fixture.h"

namespace meshlark::browse {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::HasSubstr;

// A fixed instant, so no test in this file reads the real clock: the code under test is handed its
// time. The identity tests write the same scale as plain seconds, so 1'765'999'980 there is twenty
// seconds before this.
const LocalTime kNow = LocalTime(seconds(1'766'000'000));

// Binary mode keeps the bytes as they are on disk, so a comparison with what was written is exact.
// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Keeps the order of the records, so comparing the result checks which entries are there and how
// they are sorted.
std::vector<std::string> hashes_of(const std::vector<RememberedSighting>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.hash);
  return out;
}

// ---------------------------------------------------------------- merging

TEST(MergeSightings, TheSessionGoesOverWhatWasRememberedWithinTheCutoffAndTheBound) {
  // Each hash has its part: aa and bb are known from both sides, cc is remembered and not heard
  // again, dd is new in the session. In a session record the hops are the sixth value, after a
  // number that this test does not check.
  const std::vector<RememberedSighting> remembered = {
      {"aa", "Alpha (old name)", kNow - hours(200), kNow - hours(100), 4},
      {"bb", "Bravo", kNow - hours(300), kNow - hours(150), 2},
      {"cc", "Charlie", kNow - hours(900), kNow - hours(800), std::nullopt},  // beyond a 30-day cutoff? no: 33 days
  };
  const std::vector<SightingRecord> session = {
      {"aa", "", kNow - seconds(50), kNow - seconds(10), 3, std::nullopt},  // heard again, no name or path this time
      {"bb", "Bravo II", kNow - seconds(40), kNow - seconds(20), 1, 1},
      {"dd", "Delta", kNow - seconds(30), kNow - seconds(30), 1, 3},
  };
  // 720 hours back. cc was last heard 800 hours ago, so it falls outside even though nothing else
  // is wrong with it.
  const LocalTime cutoff = kNow - hours(24 * 30);
  // A bound of ten is more than the four hashes there are, so the cutoff alone decides what goes
  // missing here.
  const auto merged = merge_sightings(remembered, session, cutoff, 10);
  // The order is newest first by the merged last_heard: aa 10 seconds ago, bb 20, dd 30. The bound
  // tried at the end relies on this order, since cutting at two leaves out dd.
  ASSERT_EQ(hashes_of(merged), (std::vector<std::string>{"aa", "bb", "dd"}));  // cc is older than 30 days
  EXPECT_EQ(merged[0].name, "Alpha (old name)");                               // an empty name keeps the old one
  EXPECT_EQ(merged[0].first_heard, kNow - hours(200));                         // first heard in the earlier run
  EXPECT_EQ(merged[0].last_heard, kNow - seconds(10));
  EXPECT_EQ(merged[1].name, "Bravo II");
  // Hops: the session's when it knew them, else what was remembered.
  EXPECT_EQ(merged[0].hops, 4);
  EXPECT_EQ(merged[1].hops, 1);
  EXPECT_EQ(merged[2].hops, 3);

  // The bound keeps the newest.
  EXPECT_EQ(hashes_of(merge_sightings(remembered, session, cutoff, 2)), (std::vector<std::string>{"aa", "bb"}));
}

// Covers the reader and the writer together: good records must come back unchanged, while damaged
// neighbours in the same list are dropped one by one and do not spoil the rest.
TEST(SightingsFile, RoundTripsAndSkipsEntriesItCannotUse) {
  const std::vector<RememberedSighting> records = {
      {"0123456789abcdef0123456789abcdef", "Caf\u00e9 <node>", kNow - hours(5), kNow - seconds(90), 2},
      {"fedcba9876543210fedcba9876543210", "", kNow - hours(50), kNow - hours(49), std::nullopt},
  };
  // The written text is parsed back into a list so that bad entries can be appended behind the two
  // good ones. Of the nine added below, two survive.
  base::Json file = base::Json::parse(sightings_text(records));
  // Entries a hand edit or another version might leave.
  file.push_back(base::Json::parse(R"({"name": "no hash", "first_heard": 1, "last_heard": 2})"));
  file.push_back(base::Json::parse(R"({"hash": "", "first_heard": 1, "last_heard": 2})"));
  // A time must be a number, and both times must be present. The next entry, with no last_heard,
  // is dropped as well.
  file.push_back(base::Json::parse(R"({"hash": "ab", "first_heard": "yesterday", "last_heard": 2})"));
  file.push_back(base::Json::parse(R"({"hash": "ab", "first_heard": 1})"));
  // Valid JSON, but far beyond what a 64-bit count of seconds can hold. C++ leaves converting such
  // a double to an integer undefined, so the range has to be checked before the conversion, not
  // after.
  file.push_back(base::Json::parse(R"({"hash": "ab", "first_heard": 1, "last_heard": 1e300})"));
  file.push_back(base::Json::parse(R"(["not", "an", "object"])"));
  // The first entry for a hash wins. If this one replaced it, the times checked below would come
  // back as 1 and 2.
  file.push_back(base::Json::parse(R"({"hash": "0123456789abcdef0123456789abcdef", "first_heard": 1,
                                       "last_heard": 2})"));  // a second entry for a hash already read
  // Name and hops are optional extras: a wrong type or an impossible count costs the entry that
  // one field, not its place in the list. Hash and times are what an entry cannot do without.
  file.push_back(base::Json::parse(R"({"hash": "cd", "name": 7, "first_heard": 1, "last_heard": 2, "hops": 300})"));
  file.push_back(base::Json::parse(R"({"hash": "ef", "first_heard": 1, "last_heard": 2, "hops": "two"})"));

  const auto read = sightings_from_json(file);
  // The survivors keep the order of the file. This must be an ASSERT, because the lines below
  // index up to read[3].
  ASSERT_EQ(hashes_of(read), (std::vector<std::string>{records[0].hash, records[1].hash, "cd", "ef"}));
  EXPECT_EQ(read[0].hops, 2);
  EXPECT_EQ(read[1].hops, std::nullopt);
  EXPECT_EQ(read[2].hops, std::nullopt);  // no hop count of a path that can exist
  EXPECT_EQ(read[3].hops, std::nullopt);
  EXPECT_EQ(read[0].name, records[0].name);
  EXPECT_EQ(read[0].first_heard, records[0].first_heard);
  EXPECT_EQ(read[0].last_heard, records[0].last_heard);
  EXPECT_EQ(read[1].name, "");
  EXPECT_EQ(read[2].name, "");  // a name that is not text reads as none
  // A whole value of the wrong kind, an object where a list belongs, gives no entries and does not
  // throw.
  EXPECT_TRUE(sightings_from_json(base::Json::object()).empty());
  // The text is laid out as every other file of Meshlark's.
  EXPECT_EQ(sightings_text(records), base::format_json(base::Json::parse(sightings_text(records))));
  EXPECT_EQ(sightings_text({}), "[]");
}

TEST(RememberedSightings, HeardBeforeLeavesOutWhatThisSessionHeardAndWhatIsTooOld) {
  RememberedSightings remembered;
  // One record for each outcome: "old" was last heard 31 days ago against a cutoff of 30, "again"
  // is recent but also in the session, and "quiet" is recent and not heard since, so it alone is
  // left.
  remembered.replace({{"old", "Old", kNow - hours(24 * 40), kNow - hours(24 * 31), std::nullopt},
                      {"again", "Again", kNow - hours(30), kNow - hours(20), std::nullopt},
                      {"quiet", "Quiet", kNow - hours(30), kNow - hours(10), std::nullopt}});
  const std::vector<SightingRecord> session = {{"again", "Again", kNow, kNow, 1, std::nullopt}};
  const auto before = remembered.heard_before(session, kNow - hours(24 * 30));
  EXPECT_EQ(hashes_of(before), (std::vector<std::string>{"quiet"}));
}

// ---------------------------------------------------------------- the setting and ages

TEST(ForgetAfterDays, AcceptsWholeDaysOfZeroOrMoreAsNumbersOrText) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> days;
  };
  // An empty pair of braces means refused. A number may be written as 2.0 because it is still
  // whole, and text may have blanks around it, but text must be plain digits: "1e3" is refused
  // although JSON would read it as a number. The last entries show that there is an upper limit
  // too, for numbers and for text.
  const Case cases[] = {
      {"30", 30},   {"0", 0},      {"2.0", 2},       {R"("7")", 7},   {R"(" 12 ")", 12}, {"-1", {}},
      {"1.5", {}},  {R"("")", {}}, {R"("abc")", {}}, {R"("-3")", {}}, {R"("1e3")", {}},  {"true", {}},
      {"null", {}}, {"[]", {}},    {"{}", {}},       {"1e300", {}},   {"99999999", {}},  {R"("12345678")", {}},
  };
  for (const auto& c : cases) {
    // The JSON source is printed on failure, since the parsed value alone would not tell 7 from
    // "7".
    EXPECT_EQ(parse_forget_after_days(base::Json::parse(c.json)), c.days) << c.json;
  }
  EXPECT_EQ(forget_after_days_setting(base::Json::parse(R"({"forget_after_days": 3})")), 3);
  // A value that cannot be used and a missing key both end at the default, so a mistyped setting
  // never turns into zero days.
  EXPECT_EQ(forget_after_days_setting(base::Json::parse(R"({"forget_after_days": "x"})")), kDefaultForgetAfterDays);
  EXPECT_EQ(forget_after_days_setting(base::Json::object()), kDefaultForgetAfterDays);
  // Pinned as a number because other tests here count on it, such as the one that keeps a
  // nine-day-old entry until the setting is lowered.
  EXPECT_EQ(kDefaultForgetAfterDays, 30);
}

TEST(AgeText, SaysHowLongAgoInTheLargestUnitThatFits) {
  struct Case {
    std::chrono::seconds ago;
    const char* text;
  };
  // The pairs sit on both sides of each change of unit, and amounts are rounded down: 3599 seconds
  // is 59 minutes. Hours run on to 47, and days start at 48 hours, so "1 days ago" cannot come up.
  // A time five seconds in the future, as after a clock is set back, reads as "just now".
  const Case cases[] = {
      {seconds(0), "just now"},      {seconds(59), "just now"},       {seconds(60), "1 min ago"},
      {seconds(3599), "59 min ago"}, {seconds(3600), "1 h ago"},      {hours(47), "47 h ago"},
      {hours(48), "2 days ago"},     {hours(24 * 29), "29 days ago"}, {seconds(-5), "just now"},
  };
  for (const auto& c : cases) EXPECT_EQ(age_text(kNow - c.ago, kNow), c.text) << c.ago.count();
}

// ---------------------------------------------------------------- identities file

mesh::Bytes bytes(std::size_t size, std::uint8_t fill) { return mesh::Bytes(size, fill); }

TEST(IdentitiesFile, RoundTripsAndSkipsEntriesItCannotUse) {
  // The first has app data and half a second in its time, which a double holds exactly, so it can
  // be compared for equality after the round trip. The second has no app data, which must come
  // back as none and not as empty bytes.
  const std::vector<mesh::RememberedIdentity> identities = {
      {bytes(16, 0xa1), bytes(64, 0x11), bytes(3, 0x42), 1'766'000'000.5},
      {bytes(16, 0xb2), bytes(64, 0x22), std::nullopt, 1'765'000'000},
  };
  base::Json file = base::Json::parse(identities_text(identities));
  EXPECT_EQ(identities_text(identities), base::format_json(file));
  EXPECT_EQ(identities_text({}), "[]");
  // 128 hex digits are 64 bytes, the length of the good keys above. Each bad entry that uses it
  // therefore fails for the one field it spoils.
  const std::string key(128, '3');
  file.push_back({{"destination", "zz"}, {"public_key", key}, {"app_data", nullptr}, {"last_heard", 1}});
  // Proper hex, but a key of two bytes and not 64, so the length is checked as well as the digits.
  file.push_back({{"destination", "c3c3"}, {"public_key", "3333"}, {"app_data", nullptr}, {"last_heard", 1}});
  // App data may be left out or null, but if it is there as text it must be hex. Here it drops the
  // whole entry, unlike a bad name in the sightings file.
  file.push_back({{"destination", "c3c3"}, {"public_key", key}, {"app_data", "xyz"}, {"last_heard", 1}});
  file.push_back({{"destination", "c3c3"}, {"public_key", key}, {"last_heard", "now"}});
  file.push_back({{"destination", ""}, {"public_key", key}, {"last_heard", 1}});
  file.push_back({{"destination", "d4d4"}, {"public_key", key}, {"last_heard", 7}});  // no app data: fine

  const auto read = identities_from_json(file);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].destination_hash, identities[0].destination_hash);
  EXPECT_EQ(read[0].public_key, identities[0].public_key);
  EXPECT_EQ(read[0].app_data, identities[0].app_data);
  EXPECT_EQ(read[0].last_heard, identities[0].last_heard);
  EXPECT_EQ(read[1].app_data, std::nullopt);
  // Two bytes are accepted as a destination: the reader insists on valid, non-empty hex, not on
  // the sixteen bytes the other entries have.
  EXPECT_EQ(read[2].destination_hash, (mesh::Bytes{0xd4, 0xd4}));
}

// ---------------------------------------------------------------- across runs

// A stack that keeps identities the way ours does: what it was told to put
// back, and what it "heard" since.
class RememberingReticulum : public mesh::testing::ScriptedReticulum {
 public:
  std::uint64_t known_identities_changes() override { return changes_; }
  std::vector<mesh::RememberedIdentity> known_identities() override { return held_; }
  std::size_t restore_known_identities(const std::vector<mesh::RememberedIdentity>& remembered) override {
    // Kept apart from held_, so a test can see exactly what was put back without the identities
    // heard afterwards. Each call replaces the list of the one before.
    restored_ = remembered;
    held_.insert(held_.end(), remembered.begin(), remembered.end());
    ++changes_;
    return remembered.size();
  }
  void hear(mesh::RememberedIdentity identity) {
    held_.push_back(std::move(identity));
    ++changes_;
  }
  std::vector<mesh::RememberedIdentity> restored_;

 private:
  // Goes up with every change to held_, by restoring or by hearing. A new method that alters held_
  // has to raise it too, or a caller that watches the count would miss the change.
  std::uint64_t changes_ = 0;
  std::vector<mesh::RememberedIdentity> held_;
};

// Runs of the program follow one another in a single test directory. A later run can know about an
// earlier one only through the files there, since each Run has its own state and its own stack.
class MeshMemoryTest : public base::TempDirFixture {
 protected:
  // One run of the program: its state over the test's home directory.
  struct Run {
    explicit Run(const std::filesystem::path& home)
        : state(app::Options{}, base::Paths::under(home, home), console),
          reticulum(std::make_shared<RememberingReticulum>()) {}
    // Must stay declared before state: members are built in this order and destroyed in reverse,
    // so the stream exists when the state is given it and is still there while the state goes
    // away.
    std::ostringstream console;
    app::State state;
    std::shared_ptr<RememberingReticulum> reticulum;
  };
  // Goes through a start-up: load takes in what earlier runs left, the stack is put into the
  // state, and that same stack is handed the remembered identities. The time is a parameter, so a
  // test can start a run hours after the last one without waiting.
  std::unique_ptr<Run> start_run(LocalTime now) {
    auto run = std::make_unique<Run>(dir());
    run->state.mesh_memory.load(now);
    run->state.reticulum.store(run->reticulum);
    run->state.mesh_memory.restore_identities(*run->reticulum, now);
    return run;
  }
  std::filesystem::path data(const char* name) const { return dir() / ".meshlark" / name; }
  // Gives the permission bits without the file type, or 0 when there is no such file. An expected
  // 0600 therefore also proves that the file was written.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
  }
};

TEST_F(MeshMemoryTest, WhatOneRunHeardIsHeardBeforeInTheNextAndNoLongerOnceHeardAgain) {
  {
    // The inner block ends this run before the next one starts, so nothing can carry over in
    // memory.
    auto first = start_run(kNow);
    first->state.discovered_nodes.record("aaaa", "Node A", kNow - seconds(100));
    first->state.discovered_nodes.record("bbbb", "Node B", kNow - seconds(50));
    first->state.discovered_peers.record("cccc", "Peer C", kNow - seconds(20));
    first->reticulum->hear({bytes(16, 0xcc), bytes(64, 0x01), bytes(2, 0x50), 1'765'999'980});
    // Writes at the very moment of start-up, so flush does not wait for the interval that tick
    // keeps to.
    first->state.mesh_memory.flush(kNow);  // at exit
  }
  for (const char* name : {"nodes.json", "peers.json", "known_destinations.json"}) {
    // Readable and writable by the owner alone, which the three files have in common.
    EXPECT_EQ(mode_of(data(name)), 0600u) << name;
  }

  const LocalTime later = kNow + hours(3);
  auto second = start_run(later);
  // Newest first: bbbb was heard 50 seconds before the first run's flush, aaaa 100 seconds before.
  EXPECT_EQ(hashes_of(second->state.remembered_nodes.all()), (std::vector<std::string>{"bbbb", "aaaa"}));
  EXPECT_EQ(hashes_of(second->state.remembered_peers.all()), (std::vector<std::string>{"cccc"}));
  ASSERT_EQ(second->reticulum->restored_.size(), 1u);
  EXPECT_EQ(second->reticulum->restored_[0].public_key, bytes(64, 0x01));
  EXPECT_EQ(second->reticulum->restored_[0].app_data, bytes(2, 0x50));
  // The session list is empty: the remembered nodes are not "discovered this session".
  EXPECT_EQ(second->state.discovered_nodes.size(), 0u);

  second->state.discovered_nodes.record("aaaa", "Node A", later);
  const auto session = second->state.discovered_nodes.snapshot_newest_first();
  // Three hours are far inside the 30-day cutoff, so aaaa is missing purely because the session
  // has heard it again.
  EXPECT_EQ(hashes_of(second->state.remembered_nodes.heard_before(session, later - hours(24 * 30))),
            (std::vector<std::string>{"bbbb"}));

  // What the second run writes still holds the node it did not hear again.
  second->state.mesh_memory.flush(later);
  auto third = start_run(later + hours(1));
  // aaaa now leads with its time from the second run. bbbb was heard in the first run alone and
  // has come through two writes.
  EXPECT_EQ(hashes_of(third->state.remembered_nodes.all()), (std::vector<std::string>{"aaaa", "bbbb"}));
}

TEST_F(MeshMemoryTest, WritesWhileAnnouncesArriveAtMostOnceAnInterval) {
  auto run = start_run(kNow);
  run->state.mesh_memory.tick(kNow + seconds(1));
  EXPECT_FALSE(std::filesystem::exists(data("nodes.json")));  // nothing heard, nothing written

  run->state.discovered_nodes.record("aaaa", "A", kNow + seconds(1));
  // The interval counts from start-up as well as from the last write, so a change that is already
  // waiting is held back until the interval is full.
  run->state.mesh_memory.tick(kNow + MeshMemory::kSightingsInterval - seconds(1));
  EXPECT_FALSE(std::filesystem::exists(data("nodes.json")));  // too soon after start-up
  // Exactly one interval after start-up is enough; the limit is inclusive.
  run->state.mesh_memory.tick(kNow + MeshMemory::kSightingsInterval);
  ASSERT_TRUE(std::filesystem::exists(data("nodes.json")));
  EXPECT_FALSE(std::filesystem::exists(data("peers.json")));  // the peer table did not change

  run->state.discovered_nodes.record("bbbb", "B", kNow + seconds(6));
  run->state.mesh_memory.tick(kNow + MeshMemory::kSightingsInterval + seconds(2));
  // Reads the file again at each call, so the checks see what is on disk and not an earlier copy.
  // It relies on the file being there, which the ASSERT above has settled.
  auto read = [&] { return sightings_from_json(*base::read_json_file(data("nodes.json"))); };
  EXPECT_EQ(read().size(), 1u);  // within the interval of the last write
  // The last write was at one interval, so this is again exactly one interval later and the
  // waiting change goes out.
  run->state.mesh_memory.tick(kNow + 2 * MeshMemory::kSightingsInterval);
  EXPECT_EQ(read().size(), 2u);

  // The identities file has its own, longer interval.
  run->reticulum->hear({bytes(16, 0xcc), bytes(64, 0x01), std::nullopt, 1});
  run->state.mesh_memory.tick(kNow + MeshMemory::kIdentitiesInterval - seconds(1));
  EXPECT_FALSE(std::filesystem::exists(data("known_destinations.json")));
  // The only thing checked is that the file appears at this moment. The identity's own time,
  // second 1, plays no part in the check.
  run->state.mesh_memory.tick(kNow + MeshMemory::kIdentitiesInterval);
  EXPECT_TRUE(std::filesystem::exists(data("known_destinations.json")));
}

TEST_F(MeshMemoryTest, EntriesOlderThanTheSettingAreDroppedWhenReadAndWhenWritten) {
  {
    auto first = start_run(kNow);
    // Two and nine days lie on either side of the five-day setting that comes later, and both lie
    // inside the default. The identities below have the same two ages, written out in seconds.
    first->state.discovered_nodes.record("recent", "", kNow - hours(24 * 2));
    first->state.discovered_nodes.record("older", "", kNow - hours(24 * 9));
    first->reticulum->hear({bytes(16, 0x01), bytes(64, 0x01), std::nullopt, 1'766'000'000.0 - 3600 * 24 * 2});
    first->reticulum->hear({bytes(16, 0x02), bytes(64, 0x02), std::nullopt, 1'766'000'000.0 - 3600 * 24 * 9});
    first->state.mesh_memory.flush(kNow);
  }
  // Both kept under the default of 30 days.
  EXPECT_EQ(sightings_from_json(*base::read_json_file(data("nodes.json"))).size(), 2u);
  // Written between the runs, so that the second one finds it at start-up.
  base::write_json_file(data("settings.json"), base::Json::parse(R"({"forget_after_days": 5})"));

  // The same instant as the first run: the entries have not aged, and the changed setting alone
  // explains what goes missing.
  auto second = start_run(kNow);
  EXPECT_EQ(hashes_of(second->state.remembered_nodes.all()), (std::vector<std::string>{"recent"}));
  ASSERT_EQ(second->reticulum->restored_.size(), 1u);
  EXPECT_EQ(second->reticulum->restored_[0].destination_hash, bytes(16, 0x01));
  second->state.discovered_nodes.record("new", "", kNow);
  second->state.mesh_memory.flush(kNow);
  // The older entry is gone from the file as well as from memory, and the new one stands before
  // the remembered one.
  EXPECT_EQ(hashes_of(sightings_from_json(*base::read_json_file(data("nodes.json")))),
            (std::vector<std::string>{"new", "recent"}));
}

TEST_F(MeshMemoryTest, AFileThatCannotBeUsedIsSetAsideReportedAndStartUpGoesOn) {
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"nodes.json", "[{\"hash\": \"aa\", "},          // cut off mid-write by something else
      {"peers.json", "{\"not\": \"a list\"}"},         // another kind of value
      {"known_destinations.json", "\x01\x02garbage"},  // not JSON at all
  };
  // No run has written anything yet, so the directory has to be made here; an ofstream does not
  // create it.
  std::filesystem::create_directories(dir() / ".meshlark");
  for (const auto& c : cases) {
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the run below reads it.
    std::ofstream(data(c.file), std::ios::binary) << c.text;
  }
  auto run = start_run(kNow);
  EXPECT_TRUE(run->state.remembered_nodes.all().empty());
  EXPECT_TRUE(run->state.remembered_peers.all().empty());
  EXPECT_TRUE(run->reticulum->restored_.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The name has to be free again, or the next write would go over the only copy of what was
    // there.
    EXPECT_FALSE(std::filesystem::exists(data(c.file)));
    EXPECT_THAT(run->console.str(), HasSubstr(std::string(c.file) + " cannot be used ("));
    bool kept_aside = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir() / ".meshlark")) {
      // Searching backwards from position 0 can match only at the start, which makes this a test
      // for the prefix. What follows ".corrupt-" is left open.
      if (entry.path().filename().string().rfind(std::string(c.file) + ".corrupt-", 0) == 0) {
        // The copy must hold the same text as the bad file, so that nothing is lost by setting it
        // aside.
        kept_aside = read_text(entry.path()) == c.text;
      }
    }
    EXPECT_TRUE(kept_aside);
  }
  // The next write makes a good file again.
  run->state.discovered_nodes.record("aaaa", "A", kNow);
  run->state.mesh_memory.flush(kNow);
  EXPECT_EQ(sightings_from_json(*base::read_json_file(data("nodes.json"))).size(), 1u);
}

TEST_F(MeshMemoryTest, AWriteThatFailsIsSaidOnceAndTheTableIsWrittenLater) {
  auto run = start_run(kNow);
  // A file cannot be put in place of a directory, so writes to this name fail. It is made after
  // start-up because load would otherwise meet it first.
  std::filesystem::create_directories(data("nodes.json"));  // a directory in the way
  run->state.discovered_nodes.record("aaaa", "A", kNow);
  run->state.mesh_memory.flush(kNow);
  // Recorded again so that the table has changed once more and the second flush has a reason to
  // try, and to fail, again.
  run->state.discovered_nodes.record("aaaa", "A", kNow + seconds(10));
  run->state.mesh_memory.flush(kNow + seconds(10));
  const std::string console = run->console.str();
  EXPECT_THAT(console, HasSubstr("Cannot write nodes.json"));
  // The first and the last occurrence are at the same place, so there is exactly one. The check
  // above rules out the case where both find nothing.
  EXPECT_EQ(console.find("Cannot write nodes.json"), console.rfind("Cannot write nodes.json"));

  std::filesystem::remove(data("nodes.json"));
  // Nothing was recorded since the failed write, so this works only if a failure leaves the table
  // marked as unwritten.
  run->state.mesh_memory.flush(kNow + seconds(20));  // still unwritten: flushed now
  EXPECT_EQ(sightings_from_json(*base::read_json_file(data("nodes.json"))).size(), 1u);
}

}  // namespace
}  // namespace meshlark::browse
