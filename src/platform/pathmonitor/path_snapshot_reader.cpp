/*
 * Builds a PathSnapshot from three rtnetlink dumps on one socket: links, then addresses, then
 * routes. Each dumped message goes through takeSnapshotEntry, which picks a parser by message
 * type. Each parser checks the fixed header, gathers the attributes into a table indexed by type,
 * and appends only what the report needs. takeLink also reads sysfs to classify the link.
 * readPathSnapshot puts one deadline on the whole read and starts all three dumps again when the
 * kernel marked one as interrupted.
 */
#include "platform/pathmonitor/path_snapshot_reader.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace harbrix::platform {

namespace {

// Scans the device's uevent file for the line starting with "DEVTYPE=" and returns the rest of
// that line. A missing file or key gives the empty text, which classifyLink treats as not
// cellular.
std::string sysfsDevtype(const std::string& name) {
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

bool sysfsWireless(const std::string& name) {
  // Errors from exists(), such as a link that vanished after the dump, count as not wireless
  // rather than throwing.
  std::error_code ignored;
  const std::filesystem::path base = "/sys/class/net/" + name;
  return std::filesystem::exists(base / "wireless", ignored) ||
         std::filesystem::exists(base / "phy80211", ignored);
}

// Fills a table of Max + 1 entries; newer attribute types are skipped.
template <int Max>
int collectAttribute(const nlattr* attribute, void* data) {
  const int type = mnl_attr_get_type(attribute);
  // A type above Max has no slot in the table, and storing it would write past the table's end.
  if (type <= Max) static_cast<const nlattr**>(data)[type] = attribute;
  return MNL_CB_OK;
}

// The fixed header of `message`, nullptr when the message is too short to
// hold one; its attributes (types up to Max) go into `table`.
template <typename Header, int Max>
const Header* parseEntry(const nlmsghdr& message, const nlattr* (&table)[Max + 1]) {
  // Checked first so the header returned below never lies beyond the payload.
  if (mnl_nlmsg_get_payload_len(&message) < sizeof(Header)) return nullptr;
  mnl_attr_parse(&message, sizeof(Header), collectAttribute<Max>, table);
  return static_cast<const Header*>(mnl_nlmsg_get_payload(&message));
}

void takeLink(const nlmsghdr& message, PathSnapshot& snapshot) {
  const nlattr* table[IFLA_MAX + 1] = {};
  const auto* info = parseEntry<ifinfomsg, IFLA_MAX>(message, table);
  // A link without a valid NUL-terminated name is skipped, because the ignore list and the sysfs
  // lookups both go by name.
  if (!info || !table[IFLA_IFNAME] ||
      mnl_attr_validate(table[IFLA_IFNAME], MNL_TYPE_NUL_STRING) < 0)
    return;
  LinkState link;
  link.index = info->ifi_index;
  link.name = mnl_attr_get_str(table[IFLA_IFNAME]);
  link.flags = info->ifi_flags;
  link.type = classifyLink(info->ifi_type, sysfsWireless(link.name), sysfsDevtype(link.name));
  snapshot.links.push_back(std::move(link));
}

void takeAddress(const nlmsghdr& message, PathSnapshot& snapshot) {
  const nlattr* table[IFA_MAX + 1] = {};
  const auto* info = parseEntry<ifaddrmsg, IFA_MAX>(message, table);
  if (!info) return;
  AddressState address;
  address.index = static_cast<int>(info->ifa_index);
  address.family = info->ifa_family;
  address.scope = info->ifa_scope;
  // The header has room for eight flag bits; IFA_FLAGS carries all of them.
  address.flags = info->ifa_flags;
  // Used only when the attribute is a valid u32; otherwise the header's flags stand.
  if (table[IFA_FLAGS] && mnl_attr_validate(table[IFA_FLAGS], MNL_TYPE_U32) >= 0) {
    address.flags = mnl_attr_get_u32(table[IFA_FLAGS]);
  }
  snapshot.addresses.push_back(address);
}

void takeRoute(const nlmsghdr& message, PathSnapshot& snapshot) {
  const nlattr* table[RTA_MAX + 1] = {};
  const auto* route = parseEntry<rtmsg, RTA_MAX>(message, table);
  // Only IPv4 or IPv6 unicast routes with a zero-length destination prefix count, which are the
  // default routes.
  if (!route || (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) ||
      route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
    return;
  }
  auto& routes = snapshot.defaultRoutes;
  // A route may name its interface in RTA_OIF, list one per next hop in RTA_MULTIPATH, or both;
  // each gives its own entry.
  if (table[RTA_OIF] && mnl_attr_validate(table[RTA_OIF], MNL_TYPE_U32) >= 0) {
    routes.push_back({static_cast<int>(mnl_attr_get_u32(table[RTA_OIF])), route->rtm_family});
  }
  if (table[RTA_MULTIPATH]) {
    const auto* next =
        static_cast<const unsigned char*>(mnl_attr_get_payload(table[RTA_MULTIPATH]));
    std::size_t left = mnl_attr_get_payload_len(table[RTA_MULTIPATH]);
    // A hop shorter than the struct or longer than what is left ends the walk. Example: 32 bytes
    // holding two hops of length 16 gives a step of 16 with 16 left, and then a step of 16 that is
    // not less than the 16 left, so the walk stops after the second hop.
    while (left >= sizeof(rtnexthop)) {
      rtnexthop hop;
      std::memcpy(&hop, next, sizeof hop);
      if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
      routes.push_back({hop.rtnh_ifindex, route->rtm_family});
      const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
      if (step >= left) break;
      next += step;
      left -= step;
    }
  }
}

// One dump of `type` into `snapshot`.
int dump(NetlinkSocket& netlink, std::uint16_t type, std::size_t headerSize, PathSnapshot& snapshot,
         bool& interrupted) {
  // The buffer holds the netlink header plus whichever of the three family headers the caller asks
  // for.
  alignas(nlmsghdr) char request[256];
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = type;
  // ifinfomsg, ifaddrmsg and rtmsg all start with the family: AF_UNSPEC asks
  // for every family.
  mnl_nlmsg_put_extra_header(header, headerSize);
  // Every entry goes into the caller's snapshot, and the interrupted flag is shared by the three
  // dumps of one attempt.
  return netlink.dump(
      header, [&](const nlmsghdr& message) { takeSnapshotEntry(message, snapshot); }, &interrupted);
}

}  // namespace

void takeSnapshotEntry(const nlmsghdr& message, PathSnapshot& snapshot) {
  // Any other message type is ignored.
  switch (message.nlmsg_type) {
    case RTM_NEWLINK:
      return takeLink(message, snapshot);
    case RTM_NEWADDR:
      return takeAddress(message, snapshot);
    case RTM_NEWROUTE:
      return takeRoute(message, snapshot);
    default:
      return;
  }
}

int readPathSnapshot(NetlinkSocket& netlink, PathSnapshot& snapshot) {
  struct Step {
    std::uint16_t type;
    std::size_t headerSize;
  };
  // One deadline covers every attempt and every dump, so retries cannot stretch the bound; once it
  // passes, the socket answers -ETIMEDOUT.
  netlink.setDeadline(std::chrono::steady_clock::now() + kSnapshotTimeout);
  int rc = 0;
  // Up to three attempts. Each attempt clears the snapshot and dumps links, addresses and routes
  // again, so the three lists come from one pass. If the last attempt is also interrupted, the
  // result is -EAGAIN and that attempt's entries stay in the snapshot.
  for (int attempt = 0; attempt < 3; ++attempt) {
    snapshot = PathSnapshot{};
    bool interrupted = false;
    for (const Step& step :
         {Step{RTM_GETLINK, sizeof(ifinfomsg)}, Step{RTM_GETADDR, sizeof(ifaddrmsg)},
          Step{RTM_GETROUTE, sizeof(rtmsg)}}) {
      rc = dump(netlink, step.type, step.headerSize, snapshot, interrupted);
      // A failed dump ends the attempt, and the check below then ends the read without retrying.
      if (rc != 0) break;
    }
    if (rc != 0 || !interrupted) break;
    rc = -EAGAIN;
  }
  // Cleared so that later requests on this socket are not bound by this read's deadline.
  netlink.setDeadline(std::nullopt);
  return rc;
}

}  // namespace harbrix::platform
