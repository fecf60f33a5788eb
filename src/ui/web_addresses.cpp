/*
 * Builds the app's link addresses. The terms take the origin that PortalRequest reports and set
 * its path to "/legal/terms". The others join the header's constants into strings.
 */
#include "ui/web_addresses.h"

#include <QString>

#include "portal/portal_request.h"

namespace harbrix::web_addresses {

QUrl termsOfUse() {
  QUrl url = PortalRequest::origin();
  url.setPath(QStringLiteral("/legal/terms"));
  return url;
}

QUrl privacyPolicy() {
  return QUrl(QString::fromLatin1(kProductSite) + QStringLiteral("/privacy/"));
}

QUrl supportMail() {
  return QUrl(QStringLiteral("mailto:") + QString::fromLatin1(kSupportMail));
}

}  // namespace harbrix::web_addresses
