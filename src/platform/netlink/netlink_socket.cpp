/*
 * Sends one netlink message to the kernel and gathers its answer within a deadline. `open` makes a
 * bound socket with send and receive timeouts, and `adopt` wraps one made elsewhere. `request`,
 * `query` and `dump` set their flags and call `exchange`, which stamps the next sequence number,
 * sends once, then polls and receives datagrams until `takeAnswerPart` reports the answer complete
 * or failed, or the deadline passes. Results are 0 or a negative errno, with a readable reason
 * when one is asked for. The sequence counter and the optional `deadline_` are state shared by
 * every exchange on a socket.
 */
#include "platform/netlink/netlink_socket.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

namespace harbrix::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Large enough for any message the kernel sends in one datagram.
constexpr std::size_t kReceiveBufferSize = 1 << 16;

// Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval toTimeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

// Callback for mnl_attr_parse: keeps the text only of a NUL-terminated NLMSGERR_ATTR_MSG and
// returns MNL_CB_OK so the walk goes on; a later such attribute would overwrite an earlier one.
int collectExtAckMessage(const nlattr* attribute, void* data) {
  if (mnl_attr_get_type(attribute) == NLMSGERR_ATTR_MSG &&
      mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
    *static_cast<std::string*>(data) = mnl_attr_get_str(attribute);
  }
  return MNL_CB_OK;
}

// The kernel's explanation, when it added one (NETLINK_EXT_ACK).
std::string extAckMessage(const nlmsghdr* header, const nlmsgerr* failure) {
  std::string text;
  if (!(header->nlmsg_flags & NLM_F_ACK_TLVS)) return text;
  // The attributes follow the nlmsgerr, and unless NLM_F_CAPPED is set the echoed request's
  // payload sits between them: a 40-byte request adds 40 - 16 = 24 bytes to the offset.
  std::size_t offset = sizeof(nlmsgerr);
  if (!(header->nlmsg_flags & NLM_F_CAPPED)) {
    offset += failure->msg.nlmsg_len - sizeof(nlmsghdr);
  }
  // An echoed length that points past the message leaves the text empty instead of reading beyond
  // it.
  if (mnl_nlmsg_size(offset) > header->nlmsg_len) return text;
  mnl_attr_parse(header, static_cast<unsigned>(offset), collectExtAckMessage, &text);
  return text;
}

// Callers hold negative codes, so the sign is flipped back for strerror.
std::string errnoText(int code) {
  return std::strerror(-code);
}

}  // namespace

// Returns complete on a zero acknowledgement or a non-negative NLMSG_DONE, failed with `error` set
// negative, and more when the datagram ends first; `interrupted` is only ever set, so the caller
// starts it false.
AnswerPart takeAnswerPart(const void* data, std::size_t length, unsigned sequence, unsigned portId,
                          const NetlinkSocket::MessageHandler& onMessage, bool& interrupted,
                          int& error, std::string* kernelText) {
  // Walked here rather than by mnl_cb_run: that stops at the first message
  // marked interrupted, so the rest of a dump stays unread on the socket
  // (and the kernel refuses the next dump as busy), and it ignores the error
  // that closes a dump which failed part way.
  int left = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
  for (auto* header = static_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(header, left);
       header = mnl_nlmsg_next(header, &left)) {
    // Answers to an earlier request that timed out.
    if (header->nlmsg_seq != sequence || header->nlmsg_pid != portId) continue;
    // The kernel may mark only the closing message: it checks the state
    // again when it closes a dump.
    if (header->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
    if (header->nlmsg_type == NLMSG_DONE) {
      int status = 0;
      // A DONE without a whole int of payload leaves status 0 and counts as complete.
      if (mnl_nlmsg_get_payload_len(header) >= sizeof status) {
        std::memcpy(&status, mnl_nlmsg_get_payload(header), sizeof status);
      }
      if (status >= 0) return AnswerPart::complete;
      error = status;
      return AnswerPart::failed;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      nlmsgerr answer{};
      // An error message too short for its nlmsgerr is reported as -EBADMSG.
      if (mnl_nlmsg_get_payload_len(header) < sizeof answer) {
        error = -EBADMSG;
        return AnswerPart::failed;
      }
      std::memcpy(&answer, mnl_nlmsg_get_payload(header), sizeof answer);
      if (answer.error == 0) return AnswerPart::complete;
      // The sign is made negative whichever way the kernel sent it: 13 and -13 both give -13.
      error = answer.error < 0 ? answer.error : -answer.error;
      if (kernelText) *kernelText = extAckMessage(header, &answer);
      return AnswerPart::failed;
    }
    // Control messages other than DONE and ERROR are skipped; `request` passes an empty handler,
    // so its data messages are dropped.
    if (header->nlmsg_type >= NLMSG_MIN_TYPE && onMessage) onMessage(*header);
  }
  return AnswerPart::more;
}

NetlinkSocket::NetlinkSocket(UniqueFd fd, unsigned portId)
    : fd_(std::move(fd)), portId_(portId), sequence_(static_cast<unsigned>(std::time(nullptr))) {}

NetlinkSocket::~NetlinkSocket() = default;

// On any failure `*error` gets the negative errno and the result is null; bind with port 0 lets
// the kernel choose, so getsockname reads the port back for the sequence/port filter.
std::unique_ptr<NetlinkSocket> NetlinkSocket::open(unsigned groups, int* error, int protocol) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  socklen_t size = sizeof address;
  const timeval timeout = toTimeval(kIoTimeout);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) < 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
    *error = -errno;
    return nullptr;
  }
  // Optional: the kernel's own error texts, and acknowledgements that do not
  // echo the whole request back.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(std::move(fd), address.nl_pid));
}

// No timeouts or acknowledgement options are set here; the caller supplies the socket and its
// port.
std::unique_ptr<NetlinkSocket> NetlinkSocket::adopt(UniqueFd fd, unsigned portId) {
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(std::move(fd), portId));
}

int NetlinkSocket::request(nlmsghdr* message, std::string* reason) {
  message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  bool interrupted = false;
  return exchange(message, nullptr, &interrupted, reason);
}

int NetlinkSocket::query(nlmsghdr* message, const MessageHandler& onMessage, std::string* reason) {
  message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  bool interrupted = false;
  return exchange(message, onMessage, &interrupted, reason);
}

int NetlinkSocket::dump(nlmsghdr* message, const MessageHandler& onMessage, bool* interrupted,
                        std::string* reason) {
  // A dump asks for no NLM_F_ACK: its answer closes with NLMSG_DONE. `interrupted` must be
  // non-null, as `exchange` writes through it.
  message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
  return exchange(message, onMessage, interrupted, reason);
}

int NetlinkSocket::exchange(nlmsghdr* message, const MessageHandler& onMessage, bool* interrupted,
                            std::string* reason) {
  std::string ignored;
  std::string& why = reason ? *reason : ignored;
  message->nlmsg_seq = ++sequence_;
  // The per-request timeout, cut short by `deadline_` when that comes first.
  auto deadline = Clock::now() + kRequestTimeout;
  if (deadline_) {
    if (Clock::now() >= *deadline_) {
      why = "out of time before sending";
      return -ETIMEDOUT;
    }
    deadline = std::min(deadline, *deadline_);
  }
  // Plain send(): an unconnected netlink socket sends to the kernel.
  ssize_t sent = 0;
  do {
    sent = ::send(fd_.get(), message, message->nlmsg_len, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    // EAGAIN here means SO_SNDTIMEO ran out, so it is reported as a timeout.
    const int code = errno == EAGAIN || errno == EWOULDBLOCK ? -ETIMEDOUT : -errno;
    why = "netlink send failed: " + errnoText(code);
    return code;
  }

  std::vector<char> buffer(kReceiveBufferSize);
  while (true) {
    // Rounding up keeps 0.4 ms left from becoming a zero poll timeout.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) break;
    pollfd ready{fd_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(remaining.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      const int code = -errno;
      why = "netlink poll failed: " + errnoText(code);
      return code;
    }
    if (polled == 0) break;
    // MSG_TRUNC: the datagram's whole length, so one cut short is seen.
    const ssize_t received = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      const int code = -errno;
      why = "netlink receive failed: " + errnoText(code);
      return code;
    }
    // With MSG_TRUNC a 70000-byte datagram reports 70000 against the 65536-byte buffer.
    if (static_cast<std::size_t>(received) > buffer.size()) {
      why = "netlink answer larger than the receive buffer";
      return -ENOSPC;
    }
    int error = 0;
    std::string kernelText;
    // Each datagram is walked whole, so one holding the closing message settles the answer.
    switch (takeAnswerPart(buffer.data(), static_cast<std::size_t>(received), message->nlmsg_seq,
                           portId_, onMessage, *interrupted, error, &kernelText)) {
      case AnswerPart::complete:
        return 0;
      case AnswerPart::failed:
        why = errnoText(error);
        if (!kernelText.empty()) why += " (" + kernelText + ")";
        return error;
      case AnswerPart::more:
        break;
    }
  }
  // Reached when the deadline passes; late answers left on the socket are skipped by the sequence
  // check of the next exchange.
  why = "no answer from the kernel in time";
  return -ETIMEDOUT;
}

}  // namespace harbrix::platform
