/*
 * Checks three functions on plain values, each against a table of rows named through SCOPED_TRACE:
 * classifyLink turns a link type, a wireless flag and a devtype into an interface type;
 * evaluatePath turns links, addresses and default routes into a report of listed interfaces and
 * whether the path is usable; pathSignature turns a report into a string. No socket or kernel is
 * involved, so each rule is shown by one case with its input and expected output.
 */
#include "platform/pathmonitor/path_snapshot.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/pathmonitor/path_report.h"

namespace harbrix::platform {
namespace {

using Type = InterfaceType;

// The rows show the order: loopback by link type; a wwan devtype gives cellular even on ethernet
// framing; wireless alone gives wifi; any other ethernet is wired; ARPHRD_NONE or PPP with no
// devtype is other.
TEST(ClassifyLink, TypeFromLinkTypeSysfsWirelessAndDevtype) {
  struct Row {
    const char* name;
    unsigned short linkType;
    bool wireless;
    const char* devtype;
    Type expected;
  };
  const std::vector<Row> rows = {
      {"loopback", ARPHRD_LOOPBACK, false, "", Type::loopback},
      {"ethernet", ARPHRD_ETHER, false, "", Type::wired},
      {"ethernet with another devtype", ARPHRD_ETHER, false, "vlan", Type::wired},
      {"Wi-Fi station", ARPHRD_ETHER, true, "wlan", Type::wifi},
      {"wireless seen only in sysfs", ARPHRD_ETHER, true, "", Type::wifi},
      {"raw-IP modem", ARPHRD_NONE, false, "wwan", Type::cellular},
      {"ethernet-framed modem", ARPHRD_ETHER, false, "wwan", Type::cellular},
      {"TUN device", ARPHRD_NONE, false, "", Type::other},
      {"PPP link", ARPHRD_PPP, false, "", Type::other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classifyLink(row.linkType, row.wireless, row.devtype), row.expected);
  }
}

// Both flags are needed: the row with only IFF_UP, up without carrier, is neither usable nor
// listed.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

AddressState global4(int index) {
  return {index, AF_INET, RT_SCOPE_UNIVERSE, IFA_F_PERMANENT};
}
// Flags default to 0, neither permanent nor tentative; the rows show 0 or IFA_F_PERMANENT counting
// and IFA_F_TENTATIVE not.
AddressState global6(int index, unsigned flags = 0) {
  return {index, AF_INET6, RT_SCOPE_UNIVERSE, flags};
}

TEST(EvaluatePath, UsableNeedsAnUpInterfaceWithAGlobalAddressAndADefaultRouteOfItsFamily) {
  struct Row {
    const char* name;
    PathSnapshot snapshot;
    std::vector<std::string> ignored;
    PathReport expected;
  };
  const LinkState eth{2, "eth0", kUp, Type::wired};
  const LinkState wlan{3, "wlan0", kUp, Type::wifi};
  // A snapshot is {links, addresses, default routes as {index, family}}. An interface is listed
  // once it is up with a global, non-tentative address, and usable needs a listed one with a
  // default route of that address's family; eth0's address twice and wlan0 given first still yield
  // one sorted list.
  const std::vector<Row> rows = {
      {"wired with an IPv4 default route",
       {{eth}, {global4(2)}, {{2, AF_INET}}},
       {},
       {true, {{"eth0", Type::wired}}}},
      {"an address but no default route",
       {{eth}, {global4(2)}, {}},
       {},
       {false, {{"eth0", Type::wired}}}},
      {"a default route over another interface",
       {{eth, wlan}, {global4(2)}, {{3, AF_INET}}},
       {},
       {false, {{"eth0", Type::wired}}}},
      {"the default route is IPv6, the address IPv4",
       {{eth}, {global4(2)}, {{2, AF_INET6}}},
       {},
       {false, {{"eth0", Type::wired}}}},
      {"only a link-local address",
       {{eth}, {{2, AF_INET6, RT_SCOPE_LINK, 0}}, {{2, AF_INET6}}},
       {},
       {false, {}}},
      {"a tentative IPv6 address",
       {{eth}, {global6(2, IFA_F_TENTATIVE)}, {{2, AF_INET6}}},
       {},
       {false, {}}},
      {"a settled IPv6 address",
       {{eth}, {global6(2, IFA_F_PERMANENT)}, {{2, AF_INET6}}},
       {},
       {true, {{"eth0", Type::wired}}}},
      {"up without carrier",
       {{{2, "eth0", IFF_UP, Type::wired}}, {global4(2)}, {{2, AF_INET}}},
       {},
       {false, {}}},
      {"administratively down",
       {{{2, "eth0", 0, Type::wired}}, {global4(2)}, {{2, AF_INET}}},
       {},
       {false, {}}},
      {"an ignored interface takes no part",
       {{eth, {9, "harbrix0", kUp, Type::other}}, {global4(2), global4(9)}, {{9, AF_INET}}},
       {"harbrix0"},
       {false, {{"eth0", Type::wired}}}},
      {"loopback is listed but never usable",
       {{{1, "lo", kUp, Type::loopback}}, {global4(1)}, {{1, AF_INET}}},
       {},
       {false, {{"lo", Type::loopback}}}},
      {"several interfaces in name order",
       {{wlan, eth}, {global4(3), global4(2), global4(2)}, {{3, AF_INET}}},
       {},
       {true, {{"eth0", Type::wired}, {"wlan0", Type::wifi}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(evaluatePath(row.snapshot, row.ignored), row.expected);
  }
}

TEST(PathSignature, NamesTheUsableWifiWiredAndCellularInterfaces) {
  struct Row {
    const char* name;
    PathReport report;
    std::string expected;
  };
  // The rows show an empty string when unusable; otherwise "usable", then type:name for the wired,
  // wifi and cellular interfaces only, with loopback and other left out.
  const std::vector<Row> rows = {
      {"unusable", {false, {{"eth0", Type::wired}}}, ""},
      {"usable, every kind",
       {true,
        {{"eth0", Type::wired},
         {"lo", Type::loopback},
         {"tun9", Type::other},
         {"wlan0", Type::wifi},
         {"wwan0", Type::cellular}}},
       "usable wired:eth0 wifi:wlan0 cellular:wwan0"},
      {"usable over an interface of another type only", {true, {{"ppp0", Type::other}}}, "usable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pathSignature(row.report), row.expected);
  }
  // The same names with another type are another network.
  EXPECT_NE(pathSignature({true, {{"eth0", Type::wired}}}),
            pathSignature({true, {{"eth0", Type::wifi}}}));
}

}  // namespace
}  // namespace harbrix::platform
