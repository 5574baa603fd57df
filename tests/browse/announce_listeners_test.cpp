/*
 * Checks how announces become records in the tables of seen nodes and peers. Some tests call a
 * handler or a table directly with times they control; others register the listeners on a scripted
 * stack, which passes announces on to the tables in the app state. Announces with the same hash
 * share one record, whose count, name and times are updated, and a snapshot lists the records by
 * latest sighting. Tests that use the stack must wait for delivery before they check final
 * results.
 */
#include "browse/announce_listeners.h"
#include "app/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "support/scripted_reticulum.h"

namespace meshlark::browse {
namespace {

namespace testing = mesh::testing;
using base::hexrep;
using mesh::Bytes;
using mesh::IdentityPtr;

using namespace std::chrono_literals;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A clock the test moves by hand.
class ManualClock {
 public:
  LocalTime now() const { return now_.load(); }
  // The load and the store are two separate steps, so only one thread at a time may advance the
  // clock; other threads may read it meanwhile.
  void advance(std::chrono::milliseconds step) { now_.store(now_.load() + step); }
  // The returned function refers to this object, so the clock must outlive any handler that holds
  // it. The test therefore declares the clock before the handler.
  Clock as_clock() {
    return [this] { return now(); };
  }

 private:
  // A fixed start keeps the expected times independent of the real clock.
  std::atomic<LocalTime> now_{LocalTime(std::chrono::seconds(1'700'000'000))};
};

const Bytes kNodeHash = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                         0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
// The same hash as lower-case hex text, which is the key of the tables.
const std::string kNodeHex = "abcdef0123456789abcdef0123456789";

TEST(AnnounceListeners, NamesAreReplacedOnlyByNonEmptyNamesAndCountsGrow) {
  SightingTable nodes;
  ManualClock clock;
  NodeAnnounceHandler handler(nodes, clock.as_clock());
  const LocalTime first = clock.now();

  // An announce with empty data and no identity still creates a record, only without a name.
  handler.received_announce(kNodeHash, nullptr, Bytes{});
  auto record = nodes.find(kNodeHex);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->hash, kNodeHex);
  EXPECT_EQ(record->name, "");
  EXPECT_EQ(record->count, 1);
  EXPECT_EQ(record->first_seen, first);
  EXPECT_EQ(record->last_seen, first);

  clock.advance(1500ms);
  handler.received_announce(kNodeHash, nullptr, bytes("Alpha Node"));
  record = nodes.find(kNodeHex);
  EXPECT_EQ(record->name, "Alpha Node");
  EXPECT_EQ(record->count, 2);
  EXPECT_EQ(record->first_seen, first);
  EXPECT_EQ(record->last_seen, first + 1500ms);

  clock.advance(1s);
  // No data at all is treated like empty data: the sighting counts, but the known name stays.
  handler.received_announce(kNodeHash, nullptr, std::nullopt);
  record = nodes.find(kNodeHex);
  EXPECT_EQ(record->name, "Alpha Node");
  EXPECT_EQ(record->count, 3);
  EXPECT_EQ(record->last_seen, first + 2500ms);

  // These bytes are not valid UTF-8, so they give no usable name. The announce is counted all the
  // same, which is why the count reaches 5 after the next one.
  handler.received_announce(kNodeHash, nullptr, bytes("\xFF\xFE"));
  EXPECT_EQ(nodes.find(kNodeHex)->name, "Alpha Node");

  // Whitespace around the name is removed before it is stored.
  handler.received_announce(kNodeHash, nullptr, bytes("  Beta Node\n"));
  record = nodes.find(kNodeHex);
  EXPECT_EQ(record->name, "Beta Node");
  EXPECT_EQ(record->count, 5);
  EXPECT_EQ(nodes.size(), 1u);
}

TEST(AnnounceListeners, FiltersNameTheTwoAspects) {
  SightingTable nodes, peers;
  EXPECT_EQ(NodeAnnounceHandler(nodes).aspect_filter(), "nomadnetwork.node");
  EXPECT_EQ(LXMFAnnounceHandler(peers).aspect_filter(), "lxmf.delivery");
}

TEST(AnnounceListeners, RegisteredListenersFillTheStatesTablesFromTheStack) {
  std::ostringstream out;
  // The paths lead nowhere, so the test does not depend on the files of the user who runs it.
  app::State state(app::Options{}, base::Paths::under("/nonexistent/home", "/nonexistent/program"), out);
  testing::ScriptedReticulum stack;
  testing::ScriptedNode scripted;  // a node three hops away
  scripted.destination_hash = kNodeHash;
  scripted.hops = 3;
  stack.add_node(scripted);
  register_announce_listeners(stack, state.browse);
  // The checks below rely on the order of registration: nodes first, then peers.
  ASSERT_EQ(stack.handlers().size(), 2u);
  EXPECT_EQ(stack.handlers()[0]->aspect_filter(), "nomadnetwork.node");
  EXPECT_EQ(stack.handlers()[1]->aspect_filter(), "lxmf.delivery");

  const Bytes peer_hash(16, 0x11);
  stack.announce("nomadnetwork.node", kNodeHash, bytes("Node"));
  stack.announce("lxmf.delivery", peer_hash, bytes("Peer"));
  // This aspect matches neither filter, so it must reach neither table. The size checks below
  // would show an extra record.
  stack.announce("lxmf.propagation", Bytes(16, 0x22), bytes("Elsewhere"));
  stack.announce("nomadnetwork.node", kNodeHash, std::nullopt);
  // Announces are handed over in the background, so the tables may be incomplete until this
  // returns.
  ASSERT_TRUE(stack.wait_announces_delivered());

  auto node = state.discovered_nodes.find(kNodeHex);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "Node");
  EXPECT_EQ(node->count, 2);
  EXPECT_EQ(node->hops, 3);  // the stack's hop count, asked when the announce came
  EXPECT_EQ(state.discovered_nodes.size(), 1u);
  auto peer = state.discovered_peers.find(hexrep(peer_hash));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "Peer");
  // The peer was not added to the stack as a node, unlike the one above with 3 hops, and is
  // expected at a distance of 1.
  EXPECT_EQ(peer->hops, 1);
  EXPECT_EQ(state.discovered_peers.size(), 1u);
  EXPECT_EQ(stack.callback_errors(), 0);
}

TEST(AnnounceListeners, ErrorInsideTheListenerIsLoggedNotThrown) {
  SightingTable nodes;
  std::vector<std::string> logged;
  // The clock throws when the handler asks for the time, and the third argument collects what the
  // handler logs.
  NodeAnnounceHandler handler(
      nodes, []() -> LocalTime { throw std::runtime_error("clock broke"); },
      [&logged](std::string_view line) { logged.emplace_back(line); });
  EXPECT_NO_THROW(handler.received_announce(kNodeHash, nullptr, bytes("x")));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("clock broke"), std::string::npos);
  // The failed announce must not leave a half-made record behind.
  EXPECT_EQ(nodes.size(), 0u);
}

TEST(SightingSnapshot, NewestSightingFirstThenEarliestFirstSeen) {
  SightingTable table;
  const LocalTime t0(std::chrono::seconds(1'000));
  table.record("aa", "first heard, seen again later", t0);
  table.record("bb", "", t0 + 1s);
  table.record("cc", "", t0 + 2s);
  table.record("aa", "", t0 + 5s);
  // As text, "00" sorts before "aa", so breaking the tie by hash would give a different order from
  // the one expected.
  table.record("00", "", t0 + 3s);
  table.record("00", "", t0 + 5s);
  std::vector<std::string> order;
  for (const auto& record : table.snapshot_newest_first()) order.push_back(record.hash);
  // aa and 00 were both last heard at t0+5s; aa was heard first.
  EXPECT_EQ(order, (std::vector<std::string>{"aa", "00", "cc", "bb"}));
}

// The stack calls the listeners from several threads while request threads
// copy the tables; every announce is counted once and no reader sees a
// record half written.
TEST(AnnounceConcurrency, ListenersAndReadersRunAtOnce) {
  std::ostringstream out;
  app::State state(app::Options{}, base::Paths::under("/nonexistent/home", "/nonexistent/program"), out);
  // Four delivery threads can call the same listeners at once, in addition to the three threads
  // that announce below.
  testing::ScriptedReticulum stack(/*announce_threads=*/4);
  register_announce_listeners(stack, state.browse);

  constexpr int kNodes = 10;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  // Failures in the reader are only counted there and checked on the main thread after the join.
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& record : state.discovered_nodes.snapshot_newest_first()) {
        // A name may still be empty, but otherwise it must match the record's own hash: 16 bytes
        // of 03 give "node 03". A name mixed up with another record or only partly copied fails
        // this.
        bool named = record.name.empty() || record.name == "node " + record.hash.substr(0, 2);
        if (record.count < 1 || record.last_seen < record.first_seen || !named) torn.fetch_add(1);
      }
      // The copy is thrown away; it is made so that the peer table is also read while listeners
      // write to it.
      state.discovered_peers.snapshot_newest_first();
    }
  });
  std::vector<std::thread> announcers;
  for (int t = 0; t < 3; ++t) {
    announcers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < kNodes; ++n) {
          Bytes hash(16, static_cast<std::uint8_t>(n));
          std::string hex = hexrep(hash);
          std::optional<Bytes> data;
          // Named and nameless announces alternate: thread 0 sends names in odd rounds and thread
          // 1 in even ones. A nameless announce thus often follows a named one and must not erase
          // the name.
          if ((round + t) % 2) data = bytes("node " + hex.substr(0, 2));
          stack.announce("nomadnetwork.node", hash, data);
          stack.announce("lxmf.delivery", hash, data);
        }
      }
    });
  }
  for (auto& thread : announcers) thread.join();
  ASSERT_TRUE(stack.wait_announces_delivered(std::chrono::seconds(30)));
  // The reader is stopped only after the last delivery, so it keeps checking records during all
  // the updates.
  done.store(true);
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  auto nodes = state.discovered_nodes.snapshot_newest_first();
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kNodes));
  for (const auto& record : nodes) {
    // Each of the 3 threads announces a node once in each of 40 rounds, so the count must be
    // exactly 120. A lost update would make it smaller.
    EXPECT_EQ(record.count, 3 * kRounds);
    EXPECT_EQ(record.name, "node " + record.hash.substr(0, 2));
  }
  // The same ten hashes were also announced as peers, and the two tables are kept apart.
  EXPECT_EQ(state.discovered_peers.size(), static_cast<std::size_t>(kNodes));
}

}  // namespace
}  // namespace meshlark::browse
