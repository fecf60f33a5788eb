#pragma once
// What the picker overlay's sheet lists, apart from how it is drawn: which
// list the model and the root view's state ask for, its title, the height its
// rows want, and each row's title, subtitle and whether it is the current
// choice.

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "portal/connection_settings.h"
#include "portal/mac_region.h"

namespace harbrix {

class MacAppModel;
class RootViewState;

enum class PickerList { servers, protocols, resolvers };

struct PickerChoice {
  QString title;
  std::optional<QString> subtitle;
  bool selected = false;
  // The server's id for the server list; the case for the other two.
  std::int64_t server = 0;
  ConnectionSettings::Transport transport = ConnectionSettings::Transport::auto_;
  ConnectionSettings::DNS dns = ConnectionSettings::DNS::server;

  bool operator==(const PickerChoice&) const = default;
};

// The server list while the page is `regions`, whatever the picker names;
// else the protocols for "protocol"; else (also for none, "menu" or any
// other text) the resolvers.
PickerList pickerList(const MacAppModel& model, const RootViewState& state);

// "Choose your server", "Protocol" or "DNS server".
QString pickerTitle(PickerList list);

// The height the rows want: 8 plus 48 per one-line row and 64 per two-line
// row. The server list keeps between 64 and 380; the protocols are 152 and
// the resolvers 360.
int pickerHeight(PickerList list, const std::vector<MacRegion>& servers);

// The server's label (its location when present and not empty, else its
// name) when it differs from its country; none when they are the same.
std::optional<QString> serverSubtitle(const MacRegion& server);

QString transportTitle(ConnectionSettings::Transport transport);
QString resolverTitle(ConnectionSettings::DNS dns);
std::optional<QString> resolverSubtitle(ConnectionSettings::DNS dns);

// The rows of `list`, in the order of the model's servers or of the cases.
std::vector<PickerChoice> pickerChoices(PickerList list, const MacAppModel& model);

}  // namespace harbrix
