#include "rns/link_manager.h"

#include <gtest/gtest.h>

#include <deque>

#include "link_fixture.h"
#include "rns/link_seam.h"
#include "rns/request_codec.h"
#include "transport_fixture.h"

namespace meshlark::rns {
namespace {

using testing::packed_bin;
using testing::random_bytes_seeded;

// Two stacks (transport + link manager) whose interfaces are wired to each
// other; callbacks queue until pump() runs them, as on a callback thread.
class TwoStacks : public ::testing::Test {
 protected:
  struct Wire : Interface {
    Wire(TwoStacks& owner, int to) : owner(owner), to(to) {}
    bool send(ByteView raw) override {
      if (owner.offline) return false;
      owner.wire.emplace_back(to, Bytes(raw.begin(), raw.end()));
      return true;
    }
    std::string name() const override { return "wire"; }
    TwoStacks& owner;
    int to;
  };
  struct Stack {
    std::unique_ptr<Transport> transport;
    std::unique_ptr<LinkManager> links;
  };

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      auto post = [this](std::function<void()> task) { callbacks.push_back(std::move(task)); };
      stacks[i].transport = std::make_unique<Transport>(log, post);
      LinkManager::Options options;
      options.idle_link_timeout = 30;
      stacks[i].links = std::make_unique<LinkManager>(*stacks[i].transport, post, [this] { return now; }, log, options);
    }
    stacks[0].transport->attached(&to_b, now);
    stacks[1].transport->attached(&to_a, now);
    node_identity = Identity::create();
    node = std::make_shared<Destination>(node_identity, Direction::in, DestinationType::single, "nomadnetwork",
                                         std::vector<std::string>{"node"});
    stacks[1].transport->register_destination(node, to_bytes("Node"), now);
    served = stacks[1].links->serve(node, [this](const Packet&) { ++other_packets; });
    target = std::make_shared<Destination>(Identity::from_public_key(node_identity->public_key()), Direction::out,
                                           DestinationType::single, "nomadnetwork", std::vector<std::string>{"node"});
  }

  // As the stack does when it ends: links close, and let go of their callbacks.
  void TearDown() override {
    for (Stack& stack : stacks) stack.links->close_all(now);
    pump();
  }

  void pump() {
    while (!wire.empty() || !callbacks.empty()) {
      while (!callbacks.empty()) {
        auto task = std::move(callbacks.front());
        callbacks.pop_front();
        task();
      }
      if (wire.empty()) break;
      auto [to, raw] = std::move(wire.front());
      wire.pop_front();
      stacks[to].transport->inbound(raw, now);
    }
  }

  void advance(double seconds, double step = 0.5) {
    for (double end = now + seconds; now < end;) {
      now += step;
      for (Stack& stack : stacks) stack.links->jobs(now);
      pump();
    }
  }

  Logger log{[](LogLevel, const std::string&) {}, LogLevel::debug};
  double now = 1'700'000'000.0;
  bool offline = false;
  Wire to_a{*this, 0}, to_b{*this, 1};
  Stack stacks[2];
  std::deque<std::pair<int, Bytes>> wire;
  std::deque<std::function<void()>> callbacks;
  IdentityRef node_identity;
  DestinationRef node;
  DestinationRef target;
  std::shared_ptr<ServedDestination> served;
  int other_packets = 0;
};

TEST_F(TwoStacks, SeamLinksCarryRequestsAndResponseValuesOfEachKind) {
  struct Case {
    const char* path;
    Response response;
    mesh::ResponseValue::Kind kind;
    std::string data;
  };
  Bytes file = random_bytes_seeded(2000, 1);
  std::vector<Case> cases = {
      {"/page/bytes.mu", Response::value(packed_bin(to_bytes("page"))), mesh::ResponseValue::Kind::bytes, "page"},
      {"/page/text.mu", Response::value(testing::packed_str("text")), mesh::ResponseValue::Kind::text, "text"},
      {"/page/nil.mu", Response::value(msgpack_nil()), mesh::ResponseValue::Kind::nothing, ""},
      {"/page/int.mu", Response::value(Bytes{0x07}), mesh::ResponseValue::Kind::other, "7"},
      {"/file/f.bin", Response::file(file, testing::packed_str("meta")), mesh::ResponseValue::Kind::bytes,
       std::string(file.begin(), file.end())},
  };
  for (const Case& c : cases) {
    RequestHandler handler;
    handler.path = c.path;
    Response response = c.response;
    handler.generator = [response](const RequestContext&) { return response; };
    served->register_request_handler(std::move(handler));
  }
  std::vector<mesh::ResponseValue> values;
  int closed = 0;
  auto seam = SeamLink::open(
      *stacks[0].links, target,
      [&](mesh::LinkPtr link) {
        for (const Case& c : cases) {
          link->request(
              c.path, [&](mesh::ReceiptPtr receipt) { values.push_back(receipt->response()); },
              [&](mesh::ReceiptPtr) { values.push_back({mesh::ResponseValue::Kind::other, "failed"}); }, 15);
        }
      },
      [&](mesh::LinkPtr) { ++closed; }, [this] { return now; });
  pump();
  advance(2);
  ASSERT_EQ(values.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(values[i].kind, cases[i].kind);
    EXPECT_EQ(values[i].data, cases[i].data);
  }
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(seam->link()->state(), LinkState::active);
}

TEST_F(TwoStacks, AnIdleSeamLinkIsClosedByTheStackAndForgotten) {
  RequestHandler handler;
  handler.path = "/page/index.mu";
  handler.generator = [](const RequestContext&) { return Response::value(packed_bin(to_bytes("hi"))); };
  served->register_request_handler(std::move(handler));
  int responses = 0, closed = 0, responder_closed = 0;
  served->set_link_established_callback([&](const LinkRef& link) {
    link->set_closed_callback([&](const LinkRef&) { ++responder_closed; });
  });
  // The app keeps no reference to the link it opened.
  SeamLink::open(
      *stacks[0].links, target,
      [&](mesh::LinkPtr link) {
        link->request("/page/index.mu", [&](mesh::ReceiptPtr) { ++responses; }, nullptr, 15);
      },
      [&](mesh::LinkPtr) { ++closed; }, [this] { return now; });
  pump();
  EXPECT_EQ(responses, 1);
  advance(29);
  EXPECT_EQ(closed, 0);
  advance(2);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(responder_closed, 1);
  EXPECT_TRUE(stacks[0].links->links().empty());
  EXPECT_TRUE(stacks[1].links->links().empty());
}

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
