// The stack choosing its mode at start-up.
#include <gtest/gtest.h>

#include "support/loopback_port.h"

#include "own_instance_fixture.h"
#include "rns/reticulum_stack.h"
#include "shared_instance_fixture.h"

namespace meshlark::rns {
namespace {

using testing::FakeSharedInstance;
using testing::OwnInstanceStack;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(OwnInstanceStack, ModeFollowsWhetherASharedInstanceAnswersAndWhatTheConfigHolds) {
  FakeSharedInstance instance(SharedInstanceType::unix_socket);
  auto attached = start("attached", instance.config_text() +
                                        "[interfaces]\n[[Uplink]]\ntype = TCPClientInterface\n"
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

}  // namespace
}  // namespace meshlark::rns
