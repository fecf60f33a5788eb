/*
 * Chooses the user-facing text for each extension state.
 */
#include "portal/extension_status.h"

namespace harbrix {

std::optional<std::string> ExtensionStatus::message() const {
  switch (kind_) {
    case Kind::idle:
    case Kind::ready:
      return std::nullopt;
    case Kind::activating:
      return "Preparing the Harbrix VPN extension. Waiting for macOS\u2026";
    case Kind::deactivating:
      return "Removing the Harbrix VPN extension. Waiting for macOS\u2026";
    case Kind::awaitingApproval:
      return "macOS requires approval for the Harbrix VPN extension. Open System Settings "
             "\u2192 General \u2192 Login Items & Extensions \u2192 Network Extensions, approve "
             "Harbrix. Your connection will continue automatically.";
    case Kind::rebootRequired:
      return "Restart your Mac to finish updating the Harbrix VPN extension, then open Harbrix "
             "again.";
    case Kind::invalidLocation:
      return "Move Harbrix App to Applications and open it from there, then try again.";
    case Kind::failed: {
      std::string text = "macOS could not activate or remove the Harbrix VPN extension";
      // The code is added only when present, for example code 4 gives "(system extension error 4)"
      // before the closing sentence.
      if (code_) text += " (system extension error " + std::to_string(*code_) + ")";
      return text + ". Please contact Help Desk.";
    }
  }
  // Reached only for a value outside the enum.
  return std::nullopt;
}

}  // namespace harbrix
