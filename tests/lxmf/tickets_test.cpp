// Tickets peers hand us in FIELD_TICKET: which values are taken, expiry, and
// the reference's file format across a reload.
#include <gtest/gtest.h>

#include <fstream>

#include "lxmf/msgpack_canonical.h"
#include "lxmf/storage.h"
#include "lxmf/tickets.h"
#include "lxmf_fixture.h"
#include "router_fixture.h"

namespace meshlark::lxmf {
namespace {

using testing::hex;

constexpr double NOW = 1'800'000'000.0;

Bytes ticket_fields(double expires, const Bytes& ticket, bool as_bin = true) {
  MsgpackWriter w;
  w.map_header(2);
  w.integer(0x0F);
  w.integer(1);
  w.integer(FIELD_TICKET);
  w.array_header(2);
  w.float64(expires);
  if (as_bin) {
    w.bin(ticket);
  } else {
    w.str(std::string(ticket.begin(), ticket.end()));
  }
  return w.take();
}

TEST(Tickets, TakesOnlyWellFormedUnexpiredTickets) {
  testing::TempDir dir;
  const Bytes peer = hex("00112233445566778899aabbccddeeff");
  const Bytes ticket = hex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    const char* name;
    Bytes fields;
    bool taken;
  } cases[] = {
      {"valid", ticket_fields(NOW + 3600, ticket), true},
      {"expired", ticket_fields(NOW - 1, ticket), false},
      {"15 bytes", ticket_fields(NOW + 3600, Bytes(15, 1)), false},
      {"text instead of bytes", ticket_fields(NOW + 3600, ticket, false), false},
      {"no ticket field", hex("810f01"), false},
      {"ticket field not a list", hex("810c05"), false},
      {"list of one", hex("810c91cb41dad2a1b0000000"), false},
  };
  for (const Case& c : cases) {
    Tickets tickets(dir.path() / "available_tickets");
    EXPECT_EQ(tickets.remember(peer, c.fields, NOW), c.taken) << c.name;
    EXPECT_EQ(tickets.for_destination(peer, NOW).has_value(), c.taken) << c.name;
  }
}

TEST(Tickets, ExpireAndSurviveAReloadInTheReferencesFormat) {
  testing::TempDir dir;
  const Bytes peer = hex("00112233445566778899aabbccddeeff");
  const Bytes ticket = hex("000102030405060708090a0b0c0d0e0f");
  {
    Tickets tickets(dir.path() / "available_tickets");
    ASSERT_TRUE(tickets.load());
    ASSERT_TRUE(tickets.remember(peer, ticket_fields(NOW + 100, ticket), NOW));
    tickets.save();
  }
  MsgpackWriter expected;
  expected.map_header(3);
  expected.str("outbound");
  expected.map_header(1);
  expected.bin(peer);
  expected.array_header(2);
  expected.float64(NOW + 100);
  expected.bin(ticket);
  expected.str("inbound");
  expected.map_header(0);
  expected.str("last_deliveries");
  expected.map_header(0);
  EXPECT_EQ(read_file(dir.path() / "available_tickets"), expected.bytes());

  Tickets reloaded(dir.path() / "available_tickets");
  ASSERT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.for_destination(peer, NOW + 50), ticket);
  EXPECT_FALSE(reloaded.for_destination(peer, NOW + 100)) << "valid only before its expiry";
  reloaded.expire(NOW + 101);
  EXPECT_FALSE(reloaded.for_destination(peer, NOW));

  std::ofstream(dir.path() / "broken") << "not msgpack";
  Tickets broken(dir.path() / "broken");
  EXPECT_FALSE(broken.load());
}

}  // namespace
}  // namespace meshlark::lxmf
