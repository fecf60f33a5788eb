#include "ui/root_view_rules.h"

#include "ui/style.h"

namespace harbrix::root_view {

bool homeHeaderShown(bool signedIn, Page page) {
  return signedIn && (page == Page::home || page == Page::regions);
}

QString title(Page page, bool signedIn) {
  if (page == Page::recovery) return QStringLiteral("Restore account");
  if (!signedIn) return QStringLiteral("Harbrix");
  switch (page) {
    case Page::regions:
      return QStringLiteral("Choose a location");
    case Page::help:
      return QStringLiteral("Help Desk");
    case Page::settings:
      return QStringLiteral("Settings");
    case Page::home:
    case Page::recovery:
      break;
  }
  return QStringLiteral("Harbrix");
}

std::optional<QString> unreadBadgeText(std::int64_t unread) {
  if (unread < 1) return std::nullopt;
  if (unread >= 100) return QStringLiteral("99+");
  return QString::number(unread);
}

QString helpDeskAccessibleName(std::int64_t unread) {
  return QStringLiteral("Help Desk, %1 unread messages").arg(unread);
}

std::optional<StatusLine> extensionStatusLine(bool signedIn, Page page,
                                              platform::NEVPNStatus status,
                                              const ExtensionStatus& state) {
  if (!signedIn) return std::nullopt;
  if (page != Page::home && page != Page::settings) return std::nullopt;
  if (status != platform::NEVPNStatus::invalid && status != platform::NEVPNStatus::disconnected) {
    return std::nullopt;
  }
  const std::optional<std::string> message = state.message();
  if (!message) return std::nullopt;
  const bool alarming = state.kind() == ExtensionStatus::Kind::failed ||
                        state.kind() == ExtensionStatus::Kind::invalidLocation;
  return StatusLine{QString::fromStdString(*message),
                    alarming ? Style::systemRed() : Style::muted()};
}

MainArea mainArea(bool signedIn, Page page) {
  if (page == Page::recovery) return MainArea::recovery;
  if (!signedIn) return MainArea::welcome;
  switch (page) {
    case Page::help:
      return MainArea::help;
    case Page::settings:
      return MainArea::settings;
    case Page::home:
    case Page::regions:
    case Page::recovery:
      break;
  }
  return MainArea::home;
}

bool busySpinnerShown(bool busy, bool refreshingInBackground, bool connecting) {
  return busy && !refreshingInBackground && !connecting;
}

bool pickerShown(Page page, const std::optional<QString>& picker) {
  return page == Page::regions || picker.has_value();
}

}  // namespace harbrix::root_view
