#pragma once
// What the root view shows, as small functions of the model's state: the
// header, the title, the unread badge, the extension status line, the main
// area, the busy spinner and the picker overlay. The view applies them on
// every change of the model or of its own state.

#include <QColor>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/mac_app_model.h"
#include "platform/netext/ne_vpn_status.h"
#include "portal/extension_status.h"

namespace harbrix::root_view {

using Page = MacAppModel::Page;

// The home header (help desk and menu) on home and regions while signed in;
// the page header (home button and title) everywhere else.
bool homeHeaderShown(bool signedIn, Page page);

// The page header's title.
QString title(Page page, bool signedIn);

// The unread badge's text: none below 1, the count up to 99, "99+" from 100.
std::optional<QString> unreadBadgeText(std::int64_t unread);
// "Help Desk, <n> unread messages".
QString helpDeskAccessibleName(std::int64_t unread);

// The extension status line: shown while signed in, on home or settings, with
// the tunnel down, for a state that has a message. Red for a failed or wrongly
// placed extension, muted for every other state.
struct StatusLine {
  QString text;
  QColor colour;
};
std::optional<StatusLine> extensionStatusLine(bool signedIn, Page page,
                                              platform::NEVPNStatus status,
                                              const ExtensionStatus& state);

// The page in the main area.
enum class MainArea { home, help, settings, recovery, welcome };
MainArea mainArea(bool signedIn, Page page);

// A background refresh and a connection attempt keep the model busy without
// the small spinner.
bool busySpinnerShown(bool busy, bool refreshingInBackground, bool connecting);

// The overlay opens for the server list and for any list the view state names.
bool pickerShown(Page page, const std::optional<QString>& picker);

}  // namespace harbrix::root_view
