#pragma once
// The kernel's network state as one dump reads it, and the pure rules that
// turn it into a report (kept apart from the netlink code so tests can feed
// any state).

#include <string>
#include <string_view>
#include <vector>

#include "platform/pathmonitor/path_report.h"

namespace harbrix::platform {

struct LinkState {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*
  InterfaceType type = InterfaceType::other;
};

struct AddressState {
  int index = 0;
  int family = 0;      // AF_INET or AF_INET6
  unsigned scope = 0;  // RT_SCOPE_*
  unsigned flags = 0;  // IFA_F_*
};

// A unicast route to 0.0.0.0/0 or ::/0 leaving through the interface.
struct DefaultRoute {
  int index = 0;
  int family = 0;
};

struct PathSnapshot {
  std::vector<LinkState> links;
  std::vector<AddressState> addresses;
  std::vector<DefaultRoute> defaultRoutes;
};

// The type of an interface from its ARPHRD_* link type, whether the system
// shows it as wireless (a "wireless" or "phy80211" entry in sysfs) and its
// DEVTYPE from sysfs ("wwan" for cellular modems, else anything).
InterfaceType classifyLink(unsigned short linkType, bool wireless, std::string_view devtype);

// Interfaces named in `ignored` take no part at all: neither listed nor
// counted towards usable.
PathReport evaluatePath(const PathSnapshot& snapshot, const std::vector<std::string>& ignored);

}  // namespace harbrix::platform
