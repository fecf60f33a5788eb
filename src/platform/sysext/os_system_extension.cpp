#include "platform/sysext/os_system_extension.h"

#include <QTimer>

#include "platform/bundle/bundle.h"
#include "platform/netext/ne_service_connection.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

using nlohmann::json;

namespace {

OSSystemExtensionProperties propertiesFromJson(const json& value) {
  OSSystemExtensionProperties p;
  p.bundleIdentifier = QString::fromStdString(wire::getString(value, "bundleIdentifier").value_or(""));
  p.bundleVersion = QString::fromStdString(wire::getString(value, "bundleVersion").value_or(""));
  p.bundleShortVersion = QString::fromStdString(wire::getString(value, "bundleShortVersion").value_or(""));
  return p;
}

// One submitted request until its final callback.
struct Submission {
  std::shared_ptr<OSSystemExtensionRequest> request;
  std::uint64_t serviceId = 0;
  std::uint64_t eventToken = 0;
};

}  // namespace

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequest(QString identifier) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::activation, std::move(identifier));
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequest(QString identifier) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::deactivation, std::move(identifier));
}

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager() {
  static OSSystemExtensionManager manager(NEServiceConnection::shared(), Bundle::main().bundlePath());
  return manager;
}

OSSystemExtensionManager::OSSystemExtensionManager(std::shared_ptr<NEServiceConnection> service,
                                                   std::filesystem::path appBundle)
    : service_(std::move(service)), appBundle_(std::move(appBundle)) {}

void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
  auto submission = std::make_shared<Submission>();
  submission->request = request;
  auto service = service_;

  // The replacement question and the approval notice arrive as events tagged
  // with the service's id of this request.
  submission->eventToken = service->addEventHandler([submission, service](const json& event) {
    if (submission->serviceId == 0 || wire::getUnsigned(event, "request") != submission->serviceId) return;
    const auto name = wire::getString(event, "event").value_or("");
    auto* delegate = submission->request->delegate();
    if (name == wire::kApprovalEvent) {
      if (delegate) delegate->requestNeedsUserApproval(*submission->request);
    } else if (name == wire::kReplacementEvent) {
      auto action = OSSystemExtensionReplacementAction::cancel;
      if (delegate) {
        action = delegate->actionForReplacingExtension(*submission->request,
                                                       propertiesFromJson(event.value("existing", json::object())),
                                                       propertiesFromJson(event.value("replacement", json::object())));
      }
      service->notify({{"type", wire::kReplaceAnswer},
                       {"request", submission->serviceId},
                       {"replace", action == OSSystemExtensionReplacementAction::replace}});
    }
  });

  json message = {{"identifier", request->identifier().toStdString()}};
  if (request->kind() == OSSystemExtensionRequest::Kind::activation) {
    message["type"] = wire::kActivate;
    message["bundle"] = appBundle_.string();
  } else {
    message["type"] = wire::kDeactivate;
  }
  submission->serviceId = service->send(std::move(message), [submission, service](std::optional<PlatformError> error,
                                                                                   const json& body) {
    service->removeEventHandler(submission->eventToken);
    auto* delegate = submission->request->delegate();
    if (!delegate) return;
    if (error) {
      delegate->requestDidFail(*submission->request, *error);
      return;
    }
    const auto result = wire::getString(body, "result").value_or("completed");
    delegate->requestDidFinish(*submission->request, result == "willCompleteAfterReboot"
                                                         ? OSSystemExtensionRequestResult::willCompleteAfterReboot
                                                         : OSSystemExtensionRequestResult::completed);
  });
}

}  // namespace harbrix::platform
