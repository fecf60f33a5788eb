/*
 * Submits system-extension activation and deactivation requests to the service connection and
 * routes the answers to the request's delegate. Each submission shares one Submission record
 * between an event handler, registered first, and the reply callback passed to send. The event
 * handler answers approval and replacement events whose request id matches the id that send
 * returned. The reply callback removes that handler and reports either failure or a finished
 * result. The captures of Submission in both lambdas hold the request until the reply arrives.
 */
#include "platform/sysext/os_system_extension.h"

#include <QTimer>

#include "platform/bundle/bundle.h"
#include "platform/netext/ne_service_connection.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

using nlohmann::json;

namespace {

// Copies the three wire fields into Qt strings in the order OSSystemExtensionProperties declares
// them.
OSSystemExtensionProperties properties(const wire::ExtensionProperties& p) {
  return {QString::fromStdString(p.bundleIdentifier), QString::fromStdString(p.bundleVersion),
          QString::fromStdString(p.bundleShortVersion)};
}

// One submitted request until its final callback.
struct Submission {
  std::shared_ptr<OSSystemExtensionRequest> request;
  std::uint64_t serviceId = 0;
  std::uint64_t eventToken = 0;
};

}  // namespace

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequest(
    QString identifier) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::activation, std::move(identifier));
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequest(
    QString identifier) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::deactivation, std::move(identifier));
}

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager() {
  // A function-local static, built on the first call from the shared connection and the main
  // bundle's path.
  static OSSystemExtensionManager manager(NEServiceConnection::shared(),
                                          Bundle::main().bundlePath());
  return manager;
}

OSSystemExtensionManager::OSSystemExtensionManager(std::shared_ptr<NEServiceConnection> service,
                                                   std::filesystem::path appBundle)
    : service_(std::move(service)), appBundle_(std::move(appBundle)) {}

void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
  auto submission = std::make_shared<Submission>();
  submission->request = request;
  // The lambdas capture this copy of the connection rather than the manager.
  auto service = service_;

  // The replacement question and the approval notice arrive as events tagged
  // with the service's id of this request.
  submission->eventToken = service->addEventHandler([submission, service](const json& event) {
    // The id is still 0 until send has returned, so events that arrive earlier are ignored.
    if (submission->serviceId == 0) return;
    const auto name = wire::Envelope::decode(event).event.value_or("");
    auto* delegate = submission->request->delegate();
    try {
      if (name == wire::kApprovalEvent) {
        // All submissions' handlers see every event, and this id check keeps the ones for other
        // requests out.
        if (wire::ApprovalEvent::decode(event).request != submission->serviceId) return;
        if (delegate) delegate->requestNeedsUserApproval(*submission->request);
      } else if (name == wire::kReplacementEvent) {
        const auto question = wire::ReplacementEvent::decode(event);
        if (question.request != submission->serviceId) return;
        // With no delegate the answer is cancel, which is sent as replace = false.
        auto action = OSSystemExtensionReplacementAction::cancel;
        if (delegate) {
          action = delegate->actionForReplacingExtension(*submission->request,
                                                         properties(question.existing),
                                                         properties(question.replacement));
        }
        const wire::ReplaceAnswer answer{submission->serviceId,
                                         action == OSSystemExtensionReplacementAction::replace};
        service->notify(wire::notification(wire::kReplaceAnswer, answer.encode()));
      }
    } catch (const DecodingError&) {
      // Not about a request of this submission.
    }
  });

  const auto identifier = request->identifier().toStdString();
  // Only activation carries the app bundle's path, from which the service takes the extension;
  // deactivation sends just the identifier.
  json message =
      request->kind() == OSSystemExtensionRequest::Kind::activation
          ? wire::notification(wire::kActivate,
                               wire::ActivateRequest{identifier, appBundle_.string()}.encode())
          : wire::notification(wire::kDeactivate, wire::IdentifierRequest{identifier}.encode());
  // Storing the returned id is what lets the event handler match events from here on.
  submission->serviceId = service->send(
      std::move(message),
      [submission, service](std::optional<PlatformError> error, const json& body) {
        // Removing the handler before the delegate runs means no further events reach this
        // submission.
        service->removeEventHandler(submission->eventToken);
        auto* delegate = submission->request->delegate();
        if (!delegate) return;
        if (error) {
          delegate->requestDidFail(*submission->request, *error);
          return;
        }
        // Any result text other than "willCompleteAfterReboot" is reported as completed.
        const auto result = wire::ExtensionReply::decode(body).result;
        delegate->requestDidFinish(*submission->request,
                                   result == "willCompleteAfterReboot"
                                       ? OSSystemExtensionRequestResult::willCompleteAfterReboot
                                       : OSSystemExtensionRequestResult::completed);
      });
}

}  // namespace harbrix::platform
