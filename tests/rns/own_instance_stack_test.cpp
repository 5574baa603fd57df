// The stack choosing its mode at start-up, and two own instances talking over
// TCP on loopback: an announce heard, a page fetched through the seam, and
// the same again after the server side restarts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_port.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "rns/hash.h"
#include "rns/interfaces/tcp_server_interface.h"
#include "rns/request_codec.h"
#include "rns/reticulum_stack.h"
#include "shared_instance_fixture.h"
#include "transport_fixture.h"

namespace meshlark::rns {
namespace {

using testing::eventually;
using testing::FakeSharedInstance;

class OwnInstanceStack : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("rns-own-" + to_hex(random_hash()));
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // A stack whose config has no reachable shared instance unless the text names one.
  std::shared_ptr<ReticulumStack> start(const std::string& name, const std::string& config_text,
                                        bool fallback = true) {
    std::filesystem::path dir = root / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config") << config_text;
    StartOptions options;
    options.config_dir = dir;
    options.log_sink = [](LogLevel, const std::string&) {};
    options.reconnect_min = 0.02;
    options.reconnect_max = 0.1;
    options.own_instance_fallback = fallback;
    options.interface_timings.tcp_reconnect_wait = 0.1;
    return ReticulumStack::start(options);
  }
  static std::string absent_instance() {
    return "[reticulum]\ninstance_name = meshlark-unit-absent-" + to_hex(random_hash()) + "\n";
  }
  static std::string server_config(std::uint16_t port) {
    return absent_instance() + "[interfaces]\n  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n" +
           "    listen_ip = 127.0.0.1\n    listen_port = " + std::to_string(port) + "\n";
  }
  static std::string client_config(std::uint16_t port) {
    return absent_instance() + "[interfaces]\n  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n" +
           "    target_host = 127.0.0.1\n    target_port = " + std::to_string(port) + "\n";
  }
  std::filesystem::path root;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(OwnInstanceStack, ModeFollowsWhetherASharedInstanceAnswersAndWhatTheConfigHolds) {
  FakeSharedInstance instance(SharedInstanceType::unix_socket);
  auto attached = start("attached", instance.config_text() + "[interfaces]\n[[Uplink]]\ntype = TCPClientInterface\n"
                                                             "enabled = yes\ntarget_host = 127.0.0.1\ntarget_port = 9\n");
  EXPECT_FALSE(attached->own_instance()) << "a shared instance that answers is used, whatever the interfaces";
  ASSERT_EQ(attached->describe_mode().size(), 1u);
  EXPECT_TRUE(contains(attached->describe_mode()[0], "attached to the shared instance at unix:@rns/"));
  ASSERT_TRUE(instance.accept()) << "the connection that decided the mode is the one kept";

  auto own = start("own", client_config(test_support::free_loopback_port()) +
                              "  [[Radio]]\n    type = RNodeInterface\n    enabled = yes\n"
                              "  [[Spare]]\n    type = SerialInterface\n    enabled = no\n");
  EXPECT_TRUE(own->own_instance());
  EXPECT_TRUE(own->is_attached()) << "an own instance sends at once";
  std::vector<std::string> lines = own->describe_mode();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(contains(lines[0], "own instance")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "not a transport node")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "TCPInterface[Uplink/127.0.0.1:")) << lines[0];
  EXPECT_TRUE(contains(lines[1], "Radio") && contains(lines[1], "RNodeInterface") &&
              contains(lines[1], "not supported"))
      << lines[1];

  auto bare = start("bare", absent_instance());
  EXPECT_FALSE(bare->own_instance()) << "nothing to run an own instance on: wait for a shared instance";
  EXPECT_FALSE(bare->is_attached());
  ASSERT_EQ(bare->describe_mode().size(), 1u);
  EXPECT_TRUE(contains(bare->describe_mode()[0], "waiting for a shared instance")) << bare->describe_mode()[0];

  auto refused = start("refused", client_config(test_support::free_loopback_port()), false);
  EXPECT_FALSE(refused->own_instance()) << "the fallback can be turned off";
  EXPECT_TRUE(contains(refused->describe_mode().at(0), "waiting for a shared instance"));
}

// A page server on an own instance: one nomadnetwork.node destination.
struct PageServer {
  PageServer(std::shared_ptr<ReticulumStack> s, IdentityRef identity, const std::string& text) : stack(std::move(s)) {
    destination = stack->register_destination(identity, "nomadnetwork", {"node"}, to_bytes("Server"));
    auto served = stack->links().serve(destination);
    RequestHandler handler;
    handler.path = "/page/index.mu";
    handler.generator = [text](const RequestContext&) -> std::optional<Response> {
      Bytes packed;
      MsgpackWriter(packed).bin(to_bytes(text));
      return Response::value(std::move(packed));
    };
    served->register_request_handler(std::move(handler));
  }
  std::shared_ptr<ReticulumStack> stack;
  DestinationRef destination;
};

// Fetches /page/index.mu through the seam, as the app does; the response text or nothing.
std::optional<std::string> fetch(ReticulumStack& stack, const Bytes& destination_hash) {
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
      [finish](mesh::LinkPtr link) {
        link->request(
            "/page/index.mu", [finish](mesh::ReceiptPtr receipt) { finish(receipt->response().data); },
            [finish](mesh::ReceiptPtr) { finish(std::nullopt); }, 10);
      },
      [finish](mesh::LinkPtr) { finish(std::nullopt); });
  std::unique_lock lock(outcome->mutex);
  outcome->done.wait_for(lock, std::chrono::seconds(30), [&] { return outcome->finished; });
  return outcome->text;
}

class Heard : public mesh::AnnounceHandler {
 public:
  std::string aspect_filter() const override { return "nomadnetwork.node"; }
  void received_announce(const Bytes&, mesh::IdentityPtr, const std::optional<Bytes>&) override { ++count; }
  std::atomic<int> count{0};
};

TEST_F(OwnInstanceStack, TwoOwnInstancesOverTcpHearAnnouncesAndFetchPagesAcrossAServerRestart) {
  std::uint16_t port = test_support::free_loopback_port();
  IdentityRef server_identity = Identity::create();
  auto server = std::make_unique<PageServer>(start("server", server_config(port)), server_identity, "first");
  ASSERT_TRUE(server->stack->own_instance());
  auto client = start("client", client_config(port));
  ASSERT_TRUE(client->own_instance());
  auto heard = std::make_shared<Heard>();
  client->register_announce_handler(heard);
  auto uplink = client->interfaces().at(0);
  auto accepted = [&] {
    auto* listener = dynamic_cast<TcpServerInterface*>(server->stack->interfaces().at(0));
    return listener && listener->clients() == 1;
  };
  ASSERT_TRUE(eventually([&] { return uplink->online() && accepted(); }));

  const Bytes node = server->destination->hash();
  ASSERT_TRUE(server->stack->announce(*server->destination, to_bytes("Server")));
  ASSERT_TRUE(eventually([&] { return heard->count == 1; }));
  ASSERT_TRUE(client->has_path(node));
  EXPECT_EQ(client->transport().path(node)->hops, 1);
  EXPECT_EQ(fetch(*client, node), "first");

  // The server goes away and comes back on the same port, without announcing.
  server.reset();
  ASSERT_TRUE(eventually([&] { return !uplink->online(); }));
  server = std::make_unique<PageServer>(start("server-again", server_config(port)), server_identity, "second");
  ASSERT_TRUE(eventually([&] { return uplink->online() && accepted(); })) << "the client reconnects by itself";
  client->transport().expire_path(node);
  client->request_path(node);
  ASSERT_TRUE(eventually([&] { return client->has_path(node); })) << "the server answers the path request";
  EXPECT_EQ(heard->count, 1) << "a path response reaches no announce handler";
  EXPECT_EQ(fetch(*client, node), "second");
}

}  // namespace
}  // namespace meshlark::rns
