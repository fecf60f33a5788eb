/*
 * Checks the user-facing message of each ExtensionStatus state and that failure codes take part in
 * equality. idle and ready give no message, and the activating, deactivating, approval, restart
 * and location states each give fixed text. failed puts its code in decimal inside parentheses, or
 * drops that part when there is no code.
 */
#include "portal/extension_status.h"

#include <gtest/gtest.h>

namespace harbrix {
namespace {

TEST(ExtensionStatusTest, Messages) {
  struct Case {
    ExtensionStatus status;
    std::optional<std::string> message;
  };
  // The last code is written as -9223372036854775807 - 1 because 9223372036854775808 does not fit
  // a signed 64-bit literal; the expected message shows the most negative value printed in full.
  const Case cases[] = {
      {ExtensionStatus::idle(), std::nullopt},
      {ExtensionStatus::ready(), std::nullopt},
      {ExtensionStatus::activating(),
       "Preparing the Harbrix VPN extension. Waiting for macOS\xE2\x80\xA6"},
      {ExtensionStatus::deactivating(),
       "Removing the Harbrix VPN extension. Waiting for macOS\xE2\x80\xA6"},
      {ExtensionStatus::awaitingApproval(),
       "macOS requires approval for the Harbrix VPN extension. Open System Settings \xE2\x86\x92 "
       "General \xE2\x86\x92 Login Items & Extensions \xE2\x86\x92 Network Extensions, approve "
       "Harbrix. Your connection will continue automatically."},
      {ExtensionStatus::rebootRequired(),
       "Restart your Mac to finish updating the Harbrix VPN extension, then open Harbrix again."},
      {ExtensionStatus::invalidLocation(),
       "Move Harbrix App to Applications and open it from there, then try again."},
      {ExtensionStatus::failed(4),
       "macOS could not activate or remove the Harbrix VPN extension (system extension error 4). "
       "Please contact Help Desk."},
      {ExtensionStatus::failed(-12),
       "macOS could not activate or remove the Harbrix VPN extension (system extension error -12). "
       "Please contact Help Desk."},
      {ExtensionStatus::failed(-9223372036854775807 - 1),
       "macOS could not activate or remove the Harbrix VPN extension (system extension error "
       "-9223372036854775808). Please contact Help Desk."},
      {ExtensionStatus::failed(std::nullopt),
       "macOS could not activate or remove the Harbrix VPN extension. Please contact Help Desk."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.message(), c.message);
  }
}

// Two failed states are equal only when their codes are equal, and two absent codes count as
// equal.
TEST(ExtensionStatusTest, FailedCodesTakePartInEquality) {
  EXPECT_EQ(ExtensionStatus::failed(4), ExtensionStatus::failed(4));
  EXPECT_NE(ExtensionStatus::failed(4), ExtensionStatus::failed(5));
  EXPECT_NE(ExtensionStatus::failed(4), ExtensionStatus::failed(std::nullopt));
  EXPECT_EQ(ExtensionStatus::failed(std::nullopt), ExtensionStatus::failed(std::nullopt));
  EXPECT_NE(ExtensionStatus::idle(), ExtensionStatus::ready());
}

}  // namespace
}  // namespace harbrix
