/*
 * Checks messages_settings, which applies a JSON request to the settings file and to what depends
 * on it: the saved messages, the sync schedule and the running router. Tests on the plain fixture
 * have no router and read the result back from disk, while SettingsWithRouterTest starts one to
 * see which propagation nodes and names reach it. The table tests send the value in question
 * together with a second key and compare the file with a snapshot taken before, so a request takes
 * effect as a whole or not at all. Their rows share one file, so later rows build on what earlier
 * ones saved.
 */
#include "messaging/settings_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "browse/file_routes.h"
#include "browse/link_pool.h"
#include "messaging/inbound.h"
#include "messaging/send.h"
#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

const std::string kNode = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

class SettingsEndpointTest : public MessagingTest {
 protected:
  Reply update(const Json& body) { return messages_settings(state(), update_lock_, body); }
  // Passed to every update of a test. Updates on different threads exclude each other only because
  // they are given the same mutex.
  std::mutex update_lock_;
};

// With a router running, a propagation node is tested before it is saved. Without one, as in the
// base class, it is stored as it comes.
class SettingsWithRouterTest : public SettingsEndpointTest {
 protected:
  void SetUp() override {
    SettingsEndpointTest::SetUp();
    start();
  }
};

TEST_F(SettingsEndpointTest, AnEmptyRequestSavesTheDefaultRecordFromTheCommandLine) {
  // There is no settings file yet, so the defaults are taken from these options. Even a request
  // without keys then writes the whole record.
  options_.name = "Relay One";
  options_.propagation = kNode;
  EXPECT_EQ(update(Json::object()).body.dump(), R"({"ok":true})");
  auto saved = settings_file();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dump(),
            R"({"save_messages":false,"display_name":"Relay One","propagation_node":")" + kNode + R"("})");
}

TEST_F(SettingsEndpointTest, SaveMessagesTakesTheTruthValueOfAnyJsonValue) {
  // Zero, null and anything empty count as false, and everything else as true. The text is not
  // interpreted: "no" and "false" are non-empty strings and so switch saving on, and [0] is true
  // because it has one element.
  const struct {
    Json value;
    bool expected;
  } cases[] = {
      {false, false},           {nullptr, false},       {0, false}, {0.0, false}, {"", false},  {Json::array(), false},
      {Json::object(), false},  {true, true},           {1, true},  {-2.5, true}, {"no", true}, {"false", true},
      {Json::array({0}), true}, {Json{{"a", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ASSERT_TRUE(update(Json{{"save_messages", c.value}}).is_ok());
    EXPECT_EQ((*settings_file())["save_messages"], c.expected);
    // The messages file exists exactly while saving is on, even though the store is empty here.
    EXPECT_EQ(std::filesystem::exists(state().paths.messages_file), c.expected);
  }
}

TEST_F(SettingsEndpointTest, PersistenceOnWritesTheStoreAtOnceAndOffRemovesTheFile) {
  // Both records arrive while saving is off, so the file can only get them if switching it on
  // writes the store without waiting for the next message.
  state().message_store.insert_front(record_with_id("a"), false);
  state().message_store.insert_front(record_with_id("b"), false);
  ASSERT_TRUE(update(Json{{"save_messages", true}}).is_ok());
  auto file = messages_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 2u);
  EXPECT_EQ((*file)[0]["id"], "b");

  ASSERT_TRUE(update(Json{{"save_messages", false}}).is_ok());
  EXPECT_FALSE(std::filesystem::exists(state().paths.messages_file));
  EXPECT_EQ(state().message_store.size(), 2u) << "the store in memory stays";
}

TEST_F(SettingsEndpointTest, DisplayNameIsTrimmedAndABlankOneIgnored) {
  write_settings(Json{{"display_name", "Old"}, {"theme", "dark"}});
  // Only the first and the last row change the name. The three between send blank or null and must
  // find "New Name" still in place. Trimming removes U+3000 as well, and letters outside ASCII
  // stay as they are.
  const struct {
    Json value;
    std::string stored;
  } cases[] = {
      {"  New Name \u3000", "New Name"}, {"", "New Name"}, {"   ", "New Name"}, {nullptr, "New Name"},
      {"\u00c9lan", "\u00c9lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_TRUE(update(Json{{"display_name", c.value}}).is_ok());
    auto saved = settings_file();
    EXPECT_EQ((*saved)["display_name"], c.stored);
    EXPECT_EQ((*saved)["theme"], "dark") << "unknown keys are kept";
    // The first key staying first shows that the record was changed in place and not built anew in
    // another order.
    EXPECT_EQ(saved->begin().key(), "display_name") << "and the file's key order";
  }
}

TEST_F(SettingsEndpointTest, FieldsThatAreNotTextChangeNothing) {
  write_settings(Json{{"save_messages", false}});
  // Each body joins a bad field with a valid save_messages. Applying the request key by key would
  // show up in the settings or as a messages file.
  for (const Json& body : {Json{{"display_name", 5}, {"save_messages", true}},
                           Json{{"propagation_node", Json::array({kNode})}, {"save_messages", true}}}) {
    auto reply = update(body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ((*settings_file()).dump(), R"({"save_messages":false})");
    EXPECT_FALSE(std::filesystem::exists(state().paths.messages_file));
  }
}

TEST_F(SettingsEndpointTest, MicronDialectIsOneOfTwoNamesAndSurvivesAReload) {
  write_settings(Json{{"display_name", "Keep"}});
  // Blanks around the name are trimmed, but case counts: " standard\t" is accepted and "Standard"
  // is not. Empty and null are refused here, whereas display_name ignores them.
  const struct {
    Json value;
    std::string stored;  // empty: refused
  } cases[] = {
      {"standard", "standard"},
      {"meshlark", "meshlark"},
      {" standard\t", "standard"},
      {"Standard", ""},
      {"markdown", ""},
      {"", ""},
      {nullptr, ""},
      {true, ""},
      {1, ""},
      {Json::array({"standard"}), ""},
  };
  // The last accepted value, here "standard" from the third row. All rows after it are refused, so
  // it is what the final check must find.
  std::string last;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json before = *settings_file();
    const Reply reply = update(Json{{"micron_dialect", c.value}, {"display_name", "Changed"}});
    if (c.stored.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.error_text(), R"(micron_dialect must be "meshlark" or "standard")");
      EXPECT_EQ(*settings_file(), before) << "a refused request changes nothing";
      continue;
    }
    ASSERT_TRUE(reply.is_ok()) << reply.error_text();
    EXPECT_EQ((*settings_file())["micron_dialect"], c.stored);
    // Read a second time through the settings object, which is where the program gets the value,
    // and not only from the file.
    EXPECT_EQ(state().settings.load_settings()["micron_dialect"], c.stored);
    EXPECT_EQ((*settings_file())["display_name"], "Changed");
    last = c.stored;
  }
  // Saving another setting keeps the choice.
  ASSERT_TRUE(update(Json{{"save_messages", false}}).is_ok());
  EXPECT_EQ((*settings_file())["micron_dialect"], last);
}

TEST_F(SettingsEndpointTest, ForgetAfterDaysIsAWholeNumberOfDaysAndARefusalChangesNothing) {
  write_settings(Json{{"display_name", "Keep"}});
  // Text is converted before it is checked, so "14" is stored as the number 14. 365.0 passes
  // because it has no fraction, and 2.5 does not. True is refused although it could be read as 1.
  const struct {
    Json value;
    std::optional<std::int64_t> stored;  // nothing: refused
  } cases[] = {
      {7, 7},    {0, 0},   {"14", 14},  {" 3 ", 3},    {365.0, 365}, {-1, {}},
      {2.5, {}}, {"", {}}, {"ten", {}}, {nullptr, {}}, {true, {}},   {Json::array({5}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json before = *settings_file();
    const Reply reply = update(Json{{"forget_after_days", c.value}, {"display_name", "Changed"}});
    if (!c.stored) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.error_text(), "forget_after_days must be a whole number of days, 0 or more");
      EXPECT_EQ(*settings_file(), before) << "a refused request changes nothing";
      continue;
    }
    ASSERT_TRUE(reply.is_ok()) << reply.error_text();
    EXPECT_EQ((*settings_file())["forget_after_days"], *c.stored);
    EXPECT_EQ((*settings_file())["display_name"], "Changed");
  }
  // Saving another setting keeps it.
  ASSERT_TRUE(update(Json{{"save_messages", false}}).is_ok());
  // 365 comes from the last accepted row, since the refused ones after it left the file alone.
  EXPECT_EQ((*settings_file())["forget_after_days"], 365);
}

TEST_F(SettingsEndpointTest, ReuseLinksIsTrueOrFalseAndARefusalChangesNothing) {
  write_settings(Json{{"display_name", "Keep"}});
  EXPECT_FALSE(browse::reuse_links_setting(*settings_file()));  // off until the user turns it on
  // Stricter than save_messages, which takes the truth value of anything: here 1, 0 and "true" are
  // refused, and only the two booleans pass.
  const struct {
    Json value;
    std::optional<bool> stored;  // nothing: refused
  } cases[] = {
      {true, true}, {false, false}, {"true", {}},  {"on", {}},
      {1, {}},      {0, {}},        {nullptr, {}}, {Json::array({true}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json before = *settings_file();
    const Reply reply = update(Json{{"reuse_links", c.value}, {"display_name", "Changed"}});
    if (!c.stored) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.error_text(), "reuse_links must be true or false");
      EXPECT_EQ(*settings_file(), before) << "a refused request changes nothing";
      continue;
    }
    ASSERT_TRUE(reply.is_ok()) << reply.error_text();
    EXPECT_EQ((*settings_file())["reuse_links"], *c.stored);
    EXPECT_EQ(browse::reuse_links_setting(*settings_file()), *c.stored);
    EXPECT_EQ((*settings_file())["display_name"], "Changed");
  }
  // The last accepted row left the setting false, which is also what a missing key gives. Only
  // with true can the check below tell a kept value from a lost one.
  ASSERT_TRUE(update(Json{{"reuse_links", true}}).is_ok());
  ASSERT_TRUE(update(Json{{"save_messages", false}}).is_ok());  // saving another setting keeps it
  EXPECT_TRUE(browse::reuse_links_setting(*settings_file()));
}

TEST_F(SettingsEndpointTest, SyncIntervalIsAWholeNumberOfMinutesFromZeroUp) {
  write_settings(Json{{"display_name", "Keep"}});
  EXPECT_EQ(base::sync_interval_minutes(*settings_file()), 30) << "missing: the default";
  // Both ends of the range are covered: 0 and 525600 pass, -1 and 525601 do not. Text is held to
  // the same range after conversion, so "-5" is refused as well.
  const struct {
    Json value;
    std::optional<int> stored;  // nothing: refused
  } cases[] = {
      {45, 45},
      {0, 0},
      {"15", 15},
      {" 60 ", 60},
      {525600, 525600},
      {2.0, 2},
      {-1, std::nullopt},
      {"-5", std::nullopt},
      {1.5, std::nullopt},
      {"ten", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {525601, std::nullopt},
      {Json::array({5}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json before = *settings_file();
    const Reply reply = update(Json{{"sync_interval_minutes", c.value}, {"display_name", "Changed"}});
    if (!c.stored) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.error_text(), kInvalidSyncInterval);
      EXPECT_EQ(*settings_file(), before) << "a refused request changes nothing";
      continue;
    }
    ASSERT_TRUE(reply.is_ok()) << reply.error_text();
    EXPECT_EQ((*settings_file())["sync_interval_minutes"], *c.stored);
    // Checked through the reader that also supplies the default, so a value stored in an unusable
    // form would show up as 30.
    EXPECT_EQ(base::sync_interval_minutes(state().settings.load_settings()), *c.stored);
    EXPECT_EQ(state().message_sync.interval_minutes(), *c.stored) << "the schedule follows at once";
  }
  // Written straight to the file, because the endpoint would refuse this value. It covers a file
  // that was edited by hand.
  write_settings(Json{{"sync_interval_minutes", "often"}});
  EXPECT_EQ(base::sync_interval_minutes(*settings_file()), 30) << "an unusable stored value: the default";
}

TEST_F(SettingsEndpointTest, MaxDownloadIsAWholeNumberOfMegabytesFromOneUpAndARefusalChangesNothing) {
  write_settings(Json{{"display_name", "Keep"}});
  // The range also applies to numbers given as text, so "0" and "99999" are refused, and a unit as
  // in "64MB" makes the text no number. 4096 must stay the last accepted row: the check after the
  // loop expects its limit in bytes, 4096 << 20 = 4294967296, which no longer fits in 32 bits.
  const struct {
    Json value;
    std::optional<std::int64_t> stored;  // nothing: refused
  } cases[] = {
      {80, 80},
      {1, 1},
      {"128", 128},
      {" 2 ", 2},
      {16.0, 16},
      {4096, 4096},
      {0, {}},
      {-5, {}},
      {4097, {}},
      {"0", {}},
      {1.5, {}},
      {"", {}},
      {"64MB", {}},
      {"99999", {}},
      {nullptr, {}},
      {true, {}},
      {Json::array({5}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json before = *settings_file();
    const Reply reply = update(Json{{"max_download_mb", c.value}, {"display_name", "Changed"}});
    if (!c.stored) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.error_text(), "max_download_mb must be a whole number of megabytes from 1 to 4096");
      EXPECT_EQ(*settings_file(), before) << "a refused request changes nothing";
      continue;
    }
    ASSERT_TRUE(reply.is_ok()) << reply.error_text();
    EXPECT_EQ((*settings_file())["max_download_mb"], *c.stored);
    EXPECT_EQ((*settings_file())["display_name"], "Changed");
  }
  // What was saved is the limit file downloads get.
  EXPECT_EQ(browse::max_download_bytes(*settings_file()), std::size_t{4096} << 20);
}

TEST_F(SettingsEndpointTest, WithoutARouterAPropagationNodeIsStoredUntested) {
  // "abc" has an odd number of digits, and a running router would turn it down. Trimming happens
  // either way.
  ASSERT_TRUE(update(Json{{"propagation_node", " abc "}}).is_ok());
  EXPECT_EQ((*settings_file())["propagation_node"], "abc");
}

TEST_F(SettingsWithRouterTest, APropagationNodeGoesToTheRunningRouter) {
  ASSERT_TRUE(update(Json{{"propagation_node", "  " + kNode + "\n"}}).is_ok());
  // Counts the calls to the router, so one update must set the node exactly once.
  ASSERT_EQ(router().propagation_nodes().size(), 1u);
  EXPECT_EQ(router().propagation_node(), hash_bytes(kNode));
  EXPECT_EQ((*settings_file())["propagation_node"], kNode);
  EXPECT_NE(console().find("[Meshlark] Propagation node set to " + kNode + "\n"), std::string::npos);

  // A blank node clears the setting, whereas a blank display name is ignored. The clearing has to
  // reach the router too, as a second call.
  ASSERT_TRUE(update(Json{{"propagation_node", " "}}).is_ok());
  ASSERT_EQ(router().propagation_nodes().size(), 2u);
  EXPECT_EQ(router().propagation_node(), std::nullopt) << "cleared";
  EXPECT_EQ((*settings_file())["propagation_node"], "");
  EXPECT_NE(console().find("[Meshlark] Propagation node cleared\n"), std::string::npos);
}

TEST_F(SettingsWithRouterTest, ANewDisplayNameGoesOutWithTheNextAnnounce) {
  // The rows build on each other, and the router is never restarted between them. A name must
  // therefore be picked up when the announce is made, not only at start-up.
  const struct {
    const char* label;
    Json body;
    std::string announced;
  } cases[] = {
      {"a new name", Json{{"display_name", "  Night Owl "}}, "Night Owl"},
      {"a blank name keeps the one before", Json{{"display_name", " "}}, "Night Owl"},
      {"another setting leaves the name alone", Json{{"save_messages", false}}, "Night Owl"},
      {"renamed again", Json{{"display_name", "Lark"}}, "Lark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(update(c.body).is_ok());
    ASSERT_TRUE(messages_announce(state()).is_ok());
    ASSERT_FALSE(router().announced_names().empty());
    EXPECT_EQ(router().announced_names().back(), c.announced);
  }
}

TEST_F(SettingsWithRouterTest, AnUnusablePropagationNodeRepliesWithTheReasonAndSavesNothing) {
  // The first two fail while the hex is read. Positions count from 0 and include the blank: in
  // "f0f1 zz" the digits take 0 to 3, the blank 4 and the first z 5. The third is valid hex but
  // only 4 bytes long against the 16 of kNode, so the refusal comes from the router, and its
  // reason follows the same prefix.
  const struct {
    std::string node;
    std::string error;
  } cases[] = {
      {"abc", "Invalid propagation node hash: odd number of hexadecimal digits"},
      {"f0f1 zz", "Invalid propagation node hash: non-hexadecimal character at position 5"},
      {"f0f1f2f3", "Invalid propagation node hash: Invalid destination hash for outbound propagation node"},
  };
  write_settings(Json{{"save_messages", false}, {"display_name", "Kept"}});
  state().message_store.insert_front(record_with_id("a"), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    // Two valid changes travel with the bad node. It has to be tested before either of them is
    // saved, and before the switch to saving writes the messages file.
    auto reply = update(Json{{"save_messages", true}, {"display_name", "Lost"}, {"propagation_node", c.node}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error_text(), c.error);
    EXPECT_EQ(settings_file()->dump(), R"({"save_messages":false,"display_name":"Kept"})");
    EXPECT_FALSE(messages_file()) << "a refused request writes no messages.json";
  }
  // A refused node must not count as set, not even the third, which got as far as the router.
  EXPECT_TRUE(router().propagation_nodes().empty());
}

// A refused request used to remove the saved messages while the settings
// still said to save them.
TEST_F(SettingsWithRouterTest, ARefusedRequestKeepsTheSavedMessages) {
  write_settings(Json{{"save_messages", true}, {"display_name", "Kept"}});
  state().message_store.insert_front(record_with_id("a"), false);
  // Saving is already on, and this update writes the store to the file. The refused request must
  // leave exactly that content behind.
  ASSERT_TRUE(update(Json{{"save_messages", true}}).is_ok());
  const std::string saved = messages_file()->dump();
  // Switching saving off removes the file, so the removal may only happen after the node in the
  // same request has been accepted.
  auto reply = update(Json{{"save_messages", false}, {"propagation_node", "f0f1 zz"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(settings_file()->dump(), R"({"save_messages":true,"display_name":"Kept"})");
  ASSERT_TRUE(messages_file()) << "messages.json removed by a refused request";
  EXPECT_EQ(messages_file()->dump(), saved);
}

// Updates of different keys from many request threads never lose each other,
// while inbound messages persist on router threads (settings update lock,
// then persist lock, then settings or message lock).
TEST_F(SettingsWithRouterTest, ConcurrentUpdatesKeepEveryChange) {
  std::atomic<bool> done{false};
  // Stopped only after the three updating threads have ended, so messages keep arriving during and
  // after the last switch-off.
  std::thread inbound([&] {
    int i = 0;
    while (!done.load()) _lxmf_delivery_callback(state(), inbound_message("m" + std::to_string(i++), "", ""));
  });
  // Each of the three threads changes a key of its own. If two updates read the same old record,
  // the later write would undo the other's key.
  std::thread names([&] {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(update(Json{{"display_name", "name" + std::to_string(i)}}).is_ok());
  });
  std::thread nodes([&] {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(update(Json{{"propagation_node", i % 2 ? kNode : ""}}).is_ok());
  });
  std::thread toggles([&] {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(update(Json{{"save_messages", i % 2 == 0}}).is_ok());
  });
  names.join();
  nodes.join();
  toggles.join();
  done.store(true);
  inbound.join();
  auto saved = settings_file();
  ASSERT_TRUE(saved);
  // The last round has i = 29, which is odd: the name is "name29", the node is kNode, and
  // save_messages is false because 29 % 2 is not 0.
  EXPECT_EQ((*saved)["display_name"], "name29");
  EXPECT_EQ((*saved)["propagation_node"], kNode);
  EXPECT_EQ((*saved)["save_messages"], false);
  // A save that saw the setting still on must not write the file after the switch-off has removed
  // it.
  EXPECT_FALSE(std::filesystem::exists(state().paths.messages_file)) << "no persist outlived the switch-off";
}

}  // namespace
}  // namespace meshlark::messaging
