#pragma once
// Helpers for tests that talk to the local test service through the real client.
// Header-only: include it from a test that links harbrix_portal and
// harbrix_portal_test_service.
//
//   PortalTestService service;
//   auto client = makeTestClient(service);                 // short limits
//   auto account = service.createAccount("6f9619ff-8b86-d011-b42d-00c04fc964ff");
//   MacSession session = testSession(account);

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <memory>

#include "portal/mac_session.h"
#include "portal/portal_client.h"
#include "portal_test_service.h"

namespace harbrix {

// Limits short enough for a fast suite and long enough for a loaded machine.
inline PortalClient::Limits shortTestLimits() {
  return {std::chrono::milliseconds(1000), std::chrono::milliseconds(2500)};
}

// A client for `service` that trusts its CA.
inline std::unique_ptr<PortalClient> makeTestClient(
    const PortalTestService& service, PortalClient::Limits limits = shortTestLimits()) {
  return std::make_unique<PortalClient>(
      QUrl(QString::fromStdString(service.origin())),
      QList<QSslCertificate>{QSslCertificate(QByteArray::fromStdString(service.caPem()))}, limits);
}

// The session the app would hold for a service account.
inline MacSession testSession(const PortalTestService::Account& account) {
  MacSession session;
  session.deviceID = QUuid::fromString(QString::fromStdString(account.deviceID));
  session.token = Secret(account.accessToken);
  session.deviceKey = Secret(account.deviceKey);
  session.recoveryCode = Secret(account.recoveryCode);
  session.user.id = account.id;
  session.user.username = account.username;
  session.user.auto_public_name = account.publicName;
  return session;
}

}  // namespace harbrix
