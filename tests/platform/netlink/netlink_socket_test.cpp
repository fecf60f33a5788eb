// The request loop against a stand-in for the kernel on a socket pair: the
// faults of the loop itself (answers in several parts, answers to an earlier
// request, the kernel's error and text, signals, silence), which a real
// kernel shows only by chance.

#include "platform/netlink/netlink_socket.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace harbrix::platform {
namespace {

// The port handed to adopt() and stamped into each answer's nlmsg_pid; the dump test also sends
// one entry to kPort + 1 and expects the socket not to count it.
constexpr unsigned kPort = 4242;

// One datagram of the stand-in's answer.
class Datagram {
 public:
  // Appends one dump entry: an RTM_NEWLINK marked NLM_F_MULTI with an all-zero ifinfomsg. A caller
  // that passes another port makes it an answer meant for some other socket.
  Datagram& entry(unsigned sequence, unsigned port = kPort) {
    nlmsghdr* header = put(RTM_NEWLINK, NLM_F_MULTI, sequence, port);
    mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg));
    return end();
  }
  Datagram& done(unsigned sequence) {
    // NLMSG_DONE carries an int status after its header, and 0 there means the dump ended without
    // error.
    nlmsghdr* header = put(NLMSG_DONE, NLM_F_MULTI, sequence, kPort);
    *static_cast<int*>(mnl_nlmsg_put_extra_header(header, sizeof(int))) = 0;
    return end();
  }
  // An acknowledgement; with `text`, the kernel's explanation of its error.
  Datagram& ack(unsigned sequence, int error, const char* text = nullptr) {
    // NLM_F_CAPPED says the echoed request is only its header, which is why msg.nlmsg_len is
    // sizeof(nlmsghdr). NLM_F_ACK_TLVS is set only when a text attribute follows.
    nlmsghdr* header =
        put(NLMSG_ERROR, text ? NLM_F_CAPPED | NLM_F_ACK_TLVS : NLM_F_CAPPED, sequence, kPort);
    auto* answer = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(header, sizeof(nlmsgerr)));
    answer->error = error;
    answer->msg.nlmsg_len = sizeof(nlmsghdr);
    // mnl_attr_put_strz grows nlmsg_len by the NUL-terminated attribute, so end() steps past the
    // text as well.
    if (text) mnl_attr_put_strz(header, NLMSGERR_ATTR_MSG, text);
    return end();
  }
  const char* data() const { return data_; }
  std::size_t size() const { return used_; }

 private:
  // Each message starts at used_, the aligned end of the one before, so one datagram can carry
  // several messages; last_ keeps the open one for end().
  nlmsghdr* put(std::uint16_t type, std::uint16_t flags, unsigned sequence, unsigned port) {
    last_ = mnl_nlmsg_put_header(data_ + used_);
    last_->nlmsg_type = type;
    last_->nlmsg_flags = flags;
    last_->nlmsg_seq = sequence;
    last_->nlmsg_pid = port;
    return last_;
  }
  Datagram& end() {
    // Steps by the aligned length, as a reader walking the buffer does: an entry is a 16-byte
    // header plus a 16-byte ifinfomsg, taking 32 bytes; a DONE is 16 + 4 = 20.
    used_ += MNL_ALIGN(last_->nlmsg_len);
    return *this;
  }
  // The alignment lets put() treat any aligned offset in data_ as an nlmsghdr.
  alignas(nlmsghdr) char data_[1024] = {};
  std::size_t used_ = 0;
  nlmsghdr* last_ = nullptr;
};

// The socket under test and the end that plays the kernel.
class NetlinkSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    // SOCK_SEQPACKET keeps the boundaries of each send(), as netlink datagrams have them, so an
    // answer spread over several sends arrives in as many receives.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    socket_ = NetlinkSocket::adopt(UniqueFd(ends[0]), kPort);
    kernel_.reset(ends[1]);
  }
  void TearDown() override {
    // Covers tests whose assertions return before they join; a std::thread destroyed while still
    // joinable terminates the process.
    if (peer_.joinable()) peer_.join();
  }

  // Waits for the next request and returns its sequence number.
  unsigned takeRequest() {
    alignas(nlmsghdr) char buffer[512];
    const ssize_t received = ::recv(kernel_.get(), buffer, sizeof buffer, 0);
    // A failed or short receive yields 0, and the deadline test checks that a request was heard by
    // its sequence being nonzero.
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return 0;
    return reinterpret_cast<const nlmsghdr*>(buffer)->nlmsg_seq;
  }
  void send(const Datagram& datagram) {
    ASSERT_EQ(::send(kernel_.get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }

  static nlmsghdr* startRequest(char* buffer) {
    // A bare RTM_GETLINK with no flags and no sequence, so the tests see which flags and sequence
    // the socket itself sets.
    nlmsghdr* header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_GETLINK;
    mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg));
    return header;
  }

  std::unique_ptr<NetlinkSocket> socket_;
  UniqueFd kernel_;
  std::thread peer_;
};

TEST_F(NetlinkSocketTest, ReadsADumpAcrossSeveralReceivesAndSkipsAnswersToAnEarlierRequest) {
  // The peer first sends a whole dump for sequence - 1, whose DONE must not end this one, then
  // spreads this dump over three datagrams; of five entries only the three at this sequence and
  // port count.
  peer_ = std::thread([this] {
    const unsigned sequence = takeRequest();
    send(Datagram().entry(sequence - 1).done(sequence - 1));
    send(Datagram().entry(sequence).entry(sequence, kPort + 1).entry(sequence));
    send(Datagram().entry(sequence));
    send(Datagram().done(sequence));
  });
  alignas(nlmsghdr) char buffer[256];
  int entries = 0;
  bool interrupted = false;
  EXPECT_EQ(socket_->dump(
                startRequest(buffer), [&](const nlmsghdr&) { ++entries; }, &interrupted),
            0);
  EXPECT_EQ(entries, 3);
  EXPECT_FALSE(interrupted);
}

TEST_F(NetlinkSocketTest, ReturnsTheKernelsNegativeErrnoWithItsOwnText) {
  struct Row {
    const char* name;
    int error;         // as the kernel sends it
    const char* text;  // the kernel's explanation, if any
    int expected;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"refused with a text", -EEXIST, "route already there", -EEXIST,
       std::string(std::strerror(EEXIST)) + " (route already there)"},
      {"refused without one", -EPERM, nullptr, -EPERM, std::strerror(EPERM)},
      {"acknowledged", 0, nullptr, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // peer_ is reused on every row; the join at the end of the loop body must come before the next
    // assignment, since assigning to a joinable std::thread terminates.
    peer_ = std::thread([&] { send(Datagram().ack(takeRequest(), row.error, row.text)); });
    alignas(nlmsghdr) char buffer[256];
    std::string reason;
    EXPECT_EQ(socket_->request(startRequest(buffer), &reason), row.expected);
    EXPECT_EQ(reason, row.reason);
    peer_.join();
  }
}

TEST_F(NetlinkSocketTest, AQueryHandsOverItsAnswerAndEndsAtTheAcknowledgement) {
  // An entry and an ack for sequence - 1 come first; the query must skip both and stop only at its
  // own ack, having handed over exactly one entry.
  peer_ = std::thread([this] {
    const unsigned sequence = takeRequest();
    send(Datagram().entry(sequence - 1).ack(sequence - 1, 0));
    send(Datagram().entry(sequence));
    send(Datagram().ack(sequence, 0));
  });
  alignas(nlmsghdr) char buffer[256];
  int entries = 0;
  nlmsghdr* request = startRequest(buffer);
  EXPECT_EQ(socket_->query(request, [&](const nlmsghdr&) { ++entries; }), 0);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(request->nlmsg_flags & (NLM_F_ACK | NLM_F_DUMP), NLM_F_ACK)
      << "one object, acknowledged";
  peer_.join();

  // A refusal with no entries before it: the query returns the kernel's -ENODEV and calls the
  // callback never.
  peer_ = std::thread([this] { send(Datagram().ack(takeRequest(), -ENODEV)); });
  entries = 0;
  EXPECT_EQ(socket_->query(startRequest(buffer), [&](const nlmsghdr&) { ++entries; }), -ENODEV);
  EXPECT_EQ(entries, 0);
}

// Atomic because the handler increments it on the waiting thread while the peer thread polls it.
std::atomic<int> signalsCaught{0};

// Whether thread `tid` is asleep in the kernel ('S' in its stat line).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the last ')', not the first, because the command name in parentheses
  // may itself hold ')'; close + 2 skips ") ".
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST_F(NetlinkSocketTest, ASignalDuringTheWaitDoesNotEndIt) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { ++signalsCaught; };
  // No SA_RESTART: the wait returns EINTR, as under any handler that asks for that.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // pthread_kill aims the signal at this thread, while the kernel thread id is what
  // /proc/self/task lists.
  const pthread_t waiter = ::pthread_self();
  const auto waiterTid = static_cast<pid_t>(::syscall(SYS_gettid));
  signalsCaught = 0;
  peer_ = std::thread([&] {
    // The peer signals only once the waiter sleeps in its receive and answers only after the
    // handler has run, so the request must resume its wait after EINTR and still see the ack.
    const unsigned sequence = takeRequest();
    // Asleep after sending: waiting for the answer.
    while (!sleeping(waiterTid)) sched_yield();
    ::pthread_kill(waiter, SIGUSR1);
    while (signalsCaught == 0) sched_yield();
    send(Datagram().ack(sequence, 0));
  });
  alignas(nlmsghdr) char buffer[256];
  std::string reason;
  EXPECT_EQ(socket_->request(startRequest(buffer), &reason), 0) << reason;
  EXPECT_EQ(signalsCaught, 1);
  peer_.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(NetlinkSocketTest, GivesUpAtTheDeadlineAndSendsNothingOnceItHasPassed) {
  using namespace std::chrono_literals;
  unsigned heard = 0;
  peer_ = std::thread([&] { heard = takeRequest(); });  // and never answers
  // The peer takes the request and never answers, so only the deadline 200 ms ahead can end the
  // wait.
  socket_->setDeadline(std::chrono::steady_clock::now() + 200ms);
  alignas(nlmsghdr) char buffer[256];
  std::string reason;
  EXPECT_EQ(socket_->request(startRequest(buffer), &reason), -ETIMEDOUT);
  EXPECT_EQ(reason, "no answer from the kernel in time");
  peer_.join();
  EXPECT_NE(heard, 0u);

  // The deadline has now passed, so the request must fail before sending; the non-blocking receive
  // then finds the kernel's end empty.
  EXPECT_EQ(socket_->request(startRequest(buffer), &reason), -ETIMEDOUT);
  EXPECT_EQ(reason, "out of time before sending");
  char none[64];
  EXPECT_EQ(::recv(kernel_.get(), none, sizeof none, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace harbrix::platform
