/*
 * Each function builds one rtnetlink request with libmnl in a zeroed 512-byte buffer on the stack
 * and hands it to NetlinkSocket::request, which returns 0 or a failure code with a reason.
 * requestChange turns a failure into a NetconfigError that names the step, and every function
 * returns that code. Additions carry NLM_F_CREATE | NLM_F_EXCL, so an address, route or rule that
 * already exists makes the kernel refuse the request instead of replacing the entry.
 */
#include "platform/netconfig/netlink_routes.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>

namespace harbrix::platform::netconfig {

namespace {

// Big enough for any single request built here.
using RequestBuffer = std::array<char, 512>;

// Lays the netlink header at the start of the buffer. The caller's extra header and attributes
// follow it, each growing nlmsg_len.
nlmsghdr* startMessage(RequestBuffer& buffer, std::uint16_t type, std::uint16_t flags) {
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
  return header;
}

std::uint16_t createFlags(NetlinkChange change) {
  return change == NetlinkChange::add ? NLM_F_CREATE | NLM_F_EXCL : 0;
}

// Used only in messages: any family other than AF_INET is named IPv6.
const char* familyName(int family) {
  return family == AF_INET ? "IPv4" : "IPv6";
}

// *error is written only on failure; the code passes through unchanged.
int requestChange(NetlinkSocket& netlink, nlmsghdr* message, const std::string& what,
                  NetconfigError* error) {
  std::string reason;
  const int code = netlink.request(message, &reason);
  if (code != 0) *error = {code, what + ": " + reason};
  return code;
}

}  // namespace

// RTM_NEWLINK without create flags on an existing index modifies that link. The family is
// AF_UNSPEC because link attributes belong to no address family.
int setLinkMtu(NetlinkSocket& netlink, int ifindex, std::uint32_t mtu, NetconfigError* error) {
  RequestBuffer buffer{};
  nlmsghdr* header = startMessage(buffer, RTM_NEWLINK, 0);
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = ifindex;
  mnl_attr_put_u32(header, IFLA_MTU, mtu);
  return requestChange(netlink, header, "cannot set MTU " + std::to_string(mtu), error);
}

int setLinkUp(NetlinkSocket& netlink, int ifindex, bool up, NetconfigError* error) {
  RequestBuffer buffer{};
  nlmsghdr* header = startMessage(buffer, RTM_NEWLINK, 0);
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = ifindex;
  // ifi_change limits the change to IFF_UP alone, so the link's other flags stay as they are.
  // Bringing the link down sends flags 0 with that same mask.
  link->ifi_flags = up ? IFF_UP : 0;
  link->ifi_change = IFF_UP;
  return requestChange(netlink, header,
                       up ? "cannot bring the link up" : "cannot bring the link down", error);
}

int deleteLink(NetlinkSocket& netlink, int ifindex, NetconfigError* error) {
  RequestBuffer buffer{};
  nlmsghdr* header = startMessage(buffer, RTM_DELLINK, 0);
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = ifindex;
  return requestChange(netlink, header, "cannot remove the device", error);
}

int changeAddress(NetlinkSocket& netlink, NetlinkChange change, int ifindex,
                  const IpPrefix& address, NetconfigError* error) {
  RequestBuffer buffer{};
  nlmsghdr* header = startMessage(buffer, change == NetlinkChange::add ? RTM_NEWADDR : RTM_DELADDR,
                                  createFlags(change));
  auto* message = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
  // Family and prefix length are narrowed to the byte-wide fields of ifaddrmsg; an IPv6 /128 still
  // fits.
  message->ifa_family = static_cast<std::uint8_t>(address.address.family);
  message->ifa_prefixlen = static_cast<std::uint8_t>(address.prefixLength);
  message->ifa_scope = RT_SCOPE_UNIVERSE;
  message->ifa_index = static_cast<std::uint32_t>(ifindex);
  // On a point-to-point device IFA_ADDRESS names the remote end; equal to
  // IFA_LOCAL it makes the prefix a plain on-link subnet.
  mnl_attr_put(header, IFA_LOCAL, address.address.size(), address.address.bytes.data());
  mnl_attr_put(header, IFA_ADDRESS, address.address.size(), address.address.bytes.data());
  // IPv6 duplicate address detection is skipped, so the new address is usable at once instead of
  // staying tentative. A deletion needs no flags.
  if (address.address.family == AF_INET6 && change == NetlinkChange::add) {
    mnl_attr_put_u32(header, IFA_FLAGS, IFA_F_NODAD);
  }
  return requestChange(netlink, header,
                       std::string(change == NetlinkChange::add ? "cannot add" : "cannot remove") +
                           " address " + address.text(),
                       error);
}

int changeRoute(NetlinkSocket& netlink, NetlinkChange change, int ifindex, const RouteEntry& route,
                NetconfigError* error) {
  RequestBuffer buffer{};
  nlmsghdr* header = startMessage(
      buffer, change == NetlinkChange::add ? RTM_NEWROUTE : RTM_DELROUTE, createFlags(change));
  auto* message = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  const IpAddress& destination = route.destination.address;
  message->rtm_family = static_cast<std::uint8_t>(destination.family);
  message->rtm_dst_len = static_cast<std::uint8_t>(route.destination.prefixLength);
  // Tables above 255 travel only in RTA_TABLE.
  message->rtm_table = route.table < 256 ? static_cast<std::uint8_t>(route.table)
                                         : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  message->rtm_protocol = RTPROT_STATIC;
  // A deletion matches the route whatever its scope.
  message->rtm_scope = change == NetlinkChange::add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  message->rtm_type = RTN_UNICAST;
  if (route.destination.prefixLength > 0) {
    mnl_attr_put(header, RTA_DST, destination.size(), destination.bytes.data());
  }
  // There is no gateway: a link-scoped route sends matching packets straight out of this
  // interface.
  mnl_attr_put_u32(header, RTA_OIF, static_cast<std::uint32_t>(ifindex));
  // RTA_TABLE always carries the full number. Table 254 appears in both places; table 1000 appears
  // as RT_TABLE_UNSPEC in the header and as 1000 here.
  mnl_attr_put_u32(header, RTA_TABLE, route.table);
  return requestChange(netlink, header,
                       std::string(change == NetlinkChange::add ? "cannot add" : "cannot remove") +
                           " route " + route.destination.text() + " (table " +
                           std::to_string(route.table) + ")",
                       error);
}

int changeRule(NetlinkSocket& netlink, NetlinkChange change, const RuleEntry& rule,
               NetconfigError* error) {
  RequestBuffer buffer{};
  nlmsghdr* header = startMessage(buffer, change == NetlinkChange::add ? RTM_NEWRULE : RTM_DELRULE,
                                  createFlags(change));
  auto* message =
      static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)));
  message->family = static_cast<std::uint8_t>(rule.family);
  // As for routes, a table above 255 leaves the header at RT_TABLE_UNSPEC and travels in FRA_TABLE
  // alone.
  message->table = rule.table < 256 ? static_cast<std::uint8_t>(rule.table)
                                    : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  // A matching packet is looked up in rule.table. FRA_PRIORITY orders this rule among the others,
  // with lower numbers first.
  message->action = FR_ACT_TO_TBL;
  mnl_attr_put_u32(header, FRA_PRIORITY, rule.priority);
  mnl_attr_put_u32(header, FRA_TABLE, rule.table);
  if (rule.unlessUid) {
    // The packets of every socket but those `uid` owns (a socket's owner is
    // the uid that made it, kept for its life).
    message->flags |= FIB_RULE_INVERT;
    // Start and end are both the uid, so the range holds that uid alone.
    const fib_rule_uid_range uids{*rule.unlessUid, *rule.unlessUid};
    mnl_attr_put(header, FRA_UID_RANGE, sizeof uids, &uids);
  }
  // With a suppress length, the table's answer is ignored when the matching route's prefix is that
  // long or shorter. For example, 0 ignores only the table's default route, so the lookup falls
  // through to the next rule.
  if (rule.suppressPrefixLength) {
    mnl_attr_put_u32(header, FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
  }
  return requestChange(netlink, header,
                       std::string(change == NetlinkChange::add ? "cannot add" : "cannot remove") +
                           " " + familyName(rule.family) + " rule " + std::to_string(rule.priority),
                       error);
}

}  // namespace harbrix::platform::netconfig
