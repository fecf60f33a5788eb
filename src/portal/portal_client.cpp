#include "portal/portal_client.h"

#include <QPointer>

#include "portal/portal_transfer.h"
#include "tasks/one_shot.h"

namespace harbrix {
namespace {

// Owns the transfer of one call. The transfer is a child of the client, so it may be
// deleted under the call when the client goes; hence the weak pointer.
class TransferHolder {
 public:
  explicit TransferHolder(PortalTransfer* transfer) : transfer_(transfer) {}
  ~TransferHolder() { delete transfer_.data(); }  // aborts it when still running
  TransferHolder(const TransferHolder&) = delete;
  TransferHolder& operator=(const TransferHolder&) = delete;

 private:
  QPointer<PortalTransfer> transfer_;
};

}  // namespace

PortalClient::PortalClient() : PortalClient(PortalRequest::origin(), {}, Limits{}) {}

PortalClient::PortalClient(QUrl origin, QList<QSslCertificate> extraCertificates, Limits limits)
    : origin_(std::move(origin)),
      extraCertificates_(std::move(extraCertificates)),
      limits_(limits) {}

PortalClient::~PortalClient() = default;

void PortalClient::invalidate() {
  invalidated_ = true;
  for (PortalTransfer* transfer : findChildren<PortalTransfer*>(Qt::FindDirectChildrenOnly)) {
    transfer->abort();
  }
}

Task<Secret> PortalClient::fetch(std::string path, std::string method,
                                 std::optional<MacSession> session, std::optional<QUuid> deviceID,
                                 std::optional<nlohmann::json> body) {
  checkCancellation();
  const auto wipeBody = [&body] {
    if (!body || !body->is_object()) return;
    for (auto& member : body->items()) {
      if (member.value().is_string()) Secret::wipe(member.value().get_ref<std::string&>());
    }
  };
  std::optional<PortalRequest::Prepared> made;
  try {
    made = PortalRequest::make(origin_, path, method, session, deviceID, body);
  } catch (...) {
    wipeBody();
    throw;
  }
  wipeBody();
  const PortalRequest::Prepared prepared = std::move(*made);
  if (invalidated_) throw PortalFailure::transport();

  OneShot<PortalTransfer::Result> ended;
  const TransferHolder transfer(new PortalTransfer(
      prepared, extraCertificates_, limits_.idle, limits_.total, maxReplyBytes,
      [done = ended.completer()](PortalTransfer::Result result) { done(std::move(result)); },
      this));
  // A cancelled task leaves the wait at once; the holder then aborts the transfer.
  PortalTransfer::Result result = co_await ended;

  // Cancelled after the reply arrived: it is dropped unexamined.
  checkCancellation();
  if (result.end == PortalTransfer::Result::End::failed) throw PortalFailure::transport();
  // Before the status: an oversized error page is refused as such.
  if (result.end == PortalTransfer::Result::End::oversized) throw PortalFailure::invalidResponse();
  // No redirect is followed, so the reply is always the requested URL's.
  const int code = result.status;
  if (code < 100 || code > 599) throw PortalFailure::invalidResponse();
  if (code == 401) throw PortalFailure::unauthorized();
  if (code < 200 || code > 299) throw PortalFailure::unavailable(code);
  co_return std::move(result.body);
}

}  // namespace harbrix
