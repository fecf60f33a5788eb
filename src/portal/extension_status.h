#pragma once
// The packet-tunnel extension's state as the app sees it while activating or
// removing it, with the text the user is shown for that state.

#include <cstdint>
#include <optional>
#include <string>

namespace harbrix {

class ExtensionStatus {
 public:
  // In this order; the installer moves between them, the root view shows the message.
  enum class Kind {
    failed,            // the system refused or failed the last request
    idle,              // nothing requested; also after a successful removal
    activating,        // an activation request is pending
    deactivating,      // a removal request is pending
    awaitingApproval,  // the user has to approve the extension
    ready,             // the extension is active
    rebootRequired,    // takes effect only after a restart
    invalidLocation,   // the app is not where extensions are accepted from
  };

  // Carries the system-extension error code when the error came from that framework.
  static ExtensionStatus failed(std::optional<std::int64_t> code) { return {Kind::failed, code}; }
  static ExtensionStatus idle() { return {Kind::idle}; }
  static ExtensionStatus activating() { return {Kind::activating}; }
  static ExtensionStatus deactivating() { return {Kind::deactivating}; }
  static ExtensionStatus awaitingApproval() { return {Kind::awaitingApproval}; }
  static ExtensionStatus ready() { return {Kind::ready}; }
  static ExtensionStatus rebootRequired() { return {Kind::rebootRequired}; }
  static ExtensionStatus invalidLocation() { return {Kind::invalidLocation}; }

  ExtensionStatus() = default;

  Kind kind() const { return kind_; }
  // Present only for `failed`, and there only when the system gave one.
  std::optional<std::int64_t> code() const { return code_; }

  // The user text of the state; none for idle and ready.
  std::optional<std::string> message() const;

  bool operator==(const ExtensionStatus&) const = default;

 private:
  ExtensionStatus(Kind kind, std::optional<std::int64_t> code = std::nullopt)
      : kind_(kind), code_(code) {}

  Kind kind_ = Kind::idle;
  std::optional<std::int64_t> code_;
};

}  // namespace harbrix
