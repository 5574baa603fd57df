#include "rns/reticulum_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "rns/hash.h"
#include "rns/path_request.h"
#include "shared_instance_fixture.h"
#include "transport_fixture.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::eventually;
using testing::FakeSharedInstance;

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("rns-stack-" + to_hex(random_hash()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<ReticulumStack> start(const std::string& config_text) {
    std::ofstream(dir / "config") << config_text;
    StartOptions options;
    options.config_dir = dir;
    options.log_sink = [](LogLevel, const std::string&) {};
    options.reconnect_min = 0.02;
    options.reconnect_max = 0.1;
    return ReticulumStack::start(options);
  }
  std::filesystem::path dir;
};

// A handler that calls back into the stack: it would deadlock if a stack lock were held.
class ReentrantHandler : public AnnounceHandler {
 public:
  explicit ReentrantHandler(ReticulumStack& stack) : stack_(stack) {}
  std::string aspect_filter() const override { return "nomadnetwork.node"; }
  void received_announce(const Bytes& destination, IdentityRef, const std::optional<Bytes>&) override {
    std::lock_guard lock(mutex);
    recalled_app_data = stack_.recall_app_data(destination);
    had_path = stack_.has_path(destination);
    thread = std::this_thread::get_id();
    ++calls;
  }
  std::mutex mutex;
  std::optional<Bytes> recalled_app_data;
  bool had_path = false;
  std::thread::id thread;
  std::atomic<int> calls{0};

 private:
  ReticulumStack& stack_;
};

TEST_F(StackTest, AttachesHearsAnnouncesAndRequestsPendingPathsOnAttach) {
  FakeSharedInstance instance(SharedInstanceType::unix_socket);
  Bytes wanted(16, 0x44);
  auto stack = start(instance.config_text());
  stack->request_path(wanted);  // before the stack could attach
  auto handler = std::make_shared<ReentrantHandler>(*stack);
  stack->register_announce_handler(handler);

  ASSERT_TRUE(instance.accept());
  auto request = instance.read_frame([&](const Bytes& frame) {
    auto packet = unpack_packet(frame).packet;
    return packet && packet->destination_hash == path_request_destination() &&
           parse_path_request(packet->data)->destination_hash == wanted;
  });
  ASSERT_TRUE(request) << "the pending request goes out on attach";
  EXPECT_TRUE(eventually([&] { return stack->is_attached(); }));

  testing::Remote node;
  instance.send_packet(node.announce(static_cast<std::uint64_t>(ReticulumStack::now()), to_bytes("Node")));
  ASSERT_TRUE(eventually([&] { return handler->calls == 1; }));
  {
    std::lock_guard lock(handler->mutex);
    EXPECT_EQ(handler->recalled_app_data, to_bytes("Node"));
    EXPECT_TRUE(handler->had_path);
    EXPECT_NE(handler->thread, std::this_thread::get_id());
  }
  EXPECT_EQ(stack->recall(node.destination.hash())->hash(), node.identity->hash());
}

}  // namespace
}  // namespace meshlark::rns
