#pragma once
// A netlink socket (libmnl; NETLINK_ROUTE unless asked otherwise) that makes
// one request at a time and reads its whole answer: an acknowledged change,
// or a dump in as many receives as the kernel needs. No wait is unbounded,
// a signal does not cut one short, and what answers an earlier request that
// gave up is skipped.
//
// Results follow the errno convention: 0, or -errno.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/unique_fd.h"

struct nlmsghdr;

namespace harbrix::platform {

class NetlinkSocket {
 public:
  // Every send and receive gives up after this; a request as a whole after
  // kRequestTimeout, so no caller can block indefinitely on the kernel.
  static constexpr std::chrono::milliseconds kIoTimeout{1500};
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};

  // Each message of an answer that carries data (not the acknowledgement,
  // not the end of a dump).
  using MessageHandler = std::function<void(const nlmsghdr&)>;

  // Opens a socket in the calling thread's network namespace, subscribed to
  // the multicast `groups` (RTMGRP_*, 0 for none), of the netlink `protocol`
  // (0 is NETLINK_ROUTE; NETLINK_SOCK_DIAG asks about the namespace's
  // sockets). nullptr with *error set to -errno on failure.
  static std::unique_ptr<NetlinkSocket> open(unsigned groups, int* error, int protocol = 0);
  // A socket over `fd`, already connected to a peer that answers as the
  // kernel does, for messages addressed to `portId` (a test's stand-in for
  // the kernel on a socket pair).
  static std::unique_ptr<NetlinkSocket> adopt(UniqueFd fd, unsigned portId);

  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // For poll(); multicast events are read from it directly.
  int fd() const { return fd_.get(); }

  // While set: a request made after this point fails with -ETIMEDOUT without
  // being sent, and a request waiting for its answer gives up at it.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }

  // Sends `message` (type, flags and payload set by the caller; this adds
  // NLM_F_REQUEST | NLM_F_ACK and the sequence number) and waits for its
  // acknowledgement. Returns 0 or -errno (-ETIMEDOUT when no answer came in
  // time); on failure *reason (when given) says why, with the kernel's own
  // text when it sent one.
  int request(nlmsghdr* message, std::string* reason = nullptr);

  // Like request(), for a question about one object (RTM_GETROUTE towards an
  // address, RTM_GETLINK of one index): the kernel's answer, before its
  // acknowledgement, goes to `onMessage`.
  int query(nlmsghdr* message, const MessageHandler& onMessage, std::string* reason = nullptr);

  // Sends the dump request `message` (this adds NLM_F_REQUEST | NLM_F_DUMP
  // and the sequence number) and hands every entry of the answer to
  // `onMessage`. *interrupted is set when the kernel marked any message as
  // interrupted (the state changed while it dumped; the entries may not fit
  // together). Returns 0 or -errno, also the error of a dump that failed
  // part way.
  int dump(nlmsghdr* message, const MessageHandler& onMessage, bool* interrupted,
           std::string* reason = nullptr);

 private:
  NetlinkSocket(UniqueFd fd, unsigned portId);
  int exchange(nlmsghdr* message, const MessageHandler& onMessage, bool* interrupted,
               std::string* reason);

  UniqueFd fd_;
  unsigned portId_;
  unsigned sequence_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// What one received buffer of an answer means for the request `sequence`
// made from `portId`. Messages of another request or port are skipped;
// entries go to `onMessage`; `interrupted` is set when the kernel marked
// any message, the closing one included, as interrupted. On `failed`,
// `error` holds -errno and *kernelText (when given) the kernel's own
// explanation, when it sent one.
enum class AnswerPart { more, complete, failed };
AnswerPart takeAnswerPart(const void* data, std::size_t length, unsigned sequence, unsigned portId,
                          const NetlinkSocket::MessageHandler& onMessage, bool& interrupted,
                          int& error, std::string* kernelText = nullptr);

}  // namespace harbrix::platform
