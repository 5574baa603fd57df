// Announce app data of LXMF peers and propagation nodes, read as the
// reference reads it. The expected values are what the reference's
// display_name_from_app_data, stamp_cost_from_app_data,
// compression_support_from_app_data and pn_stamp_cost_from_app_data return
// for the same bytes.
#include "lxmf/announce_data.h"

#include <gtest/gtest.h>

#include "lxmf_fixture.h"

namespace meshlark::lxmf {
namespace {

using testing::hex;

// A network-stamp trailer as newer nodes end their app data with; nodes
// that do not know it hand it to applications as part of the app data.
constexpr const char* TRAILER = "c10000000000000000000000018bb185800c";

TEST(DeliveryAppData, TrailingBytesAfterTheArrayAreIgnored) {
  struct Case {
    const char* name;
    std::string app_data;
  } cases[] = {
      {"as announced", "93c405416c6963650c90"},
      {"with a network-stamp trailer", std::string("93c405416c6963650c90") + TRAILER},
      {"with a byte that starts no value", "93c405416c6963650c90c1"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_delivery_app_data(hex(c.app_data));
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->display_name, "Alice") << c.name;
    EXPECT_EQ(parsed->stamp_cost, 12) << c.name;
    EXPECT_FALSE(parsed->compression) << c.name << ": the announced function list is empty";
  }
  EXPECT_FALSE(parse_delivery_app_data(hex("93c405416c696365")))
      << "an array cut short is no announce, trailing bytes or not";
}

TEST(PropagationAppData, TrailingBytesAfterTheArrayAreIgnored) {
  const std::string app_data = "97c2ce6553f100c3cd0100cd28009310031280";
  EXPECT_EQ(propagation_stamp_cost(hex(app_data)), 16);
  EXPECT_EQ(propagation_stamp_cost(hex(app_data + TRAILER)), 16);
  EXPECT_FALSE(propagation_stamp_cost(hex(std::string("96c2ce6553f100c3cd0100cd28009310031280") + TRAILER)))
      << "six elements are too few, whatever follows";
}

TEST(PropagationAppData, WhatANodeSaysOfItself) {
  // lxmd's [False, timebase, active, 256, 10240, [16, 3, 18], {1: b"Relay"}].
  auto parsed = parse_propagation_app_data(hex("97c2ce6553f100c3cd0100cd2800931003128101c40552656c6179"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->active);
  EXPECT_EQ(parsed->transfer_limit_kb, 256);
  EXPECT_EQ(parsed->sync_limit_kb, 10240);
  EXPECT_EQ(parsed->stamp_cost, 16);
  EXPECT_EQ(parsed->stamp_cost_flexibility, 3);
  EXPECT_EQ(parsed->peering_cost, 18);
  EXPECT_EQ(parsed->name, "Relay");
  auto inactive = parse_propagation_app_data(hex("97c2ce6553f100c2cd0100cd28009310031280"));
  ASSERT_TRUE(inactive);
  EXPECT_FALSE(inactive->active);
  EXPECT_FALSE(inactive->name) << "no metadata name";
  auto bad_name = parse_propagation_app_data(hex("97c2ce6553f100c3cd0100cd2800931003128101c402ff41"));
  ASSERT_TRUE(bad_name) << "a name that is not UTF-8 leaves the rest usable";
  EXPECT_EQ(bad_name->name, std::string("\xff"
                                        "A"))
      << "handed on as announced";
  EXPECT_FALSE(parse_propagation_app_data(hex("97c2ce6553f100c0cd0100cd28009310031280")))
      << "a node state that is not a boolean is no propagation announce";
}

}  // namespace
}  // namespace meshlark::lxmf
