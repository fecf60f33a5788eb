/*
 * Builds the shared legal texts and links as free functions. Each URL helper returns a fresh QUrl,
 * and each widget factory creates new widgets parented to the caller's widget, so the parent owns
 * them. Every link is made by makeLink: a rich-text QLabel whose activation goes to
 * QDesktopServices, with its target also kept in a dynamic property. Nothing keeps state between
 * calls.
 */
#include "ui/legal_links.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QStringList>
#include <QVBoxLayout>

#include "portal/portal_request.h"
#include "ui/style.h"

namespace harbrix {

namespace {

// Top margin of the summary's holder widget, the space above the wrapped text.
constexpr int kSummaryTop = 8;

// A text link that hands its target to the system and changes nothing in the
// app; its accessible name is its text.
QLabel* makeLink(const QString& text, const QUrl& target, const QFont& font, QWidget* parent) {
  auto* link = new QLabel(parent);
  link->setTextFormat(Qt::RichText);
  // The target is fully encoded and then HTML-escaped, and the text is escaped too, so a quote,
  // angle bracket or ampersand in either cannot break the anchor markup. The inline colour and the
  // lack of underline give the link its plain purple look.
  link->setText(QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: none;\">%3</a>")
                    .arg(target.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                         Style::purple().name(), text.toHtmlEscaped()));
  link->setFont(font);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // With automatic opening off, QLabel emits linkActivated instead of opening the link itself, so
  // the handler below is the one path that opens the target.
  link->setOpenExternalLinks(false);
  link->setCursor(Qt::PointingHandCursor);
  link->setAccessibleName(text);
  // The target is stored as a property, so it can be read back from the widget without parsing the
  // label's rich text.
  link->setProperty("harbrixLinkTarget", target);
  // The href arrives as the encoded string from the markup; QUrl parses it back before the system
  // opens it.
  QObject::connect(link, &QLabel::linkActivated,
                   [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
  return link;
}

}  // namespace

QUrl termsOfUseUrl() {
  // The origin's path is replaced, so the terms follow whatever origin PortalRequest reports.
  QUrl url = PortalRequest::origin();
  url.setPath(QStringLiteral("/legal/terms"));
  return url;
}

QUrl privacyPolicyUrl() {
  return QUrl(QStringLiteral("https://harbrix.app/privacy/"));
}

QUrl supportMailUrl() {
  return QUrl(QStringLiteral("mailto:support@harbrix.app"));
}

// Joined into one paragraph with single spaces, so the label's word wrap alone decides where lines
// break.
QString privacySummaryText() {
  return QStringList{
      QStringLiteral("Harbrix uses your service account, optional account name and an "
                     "app-generated device identifier to manage access."),
      QStringLiteral("Account keys stay in protected storage on your Mac."),
      QStringLiteral("When connected, your traffic passes through the VPN server."),
      QStringLiteral("The service processes your IP address, connection information and "
                     "traffic totals to operate the VPN."),
      QStringLiteral("Help Desk messages are stored with your account."),
      QStringLiteral("This information provides and protects the service; it is not used for "
                     "advertising or tracking across other apps."),
  }
      .join(QLatin1Char(' '));
}

QWidget* makePrivacySummary(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* stack = new QVBoxLayout(holder);
  stack->setContentsMargins(0, kSummaryTop, 0, 0);
  auto* text = new QLabel(privacySummaryText(), holder);
  text->setWordWrap(true);
  text->setFont(Style::font(12, FontWeight::regular));
  // Only WindowText changes, on a copy of the label's palette, so the other roles keep what the
  // label inherited.
  QPalette palette = text->palette();
  palette.setColor(QPalette::WindowText, Style::muted());
  text->setPalette(palette);
  stack->addWidget(text);
  return holder;
}

QWidget* makeLegalLinks(QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  const QFont font = Style::font(11, FontWeight::medium);
  layout->addWidget(makeLink(QStringLiteral("Terms of use"), termsOfUseUrl(), font, row));
  // The stretch pushes the two links to opposite ends of the row.
  layout->addStretch(1);
  layout->addWidget(makeLink(QStringLiteral("Privacy policy"), privacyPolicyUrl(), font, row));
  return row;
}

QLabel* makeSupportLink(QWidget* parent) {
  return makeLink(QStringLiteral("Email support"), supportMailUrl(),
                  Style::font(14, FontWeight::regular), parent);
}

}  // namespace harbrix
