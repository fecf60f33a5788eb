#include "ui/web_addresses.h"

#include <QString>

namespace harbrix::web_addresses {

QUrl termsOfUse() {
  return QUrl(QString::fromLatin1(kService) + QStringLiteral("/legal/terms"));
}

QUrl privacyPolicy() {
  return QUrl(QString::fromLatin1(kProductSite) + QStringLiteral("/privacy/"));
}

QUrl supportMail() {
  return QUrl(QStringLiteral("mailto:") + QString::fromLatin1(kSupportMail));
}

}  // namespace harbrix::web_addresses
