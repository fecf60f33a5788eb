/*
 * Works out what the picker sheet lists from the model and the root view's state, with no widgets
 * involved: pickerList chooses the list, pickerTitle and pickerHeight give its title and the
 * height its rows want, and pickerChoices builds one PickerChoice per row from the title and
 * subtitle helpers. The functions keep no state and depend only on their arguments. pickerHeight
 * and the sheet's rows count a row as two lines exactly when it has a subtitle, so both must go by
 * the same subtitle helpers.
 */
#include "ui/picker_lists.h"

#include <algorithm>

#include "app/mac_app_model.h"
#include "ui/root_view_state.h"

namespace harbrix {

namespace {

using DNS = ConnectionSettings::DNS;
using Transport = ConnectionSettings::Transport;

constexpr int kListPadding = 8;
// These must equal the sheet's row heights in picker_overlay.cpp, whose rows are fixed at 48
// without a subtitle and 64 with one.
constexpr int kOneLineRow = 48;
constexpr int kTwoLineRow = 64;
constexpr int kShortestServerList = 64;
constexpr int kTallestServerList = 380;

}  // namespace

// The regions page is checked first, so it wins over any picker text; no picker at all compares
// unequal to "protocol" and falls through to the resolvers.
PickerList pickerList(const MacAppModel& model, const RootViewState& state) {
  if (model.page() == MacAppModel::Page::regions) return PickerList::servers;
  if (state.picker() == QStringLiteral("protocol")) return PickerList::protocols;
  return PickerList::resolvers;
}

QString pickerTitle(PickerList list) {
  switch (list) {
    case PickerList::servers:
      return QStringLiteral("Choose your server");
    case PickerList::protocols:
      return QStringLiteral("Protocol");
    case PickerList::resolvers:
      // The last case breaks to the return below the switch, so every path, an out-of-range value
      // included, returns a title.
      break;
  }
  return QStringLiteral("DNS server");
}

int pickerHeight(PickerList list, const std::vector<MacRegion>& servers) {
  switch (list) {
    case PickerList::servers: {
      int height = kListPadding;
      for (const MacRegion& server : servers) {
        // Example: three servers, two with subtitles, give 8 + 64 + 64 + 48 = 184; an empty list
        // gives 8, clamped up to 64; six two-line rows reach 392 and stop, clamped down to 380.
        height += serverSubtitle(server) ? kTwoLineRow : kOneLineRow;
        // Past the tallest the sum no longer matters, and a huge list cannot
        // overflow it.
        if (height >= kTallestServerList) break;
      }
      return std::clamp(height, kShortestServerList, kTallestServerList);
    }
    case PickerList::protocols:
      // Three rows without subtitles: 8 + 3 × 48 = 152.
      return kListPadding + 3 * kOneLineRow;
    case PickerList::resolvers:
      break;
  }
  // Four two-line rows and two one-line rows, as resolverSubtitle gives a subtitle to cloudflare,
  // google, quad9 and adguard but not to server or system: 8 + 256 + 96 = 360.
  return kListPadding + 4 * kTwoLineRow + 2 * kOneLineRow;
}

std::optional<QString> serverSubtitle(const MacRegion& server) {
  // A location that is present but empty falls back to the name.
  const std::string& label =
      server.location && !server.location->empty() ? *server.location : server.name;
  if (label == server.country()) return std::nullopt;
  return QString::fromStdString(label);
}

QString transportTitle(Transport transport) {
  switch (transport) {
    case Transport::auto_:
      return QStringLiteral("Automatic");
    case Transport::wg:
      return QStringLiteral("WireGuard");
    case Transport::awg:
      break;
  }
  return QStringLiteral("AmneziaWG");
}

QString resolverTitle(DNS dns) {
  switch (dns) {
    case DNS::cloudflare:
      return QStringLiteral("Cloudflare");
    case DNS::google:
      return QStringLiteral("Google");
    case DNS::quad9:
      return QStringLiteral("Quad9");
    case DNS::adguard:
      return QStringLiteral("AdGuard DNS");
    case DNS::server:
      return QStringLiteral("Server DNS");
    case DNS::system:
      break;
  }
  return QStringLiteral("System default");
}

std::optional<QString> resolverSubtitle(DNS dns) {
  switch (dns) {
    case DNS::cloudflare:
      return QStringLiteral("1.1.1.1");
    case DNS::google:
      return QStringLiteral("8.8.8.8");
    case DNS::quad9:
      return QStringLiteral("9.9.9.9");
    case DNS::adguard:
      return QStringLiteral("94.140.14.14");
    case DNS::server:
    case DNS::system:
      break;
  }
  return std::nullopt;
}

std::vector<PickerChoice> pickerChoices(PickerList list, const MacAppModel& model) {
  std::vector<PickerChoice> choices;
  switch (list) {
    case PickerList::servers:
      for (const MacRegion& server : model.regions()) {
        PickerChoice choice;
        choice.title = QString::fromStdString(server.country());
        choice.subtitle = serverSubtitle(server);
        // The subtitle comes from serverSubtitle, the same test pickerHeight counts, so rows built
        // from these choices have the heights it summed.
        choice.selected = model.selectedServer() == server.id;
        choice.server = server.id;
        choices.push_back(std::move(choice));
      }
      break;
    case PickerList::protocols:
      for (const Transport transport : ConnectionSettings::allTransports) {
        PickerChoice choice;
        choice.title = transportTitle(transport);
        choice.selected = model.settings().transport == transport;
        choice.transport = transport;
        choices.push_back(std::move(choice));
      }
      break;
    case PickerList::resolvers:
      for (const DNS dns : ConnectionSettings::allDNS) {
        PickerChoice choice;
        choice.title = resolverTitle(dns);
        choice.subtitle = resolverSubtitle(dns);
        choice.selected = model.settings().dns == dns;
        choice.dns = dns;
        choices.push_back(std::move(choice));
      }
      break;
  }
  return choices;
}

}  // namespace harbrix
