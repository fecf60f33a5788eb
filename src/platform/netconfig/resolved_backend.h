#pragma once
// The resolvectl invocations of the systemd-resolved backend.

#include <string>
#include <vector>

#include "platform/netconfig/dns_configurator.h"

namespace harbrix::platform::netconfig {

// The argument lists (without the program name) that put `settings` on the
// tunnel's link, in order: its servers, then its domains when there are any.
// For a full tunnel the routing domain "~." makes the tunnel's servers answer
// every name, not only names under the search domains.
std::vector<std::vector<std::string>> resolvectlArguments(const DnsSettings& settings);

// Drops every setting of the link `interfaceName` in systemd-resolved
// ("resolvectl revert"); failures (resolved gone, link unknown) are ignored.
void revertResolvedLink(const std::string& interfaceName);

}  // namespace harbrix::platform::netconfig
