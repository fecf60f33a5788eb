/*
 * Turns a snapshot into a report. evaluatePath visits each link that is up and not ignored, and
 * lists it when it holds a global, settled address. Such an address on a non-loopback link makes
 * the report usable when a default route of the same family leaves through that link.
 */
#include "platform/pathmonitor/path_snapshot.h"

// glibc's interface headers first: the kernel's then leave out what they define.
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>

namespace harbrix::platform {

namespace {

// Being administratively up is not enough; IFF_RUNNING must also be set.
bool up(const LinkState& link) {
  return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
}

// A tentative IPv6 address cannot be used as a source yet; a failed one never.
bool globalAndSettled(const AddressState& address) {
  return address.scope == RT_SCOPE_UNIVERSE &&
         !(address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
}

}  // namespace

InterfaceType classifyLink(unsigned short linkType, bool wireless, std::string_view devtype) {
  // Order matters: a wireless link usually has the Ethernet link type too, so the wireless check
  // comes before the wired one, and loopback is checked first of all.
  if (linkType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  if (wireless) return InterfaceType::wifi;
  if (devtype == "wwan") return InterfaceType::cellular;
  if (linkType == ARPHRD_ETHER) return InterfaceType::wired;
  return InterfaceType::other;
}

PathReport evaluatePath(const PathSnapshot& snapshot, const std::vector<std::string>& ignored) {
  PathReport report;
  for (const LinkState& link : snapshot.links) {
    if (!up(link) || std::find(ignored.begin(), ignored.end(), link.name) != ignored.end())
      continue;
    bool inUse = false;
    for (const AddressState& address : snapshot.addresses) {
      if (address.index != link.index || !globalAndSettled(address)) continue;
      inUse = true;
      // A loopback link with a global address is still listed, but it never makes the path usable.
      if (link.type == InterfaceType::loopback) continue;
      const bool routed =
          std::any_of(snapshot.defaultRoutes.begin(), snapshot.defaultRoutes.end(),
                      [&](const DefaultRoute& route) {
                        return route.index == link.index && route.family == address.family;
                      });
      // Example: wlan0 with only a global IPv6 address and only an IPv4 default route through it
      // is listed, but the report stays unusable.
      if (routed) report.usable = true;
    }
    if (inUse) report.interfaces.push_back({link.name, link.type});
  }
  // Sorting by name makes equal states give equal reports whatever order the dump used, which the
  // monitor relies on to report only real changes.
  std::sort(report.interfaces.begin(), report.interfaces.end(),
            [](const PathInterface& a, const PathInterface& b) { return a.name < b.name; });
  return report;
}

}  // namespace harbrix::platform
