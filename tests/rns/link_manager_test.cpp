#include "rns/link_manager.h"

#include <gtest/gtest.h>

#include <deque>

#include "link_fixture.h"
#include "rns/request_codec.h"
#include "transport_fixture.h"
#include "two_stacks_fixture.h"

namespace meshlark::rns {
namespace {

using testing::TwoStacks;

TEST_F(TwoStacks, LinksOpenedDirectlyStayUpWhileIdle) {
  LinkManager::OpenOptions options;
  LinkRef link = stacks[0].links->open(target, options);
  pump();
  advance(300, 1.0);
  EXPECT_EQ(link->state(), LinkState::active);
}

TEST_F(TwoStacks, LosingTheSharedInstanceClosesEveryLinkAtOnce) {
  int closed = 0;
  LinkManager::OpenOptions options;
  options.setup = [&](const LinkRef& link) { link->set_closed_callback([&](const LinkRef&) { ++closed; }); };
  LinkRef first = stacks[0].links->open(target, options);
  LinkRef second = stacks[0].links->open(target, options);
  pump();
  std::size_t sent_before = wire.size();
  stacks[0].links->detached(now);
  pump();
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(wire.size(), sent_before);
  EXPECT_EQ(first->state(), LinkState::closed);
  EXPECT_TRUE(stacks[0].links->links().empty());
}

TEST_F(TwoStacks, AFailedEstablishmentForgetsThePath) {
  testing::Remote remote;
  stacks[0].transport->inbound(remote.announce(static_cast<std::uint64_t>(now), to_bytes("Remote")), now);
  pump();
  ASSERT_TRUE(stacks[0].transport->has_path(remote.destination.hash()));
  auto out = std::make_shared<Destination>(Identity::from_public_key(remote.identity->public_key()), Direction::out,
                                           DestinationType::single, "nomadnetwork", std::vector<std::string>{"node"});
  wire.clear();
  LinkRef link = stacks[0].links->open(out, {});
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back().second[0] & 0x40, 0x40) << "a link request via rnsd carries the transport header";
  wire.clear();  // nobody answers
  advance(11.5);
  EXPECT_TRUE(stacks[0].transport->has_path(remote.destination.hash()));
  advance(1.0);
  EXPECT_EQ(link->state(), LinkState::closed);
  EXPECT_FALSE(stacks[0].transport->has_path(remote.destination.hash()));
}

TEST_F(TwoStacks, OtherPacketsForAServedDestinationGoToItsHandler) {
  Packet data;
  data.destination_hash = node->hash();
  data.data = to_bytes("opportunistic");
  stacks[1].transport->inbound(data.pack(), now);
  pump();
  EXPECT_EQ(other_packets, 1);
  stacks[1].links->stop_serving(node->hash());
  data.data = to_bytes("again");
  stacks[1].transport->inbound(data.pack(), now);
  pump();
  EXPECT_EQ(other_packets, 1);
}

}  // namespace
}  // namespace meshlark::rns
