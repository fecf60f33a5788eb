/*
 * Checks that each ConnectionFailure kind reports the text shown to the user as its error
 * description.
 */
#include "app/connection_failure.h"

#include <gtest/gtest.h>

namespace harbrix {
namespace {

TEST(ConnectionFailureTest, DescriptionsAreTheUserTexts) {
  // An activation failure passes its message through unchanged, an empty message included.
  EXPECT_EQ(ConnectionFailure::activation("").errorDescription(), "");
  EXPECT_EQ(
      ConnectionFailure::activation("VPN setup timed out. Please try again.").errorDescription(),
      "VPN setup timed out. Please try again.");
  // The fixed kinds carry fixed texts, so rewording them means changing these expected strings as
  // well.
  EXPECT_EQ(ConnectionFailure::protocolUnavailable().errorDescription(),
            "This server does not support the selected protocol. Choose Automatic or another "
            "server.");
  EXPECT_EQ(ConnectionFailure::disconnectTimeout().errorDescription(),
            "The VPN is still disconnecting. Please try again when it is offline.");
}

}  // namespace
}  // namespace harbrix
