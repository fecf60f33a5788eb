#include "tunnel/route_mtu.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/netlink/netlink_socket.h"

namespace harbrix {

namespace {

using platform::NetlinkSocket;

// The kernel answers from its tables at once; this only bounds one that does not.
constexpr std::chrono::seconds kLookupTimeout{2};

// Room for one request: a fixed header and two small attributes.
constexpr std::size_t kRequestSize = 256;

// Fills a table of Max + 1 entries; newer attribute types are skipped.
template <int Max>
int collectAttribute(const nlattr* attribute, void* data) {
  const int type = mnl_attr_get_type(attribute);
  if (type >= 0 && type <= Max) static_cast<const nlattr**>(data)[type] = attribute;
  return MNL_CB_OK;
}

std::optional<std::uint32_t> u32Of(const nlattr* attribute) {
  if (!attribute || mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) return std::nullopt;
  return mnl_attr_get_u32(attribute);
}

struct Route {
  unsigned char family = 0;
  unsigned char destinationLength = 0;
  unsigned char type = 0;
  std::uint32_t table = 0;
  std::uint32_t mtu = 0;              // its MTU metric; 0 when it has none
  std::uint32_t outputInterface = 0;  // 0 when it names none (a multipath route)
  std::uint32_t priority = 0;
};

std::optional<Route> readRoute(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(&message) < sizeof(rtmsg))
    return std::nullopt;
  const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&message));
  const nlattr* table[RTA_MAX + 1] = {};
  mnl_attr_parse(&message, sizeof(rtmsg), collectAttribute<RTA_MAX>, table);
  Route route;
  route.family = header->rtm_family;
  route.destinationLength = header->rtm_dst_len;
  route.type = header->rtm_type;
  // The header has room for table numbers up to 255 only.
  route.table = u32Of(table[RTA_TABLE]).value_or(header->rtm_table);
  route.outputInterface = u32Of(table[RTA_OIF]).value_or(0);
  route.priority = u32Of(table[RTA_PRIORITY]).value_or(0);
  if (table[RTA_METRICS]) {
    const nlattr* metrics[RTAX_MAX + 1] = {};
    mnl_attr_parse_nested(table[RTA_METRICS], collectAttribute<RTAX_MAX>, metrics);
    route.mtu = u32Of(metrics[RTAX_MTU]).value_or(0);
  }
  return route;
}

std::optional<std::uint32_t> linkMtu(NetlinkSocket& netlink, std::uint32_t index) {
  alignas(nlmsghdr) char request[kRequestSize] = {};
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = RTM_GETLINK;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = static_cast<int>(index);
  std::optional<std::uint32_t> mtu;
  const int rc = netlink.query(header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK ||
        mnl_nlmsg_get_payload_len(&message) < sizeof(ifinfomsg))
      return;
    const nlattr* table[IFLA_MAX + 1] = {};
    mnl_attr_parse(&message, sizeof(ifinfomsg), collectAttribute<IFLA_MAX>, table);
    mtu = u32Of(table[IFLA_MTU]);
  });
  if (rc != 0 || !mtu || *mtu == 0) return std::nullopt;
  return mtu;
}

// The route's own MTU, else its output interface's.
std::optional<std::uint32_t> mtuOf(NetlinkSocket& netlink, const Route& route) {
  if (route.mtu != 0) return route.mtu;
  if (route.outputInterface == 0) return std::nullopt;
  return linkMtu(netlink, route.outputInterface);
}

// The route the kernel picks for a packet to `endpoint` from a socket that
// `uid` owns; nothing when it has none that delivers.
std::optional<Route> lookUp(NetlinkSocket& netlink, const engine::Endpoint& endpoint,
                            std::uint32_t uid) {
  alignas(nlmsghdr) char request[kRequestSize] = {};
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = RTM_GETROUTE;
  auto* query = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  query->rtm_family = endpoint.v6 ? AF_INET6 : AF_INET;
  query->rtm_dst_len = static_cast<unsigned char>(endpoint.addressLength() * 8);
  mnl_attr_put(header, RTA_DST, endpoint.addressLength(), endpoint.address.data());
  mnl_attr_put_u32(header, RTA_UID, uid);
  std::optional<Route> answer;
  const int rc = netlink.query(header, [&](const nlmsghdr& message) {
    if (!answer) answer = readRoute(message);
  });
  // An unreachable, prohibit or blackhole route tells no path.
  if (rc != 0 || !answer || (answer->type != RTN_UNICAST && answer->type != RTN_LOCAL))
    return std::nullopt;
  return answer;
}

// The MTU of the main table's default route of `family`; among several, the
// one the kernel prefers (lowest metric) that tells one.
std::optional<std::uint32_t> defaultRouteMtu(NetlinkSocket& netlink, unsigned char family) {
  alignas(nlmsghdr) char request[kRequestSize] = {};
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = RTM_GETROUTE;
  auto* query = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  query->rtm_family = family;
  std::vector<Route> defaults;
  bool interrupted = false;
  // Collected first: the socket answers one request at a time, so the
  // interfaces' MTUs are asked once the dump is over.
  const int rc = netlink.dump(
      header,
      [&](const nlmsghdr& message) {
        const auto route = readRoute(message);
        if (route && route->family == family && route->destinationLength == 0 &&
            route->type == RTN_UNICAST && route->table == RT_TABLE_MAIN)
          defaults.push_back(*route);
      },
      &interrupted);
  if (rc != 0) return std::nullopt;
  std::stable_sort(defaults.begin(), defaults.end(),
                   [](const Route& a, const Route& b) { return a.priority < b.priority; });
  for (const Route& route : defaults) {
    if (auto mtu = mtuOf(netlink, route)) return mtu;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> routeMtuTowards(const engine::Endpoint& endpoint, std::uint32_t uid) {
  int error = 0;
  const auto netlink = NetlinkSocket::open(0, &error);
  if (!netlink) return std::nullopt;
  netlink->setDeadline(std::chrono::steady_clock::now() + kLookupTimeout);
  if (const auto route = lookUp(*netlink, endpoint, uid)) {
    if (auto mtu = mtuOf(*netlink, *route)) return mtu;
  }
  return defaultRouteMtu(*netlink, endpoint.v6 ? AF_INET6 : AF_INET);
}

}  // namespace harbrix
