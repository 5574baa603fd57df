// Our stack behind the seam (StackReticulum): identities and destinations
// as the app handles them, links opened without a path, and two own
// instances talking over TCP on loopback: an announce heard, a page fetched
// through the seam, and the same again after the server side restarts.
#include "mesh/stack_reticulum.h"

#include <gtest/gtest.h>

#include "support/loopback_port.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "rns/hash.h"
#include "rns/interfaces/tcp_server_interface.h"
#include "rns/own_instance_fixture.h"
#include "rns/request_codec.h"
#include "rns/shared_instance_fixture.h"
#include "rns/vectors_fixture.h"

namespace meshlark::mesh {
namespace {

using rns::testing::eventually;
using rns::testing::OwnInstanceStack;

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("mesh-stack-" + rns::to_hex(rns::random_hash()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<StackReticulum> start(const std::string& config_text) {
    std::ofstream(dir / "config") << config_text;
    rns::StartOptions options;
    options.config_dir = dir;
    options.log_sink = [](rns::LogLevel, const std::string&) {};
    options.reconnect_min = 0.02;
    options.reconnect_max = 0.1;
    return StackReticulum::start(options);
  }
  std::filesystem::path dir;
};

TEST_F(StackTest, StartsWithoutASharedInstanceAndLinksWithoutAPathCloseOnTheCallbackThread) {
  auto stack = start("[reticulum]\ninstance_name = meshlark-unit-absent-" + rns::to_hex(rns::random_hash()) + "\n");
  EXPECT_FALSE(stack->stack()->is_attached());
  EXPECT_FALSE(stack->has_path(Bytes(16, 1)));
  stack->request_path(Bytes(16, 1));  // waits; does not block or throw

  auto identity = stack->create_identity();
  auto destination = stack->outbound_destination(identity, "nomadnetwork", "node");
  std::atomic<bool> closed{false}, established{false};
  std::thread::id callback_thread;
  std::mutex mutex;
  auto link = stack->open_link(
      destination, [&](LinkPtr) { established = true; },
      [&](LinkPtr) {
        std::lock_guard lock(mutex);
        callback_thread = std::this_thread::get_id();
        closed = true;
      });
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_FALSE(established);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(callback_thread, std::this_thread::get_id());
  }
  EXPECT_THROW(link->request("/page/index.mu", nullptr, nullptr, 30), std::runtime_error);
}

TEST_F(StackTest, IdentitiesAndDestinationsThroughTheSeam) {
  auto stack = start("[reticulum]\ninstance_name = meshlark-unit-absent-" + rns::to_hex(rns::random_hash()) + "\n");
  Reticulum& seam = *stack;
  auto path = dir / "identity";
  const Bytes private_key = rns::testing::hex(rns::testing::FIXED_IDENTITIES[0].private_key);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(private_key.data()), 64);
  auto id0 = seam.identity_from_file(path);
  EXPECT_EQ(rns::to_hex(id0->hash()), rns::testing::FIXED_IDENTITIES[0].hash);
  EXPECT_EQ(rns::to_hex(seam.outbound_destination(id0, "lxmf", "delivery")->hash()),
            "37db3d4a55697ce40368bf880c560702");

  auto fresh = seam.create_identity();
  seam.identity_to_file(*fresh, dir / "fresh");
  EXPECT_EQ(seam.identity_from_file(dir / "fresh")->hash(), fresh->hash());

  struct Foreign : Identity {
    Bytes hash() const override { return Bytes(16, 0); }
    bool validate(const Bytes&, const Bytes&) const override { return false; }
  };
  EXPECT_THROW(seam.identity_to_file(Foreign{}, dir / "foreign"), std::runtime_error);
  EXPECT_THROW(seam.outbound_destination(nullptr, "lxmf", "delivery"), std::invalid_argument);
  EXPECT_THROW(seam.outbound_destination(fresh, "lxmf", "deli.very"), std::invalid_argument);
  EXPECT_THROW(seam.identity_from_file(dir / "missing"), std::runtime_error);
}

// A page server on an own instance: one nomadnetwork.node destination.
struct PageServer {
  PageServer(std::shared_ptr<rns::ReticulumStack> s, rns::IdentityRef identity, const std::string& text)
      : stack(std::move(s)) {
    destination = stack->register_destination(identity, "nomadnetwork", {"node"}, rns::to_bytes("Server"));
    auto served = stack->links().serve(destination);
    rns::RequestHandler handler;
    handler.path = "/page/index.mu";
    handler.generator = [text](const rns::RequestContext&) -> std::optional<rns::Response> {
      Bytes packed;
      rns::MsgpackWriter(packed).bin(rns::to_bytes(text));
      return rns::Response::value(std::move(packed));
    };
    served->register_request_handler(std::move(handler));
  }
  std::shared_ptr<rns::ReticulumStack> stack;
  rns::DestinationRef destination;
};

// Fetches /page/index.mu through the seam, as the app does; the response text or nothing.
std::optional<std::string> fetch(Reticulum& stack, const Bytes& destination_hash) {
  auto identity = stack.recall(destination_hash);
  if (!identity) return std::nullopt;
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> text;
  };
  auto outcome = std::make_shared<Outcome>();
  auto finish = [outcome](std::optional<std::string> text) {
    std::lock_guard lock(outcome->mutex);
    if (outcome->finished) return;
    outcome->finished = true;
    outcome->text = std::move(text);
    outcome->done.notify_all();
  };
  auto link = stack.open_link(
      stack.outbound_destination(identity, "nomadnetwork", "node"),
      [finish](LinkPtr link) {
        link->request(
            "/page/index.mu", [finish](ReceiptPtr receipt) { finish(receipt->response().data); },
            [finish](ReceiptPtr) { finish(std::nullopt); }, 10);
      },
      [finish](LinkPtr) { finish(std::nullopt); });
  std::unique_lock lock(outcome->mutex);
  outcome->done.wait_for(lock, std::chrono::seconds(30), [&] { return outcome->finished; });
  return outcome->text;
}

class Heard : public AnnounceHandler {
 public:
  std::string aspect_filter() const override { return "nomadnetwork.node"; }
  void received_announce(const Bytes&, IdentityPtr, const std::optional<Bytes>&) override { ++count; }
  std::atomic<int> count{0};
};

TEST_F(OwnInstanceStack, TwoOwnInstancesOverTcpHearAnnouncesAndFetchPagesAcrossAServerRestart) {
  std::uint16_t port = test_support::free_loopback_port();
  rns::IdentityRef server_identity = rns::Identity::create();
  auto server = std::make_unique<PageServer>(start("server", server_config(port)), server_identity, "first");
  ASSERT_TRUE(server->stack->own_instance());
  auto client = start("client", client_config(port));
  ASSERT_TRUE(client->own_instance());
  StackReticulum seam(client);
  auto heard = std::make_shared<Heard>();
  seam.register_announce_handler(heard);
  auto uplink = client->interfaces().at(0);
  auto accepted = [&] {
    auto* listener = dynamic_cast<rns::TcpServerInterface*>(server->stack->interfaces().at(0));
    return listener && listener->clients() == 1;
  };
  ASSERT_TRUE(eventually([&] { return uplink->online() && accepted(); }));

  const Bytes node = server->destination->hash();
  ASSERT_TRUE(server->stack->announce(*server->destination, rns::to_bytes("Server")));
  ASSERT_TRUE(eventually([&] { return heard->count == 1; }));
  ASSERT_TRUE(client->has_path(node));
  EXPECT_EQ(client->transport().path(node)->hops, 1);
  EXPECT_EQ(fetch(seam, node), "first");

  // The server goes away and comes back on the same port, without announcing.
  server.reset();
  ASSERT_TRUE(eventually([&] { return !uplink->online(); }));
  server = std::make_unique<PageServer>(start("server-again", server_config(port)), server_identity, "second");
  ASSERT_TRUE(eventually([&] { return uplink->online() && accepted(); })) << "the client reconnects by itself";
  client->transport().expire_path(node);
  client->request_path(node);
  ASSERT_TRUE(eventually([&] { return client->has_path(node); })) << "the server answers the path request";
  EXPECT_EQ(heard->count, 1) << "a path response reaches no announce handler";
  EXPECT_EQ(fetch(seam, node), "second");
}

}  // namespace
}  // namespace meshlark::mesh
