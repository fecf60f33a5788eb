#include "engine/device.h"

#include <gtest/gtest.h>

#include "engine_pair.h"

namespace harbrix::engine {
namespace {

using testing::EnginePair;
using testing::ipv4Packet;

TEST(Device, HandshakeAndDataBothWays) {
  EnginePair pair;
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  ASSERT_EQ(pair.setB, 0) << pair.errorB;
  ASSERT_EQ(pair.upA, 0);
  ASSERT_EQ(pair.upB, 0);
  auto packet = ipv4Packet(1, 2, 100);
  auto got = pair.aToB(packet);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet);
  auto back = ipv4Packet(2, 1, 1000, 0x11);
  got = pair.bToA(back);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);
}

}  // namespace
}  // namespace harbrix::engine
