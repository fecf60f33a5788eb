#include "platform/pathmonitor/path_snapshot_reader.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <filesystem>
#include <system_error>
#include <vector>

namespace harbrix::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct DumpContext {
  PathSnapshot* snapshot;
};

std::string sysfsDevtype(const std::string& name) {
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

bool sysfsWireless(const std::string& name) {
  std::error_code ignored;
  const std::filesystem::path base = "/sys/class/net/" + name;
  return std::filesystem::exists(base / "wireless", ignored) || std::filesystem::exists(base / "phy80211", ignored);
}

// Fills a table of Max + 1 entries; newer attribute types are skipped.
template <int Max>
int collectAttribute(const nlattr* attribute, void* data) {
  const int type = mnl_attr_get_type(attribute);
  if (type <= Max) static_cast<const nlattr**>(data)[type] = attribute;
  return MNL_CB_OK;
}

int onLink(const nlmsghdr* header, void* data) {
  auto* context = static_cast<DumpContext*>(data);
  if (header->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(header) < sizeof(ifinfomsg)) return MNL_CB_OK;
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(header));
  const nlattr* table[IFLA_MAX + 1] = {};
  mnl_attr_parse(header, sizeof(ifinfomsg), collectAttribute<IFLA_MAX>, table);
  if (!table[IFLA_IFNAME] || mnl_attr_validate(table[IFLA_IFNAME], MNL_TYPE_NUL_STRING) < 0) return MNL_CB_OK;
  LinkState link;
  link.index = info->ifi_index;
  link.name = mnl_attr_get_str(table[IFLA_IFNAME]);
  link.flags = info->ifi_flags;
  link.type = classifyLink(info->ifi_type, sysfsWireless(link.name), sysfsDevtype(link.name));
  context->snapshot->links.push_back(std::move(link));
  return MNL_CB_OK;
}

int onAddress(const nlmsghdr* header, void* data) {
  auto* context = static_cast<DumpContext*>(data);
  if (header->nlmsg_type != RTM_NEWADDR || mnl_nlmsg_get_payload_len(header) < sizeof(ifaddrmsg)) return MNL_CB_OK;
  const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(header));
  const nlattr* table[IFA_MAX + 1] = {};
  mnl_attr_parse(header, sizeof(ifaddrmsg), collectAttribute<IFA_MAX>, table);
  AddressState address;
  address.index = static_cast<int>(info->ifa_index);
  address.family = info->ifa_family;
  address.scope = info->ifa_scope;
  // The header has room for eight flag bits; IFA_FLAGS carries all of them.
  address.flags = info->ifa_flags;
  if (table[IFA_FLAGS] && mnl_attr_validate(table[IFA_FLAGS], MNL_TYPE_U32) >= 0) {
    address.flags = mnl_attr_get_u32(table[IFA_FLAGS]);
  }
  context->snapshot->addresses.push_back(address);
  return MNL_CB_OK;
}

int onRoute(const nlmsghdr* header, void* data) {
  auto* context = static_cast<DumpContext*>(data);
  if (header->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(header) < sizeof(rtmsg)) return MNL_CB_OK;
  const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
  if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) || route->rtm_dst_len != 0 ||
      route->rtm_type != RTN_UNICAST) {
    return MNL_CB_OK;
  }
  const nlattr* table[RTA_MAX + 1] = {};
  mnl_attr_parse(header, sizeof(rtmsg), collectAttribute<RTA_MAX>, table);
  auto& routes = context->snapshot->defaultRoutes;
  if (table[RTA_OIF] && mnl_attr_validate(table[RTA_OIF], MNL_TYPE_U32) >= 0) {
    routes.push_back({static_cast<int>(mnl_attr_get_u32(table[RTA_OIF])), route->rtm_family});
  }
  if (table[RTA_MULTIPATH]) {
    const auto* next = static_cast<const unsigned char*>(mnl_attr_get_payload(table[RTA_MULTIPATH]));
    std::size_t left = mnl_attr_get_payload_len(table[RTA_MULTIPATH]);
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
  return MNL_CB_OK;
}

// One dump request of `type` and its whole answer, up to `deadline`.
int dump(mnl_socket* socket, unsigned sequence, std::uint16_t type, std::size_t headerSize, PathSnapshot& snapshot,
         bool& interrupted, Clock::time_point deadline) {
  alignas(nlmsghdr) char request[256];
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = sequence;
  // ifinfomsg, ifaddrmsg and rtmsg all start with the family: AF_UNSPEC asks
  // for every family.
  mnl_nlmsg_put_extra_header(header, headerSize);
  if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) return errno;

  const unsigned portId = mnl_socket_get_portid(socket);
  std::vector<char> buffer(1 << 16);
  while (true) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return ETIMEDOUT;
    pollfd ready{mnl_socket_get_fd(socket), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(remaining.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return errno;
    if (polled == 0) return ETIMEDOUT;
    const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    int error = 0;
    switch (takeDumpBuffer(buffer.data(), static_cast<std::size_t>(received), type, sequence, portId, snapshot,
                           interrupted, error)) {
      case DumpBuffer::complete:
        return 0;
      case DumpBuffer::failed:
        return error;
      case DumpBuffer::more:
      case DumpBuffer::stale:
        break;
    }
  }
}

}  // namespace

DumpBuffer takeDumpBuffer(const void* data, std::size_t length, std::uint16_t request, unsigned sequence,
                          unsigned portId, PathSnapshot& snapshot, bool& interrupted, int& error) {
  const mnl_cb_t callback = request == RTM_GETLINK ? onLink : request == RTM_GETADDR ? onAddress : onRoute;
  DumpContext context{&snapshot};
  // Walked here rather than by mnl_cb_run: that stops at the first message
  // marked interrupted, so the rest of the dump stays unread on the socket
  // (and the kernel refuses the next dump as busy), and it ignores the error
  // that closes a dump which failed part way.
  int left = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
  for (auto* header = static_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(header, left);
       header = mnl_nlmsg_next(header, &left)) {
    if (!mnl_nlmsg_portid_ok(header, portId)) {
      error = ESRCH;
      return DumpBuffer::failed;
    }
    // An answer to an earlier dump that timed out: skipped.
    if (!mnl_nlmsg_seq_ok(header, sequence)) return DumpBuffer::stale;
    // The kernel may mark only the closing message: it checks the state
    // again when it closes the dump.
    if (header->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
    if (header->nlmsg_type == NLMSG_DONE) {
      int status = 0;
      if (mnl_nlmsg_get_payload_len(header) >= sizeof status) {
        std::memcpy(&status, mnl_nlmsg_get_payload(header), sizeof status);
      }
      if (status >= 0) return DumpBuffer::complete;
      error = -status;
      return DumpBuffer::failed;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      nlmsgerr answer{};
      if (mnl_nlmsg_get_payload_len(header) < sizeof answer) {
        error = EBADMSG;
        return DumpBuffer::failed;
      }
      std::memcpy(&answer, mnl_nlmsg_get_payload(header), sizeof answer);
      if (answer.error == 0) return DumpBuffer::complete;
      error = answer.error < 0 ? -answer.error : answer.error;
      return DumpBuffer::failed;
    }
    if (header->nlmsg_type >= NLMSG_MIN_TYPE) callback(header, &context);
  }
  return DumpBuffer::more;
}

int readPathSnapshot(mnl_socket* socket, unsigned& sequence, PathSnapshot& snapshot) {
  const auto deadline = Clock::now() + kSnapshotTimeout;
  for (int attempt = 0; attempt < 3; ++attempt) {
    snapshot = PathSnapshot{};
    bool interrupted = false;
    struct Step {
      std::uint16_t type;
      std::size_t headerSize;
    };
    int rc = 0;
    for (const Step& step : {Step{RTM_GETLINK, sizeof(ifinfomsg)}, Step{RTM_GETADDR, sizeof(ifaddrmsg)},
                             Step{RTM_GETROUTE, sizeof(rtmsg)}}) {
      rc = dump(socket, ++sequence, step.type, step.headerSize, snapshot, interrupted, deadline);
      if (rc != 0) break;
    }
    if (rc != 0) return rc;
    if (!interrupted) return 0;
  }
  return EAGAIN;
}

}  // namespace harbrix::platform
