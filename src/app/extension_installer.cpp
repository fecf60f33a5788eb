/*
 * Drives activation and removal of the system extension and turns the request callbacks into
 * ExtensionStatus values. activate() and deactivate() check their guards and go through submit(),
 * which records whether the request is a removal, makes this object its delegate, keeps it as the
 * one request in flight and hands it to the injected Submit function. Each status callback acts
 * only if its request is that same object; finishing or failing clears it, and every state change
 * goes through setState(), which emits changes(). replacementAction() answers the system's
 * question of whether an installed copy may be swapped.
 */
#include "app/extension_installer.h"

#include "platform/bundle/bundle.h"
#include "shared/bundle_version.h"
#include "shared/mac_policy.h"

namespace harbrix {

using platform::OSSystemExtensionReplacementAction;
using platform::OSSystemExtensionRequest;
using platform::OSSystemExtensionRequestResult;

namespace {

ExtensionInstaller::AppBundle runningBundle() {
  const auto& bundle = platform::Bundle::main();
  return {bundle.bundleIdentifier(), bundle.bundlePath()};
}

// Built from the bytes with an explicit length, so the text need not end in a NUL.
QString extensionIdentifier() {
  return QString::fromUtf8(MacPolicy::providerID.data(),
                           static_cast<qsizetype>(MacPolicy::providerID.size()));
}

}  // namespace

// Wires submission to the process's shared system-extension manager and uses the default ready
// deadline.
ExtensionInstaller::ExtensionInstaller(QObject* parent)
    : ExtensionInstaller(
          runningBundle(),
          [](std::shared_ptr<OSSystemExtensionRequest> request) {
            platform::OSSystemExtensionManager::sharedManager().submitRequest(std::move(request));
          },
          kReadyDeadline, parent) {}

ExtensionInstaller::ExtensionInstaller(AppBundle bundle, Submit submit,
                                       std::chrono::milliseconds readyDeadline, QObject* parent)
    : ExtensionPreparing(readyDeadline, parent),
      bundle_(std::move(bundle)),
      submit_(std::move(submit)) {}

ExtensionInstaller::~ExtensionInstaller() {
  // The system keeps the request until its last callback; it must not reach
  // an installer that is gone.
  if (request_) request_->setDelegate(nullptr);
}

void ExtensionInstaller::activate() {
  // A second request while one is in flight is dropped, and nothing leaves rebootRequired.
  if (request_ || state_ == ExtensionStatus::rebootRequired()) return;
  if (bundle_.identifier != MacPolicy::appID) {
    setState(ExtensionStatus::invalidLocation());
    return;
  }
  // Exactly the folder itself: not a subfolder of it, nor a path that only
  // resolves there.
  auto location = bundle_.location;
  // For example, "/Applications/Harbrix.app/" has no file name, so it becomes
  // "/Applications/Harbrix.app", whose parent is "/Applications".
  if (!location.has_filename()) location = location.parent_path();  // a trailing "/"
  // This compares text only, so "/Applications/Tools/Harbrix.app" or any other spelling of the
  // folder is refused.
  if (location.parent_path().string() != kInstallFolder) {
    setState(ExtensionStatus::invalidLocation());
    return;
  }
  submit(OSSystemExtensionRequest::activationRequest(extensionIdentifier()), false);
}

void ExtensionInstaller::deactivate() {
  if (request_ || state_ == ExtensionStatus::rebootRequired()) return;
  submit(OSSystemExtensionRequest::deactivationRequest(extensionIdentifier()), true);
}

void ExtensionInstaller::submit(std::shared_ptr<OSSystemExtensionRequest> request, bool removal) {
  // The delegate and request_ are set before the request goes to the system, so a callback that
  // comes during submit_ already passes isCurrent().
  removing_ = removal;
  setState(removal ? ExtensionStatus::deactivating() : ExtensionStatus::activating());
  request->setDelegate(this);
  request_ = request;
  submit_(std::move(request));
}

bool ExtensionInstaller::isCurrent(const OSSystemExtensionRequest& request) const {
  // Compares addresses, so a callback from any other request object is ignored.
  return request_ && request_.get() == &request;
}

void ExtensionInstaller::requestNeedsUserApproval(const OSSystemExtensionRequest& request) {
  if (!isCurrent(request)) return;
  setState(ExtensionStatus::awaitingApproval());
}

void ExtensionInstaller::requestDidFinish(const OSSystemExtensionRequest& request,
                                          OSSystemExtensionRequestResult result) {
  if (!isCurrent(request)) return;
  // Cleared before the state is published, so a handler of changes() sees no request in flight and
  // may submit a new one.
  request_.reset();
  if (result == OSSystemExtensionRequestResult::completed) {
    setState(removing_ ? ExtensionStatus::idle() : ExtensionStatus::ready());
  } else {
    setState(ExtensionStatus::rebootRequired());
  }
}

void ExtensionInstaller::requestDidFail(const OSSystemExtensionRequest& request,
                                        const platform::PlatformError& error) {
  if (!isCurrent(request)) return;
  request_.reset();
  // A code is kept only from the system-extension error domain; an error from any other domain
  // gives failed with no code.
  if (error.domain == platform::kOSSystemExtensionErrorDomain) {
    setState(ExtensionStatus::failed(error.code));
  } else {
    setState(ExtensionStatus::failed(std::nullopt));
  }
}

OSSystemExtensionReplacementAction ExtensionInstaller::actionForReplacingExtension(
    const OSSystemExtensionRequest&, const platform::OSSystemExtensionProperties& existing,
    const platform::OSSystemExtensionProperties& replacement) {
  return replacementAction(existing, replacement);
}

void ExtensionInstaller::setState(ExtensionStatus state) {
  state_ = std::move(state);
  emit changes();
}

OSSystemExtensionReplacementAction replacementAction(
    const platform::OSSystemExtensionProperties& existing,
    const platform::OSSystemExtensionProperties& replacement) {
  const auto extension = extensionIdentifier();
  if (existing.bundleIdentifier != extension || replacement.bundleIdentifier != extension) {
    return OSSystemExtensionReplacementAction::cancel;
  }
  const auto installed = parseBundleVersion(existing.bundleVersion.toStdString());
  // A copy whose version parseBundleVersion cannot read is never replaced, on either side.
  if (!installed) return OSSystemExtensionReplacementAction::cancel;
  const auto offered = parseBundleVersion(replacement.bundleVersion.toStdString());
  if (!offered) return OSSystemExtensionReplacementAction::cancel;
  return *offered >= *installed ? OSSystemExtensionReplacementAction::replace
                                : OSSystemExtensionReplacementAction::cancel;
}

}  // namespace harbrix
