// Two stacks (transport + link manager) whose interfaces are wired to each
// other, with a fake clock; callbacks queue until pump() runs them, as on a
// callback thread. Stack 1 serves a nomadnetwork.node destination (`node`);
// `target` is stack 0's outbound view of it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "rns/link_manager.h"
#include "rns/transport.h"

namespace meshlark::rns::testing {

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
      stacks[i].links = std::make_unique<LinkManager>(
          *stacks[i].transport, post, [this] { return now; }, log, options);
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

}  // namespace meshlark::rns::testing
