/*
 * Wraps a libmnl NETLINK_ROUTE socket and runs one request at a time. open() creates and binds the
 * socket, sets its send and receive timeouts and asks for extended acknowledgements. request()
 * then sends a message and reads replies until an NLMSG_ERROR that carries the message's own
 * sequence number and port id. The sequence counter goes up by one per request, so a late answer
 * to an earlier request that timed out is skipped. The optional deadline_ set through
 * setDeadline() decides whether a request is sent at all and how long it may wait.
 */
#include "platform/netconfig/netlink_socket.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace harbrix::platform {

namespace {

// Splits milliseconds into seconds and microseconds for SO_RCVTIMEO and SO_SNDTIMEO; for example
// 1500 ms becomes 1 s and 500000 µs.
timeval toTimeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

// Callback for mnl_attr_parse: keeps the NLMSGERR_ATTR_MSG text only if it validates as a
// NUL-terminated string, and always returns MNL_CB_OK so the other attributes are still walked.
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
  // The attributes come after the nlmsgerr; with NLM_F_CAPPED only the request's header is echoed,
  // and that header is already inside nlmsgerr, otherwise the echoed payload (nlmsg_len minus the
  // header) comes first.
  std::size_t offset = sizeof(nlmsgerr);
  if (!(header->nlmsg_flags & NLM_F_CAPPED)) {
    offset += failure->msg.nlmsg_len - sizeof(nlmsghdr);
  }
  // An offset past the end of the message would make attribute parsing read beyond it, so no text
  // is returned.
  if (mnl_nlmsg_size(offset) > header->nlmsg_len) return text;
  mnl_attr_parse(header, static_cast<unsigned>(offset), collectExtAckMessage, &text);
  return text;
}

}  // namespace

// portId_ is the address libmnl bound the socket to; request() needs it to match replies.
NetlinkSocket::NetlinkSocket(mnl_socket* socket)
    : socket_(socket),
      portId_(mnl_socket_get_portid(socket)),
      sequence_(static_cast<unsigned>(std::time(nullptr))) {}

NetlinkSocket::~NetlinkSocket() { mnl_socket_close(socket_); }

// Each failure closes the socket before returning nullptr, so the returned object is the only
// owner of a socket.
std::unique_ptr<NetlinkSocket> NetlinkSocket::open(std::string* error) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!socket) {
    *error = std::string("cannot open a netlink socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    *error = std::string("cannot bind a netlink socket: ") + std::strerror(errno);
    mnl_socket_close(socket);
    return nullptr;
  }
  int fd = mnl_socket_get_fd(socket);
  timeval timeout = toTimeval(kIoTimeout);
  int on = 1;
  // With these timeouts a blocked send or receive gives up with EAGAIN, which request() treats as
  // a timeout or a reason to poll again.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
    *error = std::string("cannot set netlink socket timeouts: ") + std::strerror(errno);
    mnl_socket_close(socket);
    return nullptr;
  }
  // Optional: the kernel's own error texts, and acknowledgements that do not
  // echo the whole request back.
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(socket));
}

int NetlinkSocket::request(nlmsghdr* message, const std::string& what, std::string* error) {
  message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  message->nlmsg_seq = ++sequence_;
  auto fail = [&](int code, const std::string& reason) {
    *error = what + ": " + reason;
    return code;
  };
  // The wait is bounded by kRequestTimeout from now, or by deadline_ if that comes sooner; for
  // example, with 500 ms left before deadline_ the wait ends after 500 ms.
  auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  if (deadline_) {
    if (std::chrono::steady_clock::now() >= *deadline_) {
      return fail(ETIMEDOUT, "out of time before sending");
    }
    deadline = std::min(deadline, *deadline_);
  }
  if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) {
    // EAGAIN here means SO_SNDTIMEO expired, so it is reported as ETIMEDOUT.
    int code = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
    return fail(code, std::string("netlink send failed: ") + std::strerror(code));
  }

  // Aligned for nlmsghdr so that headers in the buffer can be read in place.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  while (true) {
    // Rounded up so that less than a millisecond left still polls for 1 ms instead of 0.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) break;
    pollfd ready{mnl_socket_get_fd(socket_), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(remaining.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      int code = errno;
      return fail(code, std::string("netlink poll failed: ") + std::strerror(code));
    }
    if (polled == 0) break;
    ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (received < 0) {
      // An interrupted or timed-out receive returns to the loop, which works out the remaining
      // time again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      int code = errno;
      return fail(code, std::string("netlink receive failed: ") + std::strerror(code));
    }
    int unread = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
         mnl_nlmsg_ok(header, unread); header = mnl_nlmsg_next(header, &unread)) {
      // Answers to an earlier request that timed out are skipped.
      if (header->nlmsg_seq != message->nlmsg_seq || header->nlmsg_pid != portId_) continue;
      // Only NLMSG_ERROR carries the acknowledgement; other messages with this sequence number are
      // passed over.
      if (header->nlmsg_type != NLMSG_ERROR) continue;
      if (header->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
        return fail(EPROTO, "malformed netlink acknowledgement");
      }
      const auto* failure = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
      // An error of 0 is the positive acknowledgement; otherwise the kernel sends a negative
      // errno, flipped here to a positive code.
      if (failure->error == 0) return 0;
      int code = -failure->error;
      std::string reason = std::strerror(code);
      std::string kernelText = extAckMessage(header, failure);
      if (!kernelText.empty()) reason += " (" + kernelText + ")";
      return fail(code, reason);
    }
  }
  // Reached when poll() times out or the remaining time runs out before a matching acknowledgement
  // arrives.
  return fail(ETIMEDOUT, "no answer from the kernel in time");
}

}  // namespace harbrix::platform
