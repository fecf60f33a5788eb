/*
 * Builds the portal client from the process environment. With neither variable set it returns the
 * default client; otherwise it checks the origin override and the optional CA file and returns
 * either a client aimed at the bare origin or a refusal message. Each check returns early with its
 * own message, so the first condition that fails decides the text.
 */
#include "ui/portal_origin.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QUrl>

namespace harbrix {

namespace {

constexpr char kOriginVariable[] = "HARBRIX_PORTAL_ORIGIN";
constexpr char kCaFileVariable[] = "HARBRIX_PORTAL_CA_FILE";
// A bundle of a few CA certificates is far below this.
constexpr qint64 kCaFileLimit = 1024 * 1024;

bool loopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

std::variant<std::unique_ptr<PortalClient>, QString> makeAppPortalClient(
    const QProcessEnvironment& environment) {
  const bool hasOrigin = environment.contains(QString::fromLatin1(kOriginVariable));
  const bool hasCaFile = environment.contains(QString::fromLatin1(kCaFileVariable));
  if (!hasOrigin && !hasCaFile) return std::make_unique<PortalClient>();
  // A CA file without an origin override is refused, so it can never add trust for the compiled-in
  // origin.
  if (!hasOrigin) {
    return QStringLiteral("%1 is accepted only together with %2")
        .arg(QString::fromLatin1(kCaFileVariable), QString::fromLatin1(kOriginVariable));
  }

  const QString text = environment.value(QString::fromLatin1(kOriginVariable));
  // Strict mode makes malformed input an invalid URL instead of having it tolerated and repaired.
  const QUrl origin(text, QUrl::StrictMode);
  const bool bareOrigin = origin.isValid() && origin.scheme() == QStringLiteral("https") &&
                          !origin.host().isEmpty() && origin.userInfo().isEmpty() &&
                          (origin.path().isEmpty() || origin.path() == QStringLiteral("/")) &&
                          !origin.hasQuery() && !origin.hasFragment();
  if (!bareOrigin || !loopbackHost(origin.host())) {
    return QStringLiteral("%1 must be an https origin on this machine (https://127.0.0.1:port)")
        .arg(QString::fromLatin1(kOriginVariable));
  }
  QUrl base = origin;
  base.setPath(QString());

  QList<QSslCertificate> certificates;
  if (hasCaFile) {
    QFile file(environment.value(QString::fromLatin1(kCaFileVariable)));
    // A file that cannot be opened, or is larger than the limit, gets the same refusal before
    // anything is read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kCaFileLimit) {
      return QStringLiteral("%1 names no readable certificate file")
          .arg(QString::fromLatin1(kCaFileVariable));
    }
    // Every PEM block in the file is parsed; content with no PEM block yields an empty list, which
    // is refused below.
    certificates = QSslCertificate::fromData(file.read(kCaFileLimit), QSsl::Pem);
    if (certificates.isEmpty()) {
      return QStringLiteral("%1 holds no PEM certificate")
          .arg(QString::fromLatin1(kCaFileVariable));
    }
  }
  return std::make_unique<PortalClient>(base, certificates, PortalClient::Limits{});
}

}  // namespace harbrix
