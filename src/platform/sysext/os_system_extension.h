#pragma once
// App side of system extensions: activation and deactivation requests for an
// extension identifier, answered by netextd's registry. The extension is taken
// from the running app's bundle
// (Contents/Library/SystemExtensions/<identifier>.systemextension/).
//
// Every delegate callback runs on the Qt main loop of the thread that submitted
// the request, never inside submitRequest. A request ends with exactly one of
// didFinish or didFail; needsUserApproval and the replacement question may
// come before that.

#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/netext/platform_error.h"

namespace harbrix::platform {

class NEServiceConnection;
class OSSystemExtensionRequest;

enum class OSSystemExtensionRequestResult : std::int32_t {
  completed = 0,
  willCompleteAfterReboot = 1,
};

enum class OSSystemExtensionReplacementAction : std::int32_t {
  cancel = 0,
  replace = 1,
};

// What the replacement question tells about a copy of the extension.
// `bundleVersion` is the CFBundleVersion text (empty when it is not a text).
struct OSSystemExtensionProperties {
  QString bundleIdentifier;
  QString bundleVersion;
  QString bundleShortVersion;
};

class OSSystemExtensionRequestDelegate {
 public:
  virtual ~OSSystemExtensionRequestDelegate() = default;
  virtual OSSystemExtensionReplacementAction actionForReplacingExtension(
      const OSSystemExtensionRequest& request, const OSSystemExtensionProperties& existing,
      const OSSystemExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const OSSystemExtensionRequest& request) = 0;
  virtual void requestDidFinish(const OSSystemExtensionRequest& request,
                                OSSystemExtensionRequestResult result) = 0;
  // `error.domain` is kOSSystemExtensionErrorDomain for the service's refusals,
  // another domain when the service could not be reached.
  virtual void requestDidFail(const OSSystemExtensionRequest& request,
                              const PlatformError& error) = 0;
};

class OSSystemExtensionRequest {
 public:
  enum class Kind { activation, deactivation };

  static std::shared_ptr<OSSystemExtensionRequest> activationRequest(QString identifier);
  static std::shared_ptr<OSSystemExtensionRequest> deactivationRequest(QString identifier);

  const QString& identifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  // Not owned; must outlive the request or be cleared with nullptr.
  void setDelegate(OSSystemExtensionRequestDelegate* delegate) { delegate_ = delegate; }
  OSSystemExtensionRequestDelegate* delegate() const { return delegate_; }

  OSSystemExtensionRequest(Kind kind, QString identifier)
      : kind_(kind), identifier_(std::move(identifier)) {}

 private:
  Kind kind_;
  QString identifier_;
  OSSystemExtensionRequestDelegate* delegate_ = nullptr;
};

class OSSystemExtensionManager {
 public:
  // The process's manager: the shared service connection and the running app's bundle.
  static OSSystemExtensionManager& sharedManager();
  // A manager on a given connection, taking extensions from `appBundle`.
  OSSystemExtensionManager(std::shared_ptr<NEServiceConnection> service,
                           std::filesystem::path appBundle);

  // Submits the request; the manager keeps it until its last callback ran.
  void submitRequest(std::shared_ptr<OSSystemExtensionRequest> request);

 private:
  std::shared_ptr<NEServiceConnection> service_;
  std::filesystem::path appBundle_;
};

}  // namespace harbrix::platform
