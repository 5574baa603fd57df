#include "rns/interfaces/local_client_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "shared_instance_fixture.h"

namespace meshlark::rns {
namespace {

using testing::eventually;
using testing::FakeSharedInstance;

class LocalInterfaceTest : public ::testing::TestWithParam<SharedInstanceType> {
 protected:
  LocalClientInterface::Callbacks callbacks() {
    LocalClientInterface::Callbacks c;
    c.on_packet = [this](ByteView raw) {
      std::lock_guard lock(mutex);
      received.emplace_back(raw.begin(), raw.end());
    };
    c.on_up = [this] { ++ups; };
    c.on_down = [this] { ++downs; };
    c.on_tick = [this] { ++ticks; };
    return c;
  }
  std::size_t received_count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
  Logger log{[](LogLevel, const std::string&) {}, LogLevel::debug};
  LocalClientInterface::Options options{0.05, 0.2, 0.02};
  std::mutex mutex;
  std::vector<Bytes> received;
  std::atomic<int> ups{0}, downs{0}, ticks{0};
};

TEST_P(LocalInterfaceTest, ExchangesFramesAndReconnectsAfterTheInstanceDropsIt) {
  FakeSharedInstance instance(GetParam());
  ReticulumConfig config = parse_config(instance.config_text());
  LocalClientInterface iface(endpoint_for(config), options, callbacks(), log);
  iface.start();
  ASSERT_TRUE(instance.accept());
  ASSERT_TRUE(eventually([&] { return ups == 1 && iface.connected(); }));

  Bytes packet(40, 0x7E);  // all flag bytes: exercises escaping both ways
  packet[0] = 0x00;
  instance.send_packet(packet);
  ASSERT_TRUE(eventually([&] { return received_count() == 1; }));
  EXPECT_EQ(received[0], packet);

  ASSERT_TRUE(iface.send(packet));
  auto frame = instance.read_frame([](const Bytes&) { return true; });
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, packet);

  instance.drop_client();
  ASSERT_TRUE(eventually([&] { return downs == 1; }));
  ASSERT_TRUE(instance.accept());
  ASSERT_TRUE(eventually([&] { return ups == 2; }));
  instance.send_packet(packet);
  ASSERT_TRUE(eventually([&] { return received_count() == 2; }));
  EXPECT_GT(ticks.load(), 0);
  iface.stop();
  EXPECT_FALSE(iface.connected());
}

INSTANTIATE_TEST_SUITE_P(BothSocketKinds, LocalInterfaceTest,
                         ::testing::Values(SharedInstanceType::unix_socket, SharedInstanceType::tcp));

TEST(LocalInterface, KeepsTryingWhileNoInstanceListensAndTicksMeanwhile) {
  Logger log{[](LogLevel, const std::string&) {}, LogLevel::debug};
  std::atomic<int> ups{0}, ticks{0};
  LocalClientInterface::Callbacks callbacks;
  callbacks.on_up = [&] { ++ups; };
  callbacks.on_tick = [&] { ++ticks; };
  LocalEndpoint nowhere;
  nowhere.instance_name = "meshlark-unit-nobody-listens";
  LocalClientInterface iface(nowhere, {0.01, 0.05, 0.01}, callbacks, log);
  iface.start();
  EXPECT_TRUE(eventually([&] { return ticks > 5; }));
  EXPECT_EQ(ups.load(), 0);
  EXPECT_FALSE(iface.send(Bytes(20, 1)));
  iface.stop();
}

TEST(LocalInterface, EndpointFollowsTheConfig) {
  ReticulumConfig config = parse_config("[reticulum]\ninstance_name = abc\nshared_instance_port = 5555\n");
  EXPECT_EQ(endpoint_for(config).describe(), "unix:@rns/abc");
  config.shared_instance_type = SharedInstanceType::tcp;
  EXPECT_EQ(endpoint_for(config).describe(), "127.0.0.1:5555");
}

}  // namespace
}  // namespace meshlark::rns
