/*
 * Checks how a float timestamp becomes decimal text, keeping a trailing ".0" and enough digits to
 * read back the same double.
 */
#include "messaging/times.h"

#include <gtest/gtest.h>

namespace meshlark::messaging {
namespace {

TEST(MessagingTimes, TimesAsDecimalText) {
  EXPECT_EQ(time_text(1734567890.123456), "1734567890.123456");
  EXPECT_EQ(time_text(1734567890.0), "1734567890.0");
  EXPECT_EQ(std::stod(time_text(1674954463.332672)), 1674954463.332672);
}

}  // namespace
}  // namespace meshlark::messaging
