// Dump answers as the kernel may send them, fed to the reader without a
// socket: where the kernel marks an interrupted dump, how it reports one that
// failed part way, and attributes whose lengths do not fit.

#include "platform/pathmonitor/path_snapshot_reader.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace harbrix::platform {
namespace {

// The sequence and port takeAnswerPart is told to expect; messages built with kSequence - 1 stand
// for answers to an earlier request.
constexpr unsigned kSequence = 7;
constexpr unsigned kPort = 4242;

// Netlink messages one after the other, as one received buffer holds them.
class Answer {
 public:
  nlmsghdr* put(std::uint16_t type, std::uint16_t flags = NLM_F_MULTI,
                unsigned sequence = kSequence) {
    // Messages go one after another in data_ and are closed by end(), so several fit in one
    // received buffer.
    nlmsghdr* header = mnl_nlmsg_put_header(data_ + used_);
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    header->nlmsg_seq = sequence;
    header->nlmsg_pid = kPort;
    last_ = header;
    return header;
  }
  // Closes the message put last.
  Answer& end() {
    used_ += MNL_ALIGN(last_->nlmsg_len);
    return *this;
  }
  Answer& link(const char* name, unsigned sequence = kSequence) {
    nlmsghdr* header = put(RTM_NEWLINK, NLM_F_MULTI, sequence);
    // Index 2 and ARPHRD_NONE; the name follows as a NUL-terminated IFLA_IFNAME attribute.
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    info->ifi_index = 2;
    info->ifi_type = ARPHRD_NONE;
    mnl_attr_put_strz(header, IFLA_IFNAME, name);
    return end();
  }
  Answer& done(int status, std::uint16_t flags = NLM_F_MULTI) {
    // The status after the header tells the kind of end: 0 completes the dump, a negative errno
    // such as -EMSGSIZE marks one that failed part way.
    nlmsghdr* header = put(NLMSG_DONE, flags);
    *static_cast<int*>(mnl_nlmsg_put_extra_header(header, sizeof(int))) = status;
    return end();
  }
  Answer& error(int code) {
    // Flags 0, unlike the dump's parts: the whole request refused, with `code` as its negative
    // errno.
    nlmsghdr* header = put(NLMSG_ERROR, 0);
    auto* answer = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(header, sizeof(nlmsgerr)));
    answer->error = code;
    return end();
  }
  // A default IPv4 route with next hops over these interface indexes; a hop
  // of index 0 claims more room than is left.
  Answer& multipathRoute(const std::vector<int>& hops) {
    nlmsghdr* header = put(RTM_NEWROUTE);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    route->rtm_family = AF_INET;
    route->rtm_type = RTN_UNICAST;
    // Each rtnexthop is appended inside the open RTA_MULTIPATH nest; mnl_attr_nest_end then sets
    // the nest's length from the message tail to cover them.
    nlattr* nest = mnl_attr_nest_start(header, RTA_MULTIPATH);
    for (int index : hops) {
      auto* hop = static_cast<rtnexthop*>(mnl_nlmsg_put_extra_header(header, sizeof(rtnexthop)));
      // Each hop really takes 8 bytes; with hops {4, 0} the second claims 200 of the 8 left, and
      // the row expects only the route over index 4.
      hop->rtnh_len = index == 0 ? 200 : sizeof(rtnexthop);
      hop->rtnh_ifindex = index;
    }
    mnl_attr_nest_end(header, nest);
    return end();
  }
  // A link whose name attribute `change` spoils.
  Answer& spoiledLink(const std::function<void(nlmsghdr*, nlattr*)>& change) {
    nlmsghdr* header = put(RTM_NEWLINK);
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    info->ifi_index = 3;
    info->ifi_type = ARPHRD_NONE;
    // The message tail before the attribute is put is where the attribute begins, so `name` points
    // at it when `change` runs.
    auto* name = static_cast<nlattr*>(mnl_nlmsg_get_payload_tail(header));
    mnl_attr_put_strz(header, IFLA_IFNAME, "hrxbad0");
    change(header, name);
    return end();
  }

  void markInterrupted() {
    // Every message written so far gets NLM_F_DUMP_INTR, walked by aligned length as a reader
    // would.
    for (std::size_t at = 0; at < used_;) {
      auto* header = reinterpret_cast<nlmsghdr*>(data_ + at);
      header->nlmsg_flags |= NLM_F_DUMP_INTR;
      at += MNL_ALIGN(header->nlmsg_len);
    }
  }

  const char* data() const { return data_; }
  std::size_t size() const { return used_; }

 private:
  alignas(nlmsghdr) char data_[4096] = {};
  std::size_t used_ = 0;
  nlmsghdr* last_ = nullptr;
};

TEST(DumpAnswer, EndsInterruptsFailsOrSkipsAsTheKernelSays) {
  struct Row {
    const char* name;
    Answer answer;
    AnswerPart expected;
    bool interrupted;
    int error;
    std::size_t links;
    std::size_t routes;
  };
  std::vector<Row> rows;
  // Each answer is built in place, so its rows must not move meanwhile.
  rows.reserve(16);
  rows.push_back({"a link and the end", {}, AnswerPart::complete, false, 0, 1, 0});
  rows.back().answer.link("hrxt0").done(0);
  rows.push_back({"a link, the answer going on", {}, AnswerPart::more, false, 0, 1, 0});
  rows.back().answer.link("hrxt0");
  rows.push_back(
      {"a link marked interrupted, then the end", {}, AnswerPart::complete, true, 0, 1, 0});
  rows.back().answer.link("hrxt0").done(0);
  rows.back().answer.markInterrupted();
  rows.push_back(
      {"only the closing message marked interrupted", {}, AnswerPart::complete, true, 0, 0, 0});
  rows.back().answer.done(0, NLM_F_MULTI | NLM_F_DUMP_INTR);
  rows.push_back({"a dump that failed part way", {}, AnswerPart::failed, false, -EMSGSIZE, 1, 0});
  rows.back().answer.link("hrxt0").done(-EMSGSIZE);
  rows.push_back({"the request refused", {}, AnswerPart::failed, false, -EBUSY, 0, 0});
  rows.back().answer.error(-EBUSY);
  rows.push_back({"an answer to an earlier request", {}, AnswerPart::more, false, 0, 0, 0});
  // With no DONE after it, an answer to the earlier request is skipped and the part reads as more
  // to come, adding no link.
  rows.back().answer.link("hrxt0", kSequence - 1);
  rows.push_back({"a name without its terminating NUL", {}, AnswerPart::complete, false, 0, 0, 0});
  rows.back()
      .answer
      .spoiledLink([](nlmsghdr*, nlattr* name) {
        // mnl_attr_put_strz stored "hrxbad0" and its NUL; overwriting the last payload byte
        // removes the NUL, and the reader must drop the link yet complete the answer.
        static_cast<char*>(mnl_attr_get_payload(name))[mnl_attr_get_payload_len(name) - 1] = 'x';
      })
      .done(0);
  rows.push_back(
      {"a name attribute longer than its message", {}, AnswerPart::complete, false, 0, 0, 0});
  // An nla_len of 300 runs past the end of the message; the link is dropped while the DONE after
  // it still ends the answer.
  rows.back().answer.spoiledLink([](nlmsghdr*, nlattr* name) { name->nla_len = 300; }).done(0);
  rows.push_back({"a route over two next hops", {}, AnswerPart::complete, false, 0, 0, 2});
  rows.back().answer.multipathRoute({4, 5}).done(0);
  rows.push_back({"a next hop longer than the rest", {}, AnswerPart::complete, false, 0, 0, 1});
  rows.back().answer.multipathRoute({4, 0}).done(0);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PathSnapshot snapshot;
    bool interrupted = false;
    int error = 0;
    // Every message takeAnswerPart accepts goes to takeSnapshotEntry, so the counts of links and
    // routes show which ones it let through.
    const auto take = [&](const nlmsghdr& message) { takeSnapshotEntry(message, snapshot); };
    EXPECT_EQ(takeAnswerPart(row.answer.data(), row.answer.size(), kSequence, kPort, take,
                             interrupted, error),
              row.expected);
    EXPECT_EQ(interrupted, row.interrupted);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(snapshot.links.size(), row.links);
    EXPECT_EQ(snapshot.defaultRoutes.size(), row.routes);
  }
}

}  // namespace
}  // namespace harbrix::platform
