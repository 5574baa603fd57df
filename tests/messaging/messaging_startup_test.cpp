/*
 * Runs start_messaging against a scripted mesh and checks what it leaves behind: the identity
 * file, the router and address published in the app state, the stored messages, and the console
 * lines in their order. Tests put settings, messages or identity files in place first and then
 * start, because start-up reads them from disk. Some use the fixture's start(); others build their
 * own provider, and a second app::State over the same paths stands for another run of the program.
 * A test that builds its own provider clears lxmf_router at the end, before that provider is
 * destroyed.
 */
#include "messaging/messaging_startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/hex.h"
#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

// Thirty-two hexadecimal digits, so sixteen bytes, a length the router accepts; the two-byte
// "f0f1" used further down is refused.
const std::string kNode = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Adds two ways to learn an address without asking the state under test: from an identity file,
// and from a fresh start over the same files.
class StartupTest : public MessagingTest {
 protected:
  // The LXMF address that the identity in `file` has.
  std::string address_of(const std::filesystem::path& file) {
    // The address is derived again from the file on disk, so comparing it with own_address() shows
    // which file the running router took its identity from. The file must hold a usable identity,
    // since the result is dereferenced at once.
    return base::hexrep(testing::delivery_hash_of(*reticulum().identity_from_file(file)));
  }
  // A second run of the program over the same home directory.
  std::string restart_and_read_address() {
    std::ostringstream out;
    // The second state shares the paths, and with them the identity file, but writes its lines to
    // a separate stream so that they stay out of the first run's console.
    app::State second(options_, state().paths, out);
    testing::ScriptedMeshProvider provider(reticulum_);
    start_messaging(second.messaging, provider, reticulum_);
    std::string address = base::hexrep(second.local_lxmf_destination.load()->hash());
    // Locals are destroyed in reverse order, so the provider goes before the state; clearing the
    // pointer first keeps the state from referring to that provider's router.
    second.lxmf_router.store(nullptr);
    return address;
  }
};

TEST_F(StartupTest, AFirstStartCreatesTheIdentityAndPublishesRouterAndAddress) {
  // Both pointers are null beforehand, so the non-null values checked after start() must have been
  // published by it.
  EXPECT_EQ(state().lxmf_router.load(), nullptr);
  EXPECT_EQ(state().local_lxmf_destination.load(), nullptr);
  start();

  ASSERT_NE(state().lxmf_router.load(), nullptr);
  ASSERT_NE(state().local_lxmf_destination.load(), nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(state().paths.identity_file));
  EXPECT_TRUE(std::filesystem::is_directory(state().paths.lxmf_dir));
  EXPECT_EQ(router().storagepath(), state().paths.lxmf_dir);
  EXPECT_TRUE(router().has_delivery_callback());
  EXPECT_TRUE(router().propagation_nodes().empty());
  EXPECT_TRUE(router().announces().empty()) << "start-up announces nothing";
  EXPECT_EQ(router().display_name(), "Meshlark");

  const std::string address = own_address();
  EXPECT_EQ(address, address_of(state().paths.identity_file));
  // The whole output is compared, so an extra line or a changed order fails too. The first line
  // appears because the fixture's options are verbose; the next test turns that off.
  EXPECT_EQ(console(),
            "[Meshlark] Created new LXMF identity\n"
            "[Meshlark] LXMF address: " +
                address +
                "\n"
                "[Meshlark] Display name: Meshlark\n");
  EXPECT_EQ(restart_and_read_address(), address) << "the next start loads the same identity";
}

TEST_F(StartupTest, OnlyVerboseRunsLogTheIdentitySteps) {
  options_.verbose = false;
  start();
  // This is a first start as well, so an identity is created, but the line about it is missing
  // while the address and the name are still printed.
  EXPECT_EQ(console(), "[Meshlark] LXMF address: " + own_address() + "\n[Meshlark] Display name: Meshlark\n");
}

TEST(StartupSettings, DisplayNameAndPropagationNodeFromSettingsOrCommandLine) {
  // The two settings treat an empty string differently. A stored display name counts whenever it
  // is text, so "" replaces "Default", while a stored node counts only when it is not empty, so ""
  // gives way to "cli". A single space passes as a node, because nothing is trimmed at this stage.
  // With neither source present the node is the empty string.
  const struct {
    const char* name;
    Json settings;
    std::optional<std::string> propagation_option;
    std::string display_name;
    std::string node;
  } cases[] = {
      {"no settings file", Json::object(), std::nullopt, "Default", ""},
      {"an empty stored name is used", Json{{"display_name", ""}}, std::nullopt, "", ""},
      {"a stored name", Json{{"display_name", "Stored"}}, std::nullopt, "Stored", ""},
      {"a stored name that is not text", Json{{"display_name", 3}}, std::nullopt, "Default", ""},
      {"an empty stored node falls back to the command line", Json{{"propagation_node", ""}}, "cli", "Default", "cli"},
      {"a stored node wins", Json{{"propagation_node", "stored"}}, "cli", "Default", "stored"},
      {"blank stored node is not empty", Json{{"propagation_node", " "}}, "cli", "Default", " "},
      {"settings that are not a record", Json::array(), "cli", "Default", "cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions run on each row, so a row about one setting also checks that the other keeps
    // its fallback.
    EXPECT_EQ(startup_display_name(c.settings, "Default"), c.display_name);
    EXPECT_EQ(startup_propagation_node(c.settings, c.propagation_option), c.node);
  }
}

TEST_F(StartupTest, TheStoredDisplayNameIsRegisteredEvenWhenEmpty) {
  // A name on the command line makes a wrong fallback visible: it would appear in place of the
  // empty stored name.
  options_.name = "FromCommandLine";
  write_settings(Json{{"display_name", ""}});
  start();
  EXPECT_EQ(router().display_name(), "");
  EXPECT_NE(console().find("[Meshlark] Display name: \n"), std::string::npos);
}

TEST_F(StartupTest, APropagationNodeFromTheCommandLineGoesToTheRouter) {
  // The blanks around the hash are stripped before it is decoded and printed: the router ends up
  // with the sixteen bytes of kNode, and the console line has no extra spaces. The empty stored
  // node below lets the command line value through.
  options_.propagation = " " + kNode + " ";
  write_settings(Json{{"propagation_node", ""}});
  start();
  ASSERT_EQ(router().propagation_nodes().size(), 1u);
  EXPECT_EQ(router().propagation_node(), hash_bytes(kNode));
  // Searching for both lines as one string also fixes their order: the node is reported directly
  // before the address.
  EXPECT_NE(console().find("[Meshlark] Propagation node: " + kNode + "\n[Meshlark] LXMF address: "), std::string::npos)
      << console();
}

TEST_F(StartupTest, AnUnusablePropagationNodePrintsTheWarningAndStartUpGoesOn) {
  // "abc" has three digits, which cannot pair up into bytes, so decoding fails. "f0f1" decodes to
  // two bytes and the blank string to none, and both get the message about an invalid destination
  // hash.
  const struct {
    std::string node;
    std::string warning;
  } cases[] = {
      {"abc", "odd number of hexadecimal digits"},
      {"   ", "Invalid destination hash for outbound propagation node"},  // reaches the router as no bytes
      {"f0f1", "Invalid destination hash for outbound propagation node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    std::ostringstream out;
    // A fresh state and stream for each case keep the text to one start. The paths are shared, so
    // each case's settings replace those of the case before.
    app::State run(options_, state().paths, out);
    write_settings(Json{{"propagation_node", c.node}});
    testing::ScriptedMeshProvider provider(reticulum_);
    start_messaging(run.messaging, provider, reticulum_);
    const std::string text = out.str();
    // The address line straight after the warning shows that start-up went on.
    EXPECT_NE(
        text.find("[Meshlark] Warning: invalid propagation node hash: " + c.warning + "\n[Meshlark] LXMF address: "),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("[Meshlark] Display name: Meshlark\n"), std::string::npos);
    // A refused hash leaves the router without a node, not with a partial one.
    EXPECT_EQ(provider.router()->propagation_node(), std::nullopt);
    run.lxmf_router.store(nullptr);
  }
}

// Puts a usable identity at the legacy path, with a mode and times that a freshly written file
// would not have, so a copy that lost them is noticed.
class LegacyIdentityTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // Sixty-four bytes load as an identity, unlike the nine of "not a key" further down. The
    // stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the times are set; a later write would move the modification time.
    std::ofstream(state().paths.legacy_identity_file, std::ios::binary) << std::string(64, '\x42');
    // The mode is set explicitly because the one a new file gets depends on the umask.
    ASSERT_EQ(::chmod(state().paths.legacy_identity_file.c_str(), 0640), 0);
    // The order is access time, then modification time. Two different seconds reveal a swap, and
    // the nanoseconds reveal a copy that keeps whole seconds only.
    const timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, state().paths.legacy_identity_file.c_str(), times, 0), 0);
  }
  // A failed stat is recorded as a test failure and the zeroed struct is returned, so the caller's
  // comparisons still run.
  struct stat stat_of(const std::filesystem::path& path) {
    struct stat result {};
    EXPECT_EQ(::stat(path.c_str(), &result), 0);
    return result;
  }
};

TEST_F(LegacyIdentityTest, TheCopyHasTheContentModeAndTimesOfTheLegacyFile) {
  // Start-up does not run in this test, so the directory that receives the copy has to be made
  // here.
  base::ensure_data_dir(state().paths);
  copy_identity_file(state().paths.legacy_identity_file, state().paths.identity_file);
  // Taken before the file is read back below, since reading may move its access time.
  auto copied = stat_of(state().paths.identity_file);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_EQ(copied.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(copied.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(copied.st_mtim.tv_nsec, 987654321);
  std::ifstream in(state().paths.identity_file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(64, '\x42'));
  for (const auto& entry : std::filesystem::directory_iterator(state().paths.data_dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file is left";
}

TEST_F(LegacyIdentityTest, StartUpMigratesItAndKeepsItsAddress) {
  start();
  auto copied = stat_of(state().paths.identity_file);
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  // The access time is not compared here, because start-up also reads the copy when it loads the
  // identity.
  EXPECT_EQ(copied.st_mtim.tv_sec, 1500000000);
  EXPECT_TRUE(std::filesystem::exists(state().paths.legacy_identity_file)) << "the legacy file stays";
  EXPECT_EQ(own_address(), address_of(state().paths.legacy_identity_file));
  // Searching backwards from position 0 can match only at the very start, so these must be the
  // first two lines of the console.
  EXPECT_EQ(console().rfind("[Meshlark] Migrated identity file to new location\n"
                            "[Meshlark] Loaded existing LXMF identity\n",
                            0),
            0u)
      << console();
}

TEST_F(StartupTest, WhenBothIdentityFilesExistTheNewOneWins) {
  base::ensure_data_dir(state().paths);
  // Different fill bytes give the two files different addresses, so the checks below can tell
  // which one was used.
  std::ofstream(state().paths.legacy_identity_file, std::ios::binary) << std::string(64, '\x01');
  std::ofstream(state().paths.identity_file, std::ios::binary) << std::string(64, '\x02');
  start();
  EXPECT_EQ(own_address(), address_of(state().paths.identity_file));
  EXPECT_NE(own_address(), address_of(state().paths.legacy_identity_file));
  EXPECT_EQ(console().find("Migrated"), std::string::npos);
}

TEST_F(StartupTest, AnUnusableIdentityFileEndsStartUpAndIsLeftAlone) {
  base::ensure_data_dir(state().paths);
  std::ofstream(state().paths.identity_file, std::ios::binary) << "not a key";
  // The error leaves start-up before the router is published. The bad file is not replaced by a
  // new identity, which would have changed the user's address.
  EXPECT_THROW(start(), std::runtime_error);
  EXPECT_EQ(state().lxmf_router.load(), nullptr);
  std::ifstream in(state().paths.identity_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a key");
}

TEST_F(StartupTest, SavedMessagesAreLoadedWithoutCapOnlyWhenPersistenceIsOn) {
  Json saved = Json::array();
  // 600 records are more than the 500 the store keeps after an arrival, so a cap applied during
  // loading would show.
  for (int i = 0; i < 600; ++i) saved.push_back(record_with_id("s" + std::to_string(i)));
  write_messages(saved);

  write_settings(Json{{"save_messages", false}});
  {
    std::ostringstream out;
    app::State run(options_, state().paths, out);
    testing::ScriptedMeshProvider provider(reticulum_);
    start_messaging(run.messaging, provider, reticulum_);
    EXPECT_EQ(run.message_store.size(), 0u);
    EXPECT_EQ(out.str().find("Loaded"), std::string::npos);
    run.lxmf_router.store(nullptr);
  }

  write_settings(Json{{"save_messages", true}});
  start();
  EXPECT_EQ(state().message_store.size(), 600u);
  // Records that come from the file do not count as unread.
  EXPECT_EQ(state().message_store.unread_count(), 0);
  EXPECT_NE(console().find("[Meshlark] Loaded 600 saved messages\n[Meshlark] LXMF address: "), std::string::npos);
  EXPECT_EQ(store()[0]["id"], "s0");
  // The cap takes effect on insertion: one arrival on top of 600 loaded records would make 601,
  // and 500 remain.
  ASSERT_TRUE(router().deliver_inbound(inbound_message("new", "")));
  EXPECT_EQ(state().message_store.size(), 500u);
}

TEST_F(StartupTest, AnEmptySavedListPrintsNoLine) {
  write_settings(Json{{"save_messages", true}});
  write_messages(Json::array());
  start();
  // On a first start the identity is created, not loaded, so both searches give npos. A line such
  // as "Loaded 0 saved messages" would turn the left one into a real position.
  EXPECT_EQ(console().find("Loaded "), console().find("Loaded existing LXMF identity"));
}

// A router that delivers a message while start-up is still applying the
// propagation node, i.e. after the inbound callback is registered and before
// saved messages are loaded.
class EarlyDeliveryRouter : public testing::ScriptedLXMRouter {
 public:
  using ScriptedLXMRouter::ScriptedLXMRouter;
  // The base class stores the node first, then the message is delivered inside the same call, so
  // start-up cannot reach its next step before the message is in.
  void set_outbound_propagation_node(const std::optional<Bytes>& hash) override {
    ScriptedLXMRouter::set_outbound_propagation_node(hash);
    deliver_inbound(inbound_message("early", ""));
  }
};

// Hands start-up the early-delivering router. Its own `router` member hides the base class's
// router() accessor.
class EarlyDeliveryProvider : public testing::ScriptedMeshProvider {
 public:
  using ScriptedMeshProvider::ScriptedMeshProvider;
  std::shared_ptr<mesh::LXMRouter> create_lxmf_router(std::shared_ptr<mesh::Reticulum>, mesh::IdentityPtr identity,
                                                      const std::filesystem::path& storagepath) override {
    router = std::make_shared<EarlyDeliveryRouter>(identity, storagepath);
    return router;
  }
  std::shared_ptr<EarlyDeliveryRouter> router;
};

TEST_F(StartupTest, RegressionAMessageArrivingDuringStartUpKeepsTheSavedOnesOnDisk) {
  write_settings(Json{{"save_messages", true}, {"propagation_node", kNode}});
  write_messages(Json::array({record_with_id("saved")}));
  EarlyDeliveryProvider provider(reticulum_);
  start_messaging(state(), provider, reticulum_);
  auto records = store();
  ASSERT_EQ(records.size(), 2u);
  // The early message stays in front although it arrived before the load, because loaded records
  // go behind what the store already holds.
  EXPECT_EQ(records[0]["title"], "early");
  EXPECT_EQ(records[1]["id"], "saved");
  auto file = messages_file();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 2u) << "the early message's persist kept the saved record";
  EXPECT_EQ((*file)[1]["id"], "saved");
  // The count is 1, not 2: the early message is an arrival and is not counted as loaded.
  EXPECT_NE(console().find("[Meshlark] Propagation node: " + kNode + "\n[Meshlark] Loaded 1 saved messages\n"),
            std::string::npos)
      << console();
  state().lxmf_router.store(nullptr);
}

}  // namespace
}  // namespace meshlark::messaging
