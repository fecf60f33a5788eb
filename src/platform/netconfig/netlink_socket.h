#pragma once
// A NETLINK_ROUTE socket (libmnl) that sends one request at a time and waits
// for the kernel's acknowledgement, never longer than a fixed bound.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct mnl_socket;
struct nlmsghdr;

namespace harbrix::platform {

class NetlinkSocket {
 public:
  // Every send and receive gives up after this; a request as a whole after
  // kRequestTimeout, so no caller can block indefinitely on the kernel.
  static constexpr std::chrono::milliseconds kIoTimeout{1500};
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};

  // Opens a socket in the calling thread's network namespace.
  static std::unique_ptr<NetlinkSocket> open(std::string* error);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // While set: a request made after this point fails with ETIMEDOUT without
  // being sent, and a request waiting for its answer gives up at it.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }

  // Sends `message` (type, flags and payload set by the caller; this adds
  // NLM_F_REQUEST | NLM_F_ACK and the sequence number) and waits for its
  // acknowledgement. Returns 0, or the kernel's errno (positive) with *error
  // set to `what` followed by the reason, the kernel's own text when it sent
  // one. A timeout returns ETIMEDOUT.
  int request(nlmsghdr* message, const std::string& what, std::string* error);

 private:
  explicit NetlinkSocket(mnl_socket* socket);
  mnl_socket* socket_;
  unsigned portId_;
  unsigned sequence_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace harbrix::platform
