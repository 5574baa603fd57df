// Propagation nodes heard announcing, and the settings panel's picker.
#include "messaging/propagation_nodes.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "messaging/views.h"
#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

// [False, timebase, active, 256 KB, 10240 KB, [cost, 3, 18], metadata], as
// lxmd announces it; metadata {1: name} or {}.
Bytes node_app_data(bool active, int cost, const std::string& name = "") {
  // The text is built as hexadecimal and decoded at the end; `active` changes a single byte, c3 or
  // c2.
  std::string hex = std::string("97c2ce6553f100") + (active ? "c3" : "c2") + "cd0100cd280093";
  // Two digits and the terminator fill the buffer, so the cost must lie between 0 and 255: 13
  // becomes "0d" and 20 becomes "14".
  char cost_hex[3];
  std::snprintf(cost_hex, sizeof cost_hex, "%02x", cost);
  hex += std::string(cost_hex) + "0312";
  if (name.empty()) {
    hex += "80";
  } else {
    char length[3];
    // The length counts bytes, not characters: "Relay" gives "05".
    std::snprintf(length, sizeof length, "%02x", static_cast<int>(name.size()));
    hex += "8101c4" + std::string(length) + base::hexrep(Bytes(name.begin(), name.end()));
  }
  // Each piece adds whole bytes, so the number of digits is even and the decoded value can be
  // dereferenced.
  return *base::hex_decode(hex);
}

constexpr const char* kFirst = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";
constexpr const char* kSecond = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(PropagationNodeTable, EachAnnounceUpdatesItsNodeAndBrokenOnesAreIgnored) {
  PropagationNodeTable table;
  double now = 100;
  // The clock reads `now` by reference, so the loop below decides the time at which each announce
  // is heard.
  PropagationAnnounceHandler handler(table, [&now] { return now; });
  EXPECT_EQ(handler.aspect_filter(), "lxmf.propagation");

  const struct {
    const char* name;
    const char* hash;
    std::optional<Bytes> app_data;
  } announces[] = {
      {"first node, starting: not accepting yet", kFirst, node_app_data(false, 16, "Relay")},
      {"no app data", kSecond, std::nullopt},
      {"a legacy announce", kSecond, Bytes{'o', 'l', 'd'}},
      {"six elements only", kSecond, *base::hex_decode("96c2ce6553f100c3cd0100cd2800")},
      {"second node, its name not UTF-8: unnamed", kSecond,
       node_app_data(true, 13,
                     "\xff"
                     "A")},
      {"first node again, now accepting, no name given", kFirst, node_app_data(true, 20)},
  };
  for (const auto& a : announces) {
    SCOPED_TRACE(a.name);
    // The six rows are heard at 110, 120 and so on up to 160.
    now += 10;
    handler.received_announce(hash_bytes(a.hash), nullptr, a.app_data);
  }
  auto nodes = table.snapshot_newest_first();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].hash, kFirst);
  EXPECT_EQ(nodes[0].name, "Relay") << "a name, once given, is kept";
  EXPECT_TRUE(nodes[0].accepts_messages);
  EXPECT_EQ(nodes[0].stamp_cost, 20);
  // The first node was heard in rows one and six: the first time stays at 110 while the last moves
  // to 160.
  EXPECT_EQ(nodes[0].first_heard, 110);
  EXPECT_EQ(nodes[0].last_heard, 160);
  EXPECT_EQ(nodes[1].hash, kSecond);
  // A name that is not valid UTF-8 is dropped, but the announce still counts and the node is
  // listed.
  EXPECT_EQ(nodes[1].name, "");
  EXPECT_EQ(nodes[1].stamp_cost, 13);
  // The three broken announces at 120, 130 and 140 left no trace: the second node begins with its
  // first usable one, at 150.
  EXPECT_EQ(nodes[1].first_heard, 150);
}

class PropagationPickerTest : public MessagingTest {};

// Announces heard through the stack reach the table; the picker shows each
// node with its hops (from the path the stack knows) and what it accepts.
TEST_F(PropagationPickerTest, ThePickerListsHeardNodesWithTheirHopsAndTerms) {
  start();
  // The handler has to be registered before the announces go out, or they would not reach the
  // table.
  ASSERT_TRUE(reticulum().wait_announce_handler("lxmf.propagation"));
  // Only the second node gets a scripted hop count. The first is merely announced, and the picker
  // shows it with "1 hop".
  mesh::testing::ScriptedNode far;
  far.destination_hash = hash_bytes(kSecond);
  far.hops = 3;
  reticulum().add_node(far);
  reticulum().announce("lxmf.propagation", hash_bytes(kFirst), node_app_data(true, 16, "Relay <One>"));
  reticulum().announce("lxmf.propagation", hash_bytes(kSecond), node_app_data(false, 13));
  // The items are read after both announces have been delivered; an earlier read could find fewer
  // than two.
  ASSERT_TRUE(reticulum().wait_announces_delivered());

  web::Params items = propagation_node_items(state());
  ASSERT_EQ(items.size(), 2u);
  const web::Params& second = items[0];  // heard last
  EXPECT_EQ(second["hash"], kSecond);
  // The table stores an empty name, and the picker puts this word in its place.
  EXPECT_EQ(second["name"], "unnamed");
  EXPECT_EQ(second["hops"], "3 hops");
  EXPECT_EQ(second["accepts"], false);
  EXPECT_EQ(second["stamp_cost"], 13);
  const web::Params& first = items[1];
  // The name is passed on as announced, angle brackets included, so these parameters are not yet
  // escaped for HTML.
  EXPECT_EQ(first["name"], "Relay <One>");
  EXPECT_EQ(first["hops"], "1 hop");
  EXPECT_EQ(first["accepts"], true);
  // This form already includes its double quotes.
  EXPECT_EQ(first["hash_js"], std::string("\"") + kFirst + "\"");

  web::Params page = messages_page_params(state());
  EXPECT_EQ(page["has_propagation_nodes"], true);
  EXPECT_EQ(page["sync_interval_minutes"], 30);
  // No sync has run yet, so the state is idle and the summary is empty.
  EXPECT_EQ(page["sync"]["state"], "idle");
  EXPECT_EQ(page["sync"]["summary"], "");
}

}  // namespace
}  // namespace meshlark::messaging
