#include "rns/destination.h"

#include <gtest/gtest.h>

#include "rns/hash.h"
#include "rns/path_request.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::hex;

TEST(Destination, NameAndDestinationHashes) {
  IdentityRef id0 = Identity::from_private_key(hex(testing::FIXED_IDENTITIES[0].private_key));
  struct Case {
    const char* app;
    std::vector<std::string> aspects;
    DestinationType type;
    bool with_identity;
    const char* name_hash;
    const char* hash;
  } cases[] = {
      {"rnstransport",
       {"path", "request"},
       DestinationType::plain,
       false,
       "7926bbe7dd7f9aba88b0",
       "6b9f66014d9853faab220fba47d02761"},
      {"rnstransport",
       {"tunnel", "synthesize"},
       DestinationType::plain,
       false,
       "324e54e934712b5731af",
       "91bf0910267b59b0e864e0d4c91602ca"},
      {"lxmf", {"delivery"}, DestinationType::single, true, "6ec60bc318e2c0f0d908", "37db3d4a55697ce40368bf880c560702"},
      {"nomadnetwork",
       {"node"},
       DestinationType::single,
       true,
       "213e6311bcec54ab4fde",
       "a97134ec5836efc5bbea2f8c3e4bb74b"},
      {"example_utilities",
       {"announcesample", "fruits"},
       DestinationType::single,
       true,
       "6f233dfd9aa4cbd4a1e2",
       "915c17fd7de722572f9e213815739bef"},
  };
  for (const Case& c : cases) {
    Destination d(c.with_identity ? id0 : nullptr, Direction::out, c.type, c.app, c.aspects);
    EXPECT_EQ(to_hex(d.name_hash()), c.name_hash) << d.name();
    EXPECT_EQ(to_hex(d.hash()), c.hash) << d.name();
  }
  EXPECT_EQ(to_hex(path_request_destination()), "6b9f66014d9853faab220fba47d02761");
}

TEST(Destination, RejectsBadNamesAndTypeMismatches) {
  IdentityRef id = Identity::create();
  EXPECT_THROW(Destination(id, Direction::out, DestinationType::single, "lxmf.x", {"delivery"}), std::invalid_argument);
  EXPECT_THROW(Destination(id, Direction::out, DestinationType::single, "lxmf", {""}), std::invalid_argument);
  EXPECT_THROW(Destination(id, Direction::out, DestinationType::single, "", {"a"}), std::invalid_argument);
  EXPECT_THROW(Destination(nullptr, Direction::out, DestinationType::single, "lxmf", {"delivery"}),
               std::invalid_argument);
  EXPECT_THROW(Destination(id, Direction::out, DestinationType::plain, "lxmf", {"delivery"}), std::invalid_argument);
}

TEST(Destination, SplitName) {
  std::string app;
  std::vector<std::string> aspects;
  ASSERT_TRUE(split_name("nomadnetwork.node", app, aspects));
  EXPECT_EQ(app, "nomadnetwork");
  EXPECT_EQ(aspects, std::vector<std::string>{"node"});
  ASSERT_TRUE(split_name("app", app, aspects));
  EXPECT_TRUE(aspects.empty());
  EXPECT_FALSE(split_name("a..b", app, aspects));
  EXPECT_FALSE(split_name("", app, aspects));
  EXPECT_FALSE(split_name("a.", app, aspects));
}

}  // namespace
}  // namespace meshlark::rns
