#pragma once
// Activates and removes the packet-tunnel system extension through the
// system-extension requests, follows each request's outcome and publishes it
// as an ExtensionStatus. Also answers whether an installed copy of the
// extension may be replaced. Main thread only: requests are submitted there
// and their callbacks arrive there.
//
// States (ExtensionStatus), and the one place that moves between them is
// setState():
//   idle             nothing requested; the start of every launch, and after a
//                    completed removal
//   activating       activation submitted          (activate)
//   deactivating     removal submitted             (deactivate)
//   awaitingApproval the user has to approve       (approval callback)
//   ready            activation completed          (finish, completed)
//   rebootRequired   completes after a restart     (finish, other result);
//                    final: activate() and deactivate() do nothing in it
//   failed(code)     the request failed            (fail callback)
//   invalidLocation  activate() refused: wrong bundle identifier, or the app
//                    bundle does not lie directly in "/Applications"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/extension_preparing.h"
#include "platform/sysext/os_system_extension.h"

namespace harbrix {

class ExtensionInstaller : public ExtensionPreparing,
                           public platform::OSSystemExtensionRequestDelegate {
  Q_OBJECT

 public:
  using Submit = std::function<void(std::shared_ptr<platform::OSSystemExtensionRequest>)>;

  // What the installer reads of the running app.
  struct AppBundle {
    std::optional<std::string> identifier;  // CFBundleIdentifier
    std::filesystem::path location;         // the ".app" folder
  };

  static constexpr const char* kInstallFolder = "/Applications";

  // The running app's bundle and the process's system-extension manager.
  explicit ExtensionInstaller(QObject* parent = nullptr);
  // `submit` hands a request to the system (OSSystemExtensionManager::submitRequest
  // in the app); the callbacks come back through this object as the delegate.
  ExtensionInstaller(AppBundle bundle, Submit submit,
                     std::chrono::milliseconds readyDeadline = kReadyDeadline,
                     QObject* parent = nullptr);
  ~ExtensionInstaller() override;

  ExtensionStatus state() const override { return state_; }
  // The request in flight (or none); at most one at a time.
  const std::shared_ptr<platform::OSSystemExtensionRequest>& request() const { return request_; }
  // Whether the request in flight, or the last one, is a removal.
  bool removing() const { return removing_; }

  void activate() override;
  void deactivate() override;

  // Request delegate. The three status callbacks act only for the request in
  // flight (by identity); the replacement question is answered for any.
  platform::OSSystemExtensionReplacementAction actionForReplacingExtension(
      const platform::OSSystemExtensionRequest& request,
      const platform::OSSystemExtensionProperties& existing,
      const platform::OSSystemExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const platform::OSSystemExtensionRequest& request) override;
  void requestDidFinish(const platform::OSSystemExtensionRequest& request,
                        platform::OSSystemExtensionRequestResult result) override;
  void requestDidFail(const platform::OSSystemExtensionRequest& request,
                      const platform::PlatformError& error) override;

 private:
  bool isCurrent(const platform::OSSystemExtensionRequest& request) const;
  void submit(std::shared_ptr<platform::OSSystemExtensionRequest> request, bool removal);
  void setState(ExtensionStatus state);

  AppBundle bundle_;
  Submit submit_;
  ExtensionStatus state_ = ExtensionStatus::idle();
  std::shared_ptr<platform::OSSystemExtensionRequest> request_;
  bool removing_ = false;
};

// The replacement rule: both copies are the extension and the new bundle
// version, read by parseBundleVersion, is equal or higher.
platform::OSSystemExtensionReplacementAction replacementAction(
    const platform::OSSystemExtensionProperties& existing,
    const platform::OSSystemExtensionProperties& replacement);

}  // namespace harbrix
