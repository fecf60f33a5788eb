#include "platform/netext/framed_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "shared/descriptor_passing.h"

namespace harbrix::platform {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxQueuedFds = 4;
constexpr std::size_t kMaxDescriptorsPerMessage = 253;  // the kernel's SCM_MAX_FD
// Reads per wake-up, so that one busy peer cannot starve the others on the loop.
constexpr int kReadsPerWakeup = 8;
// A peer that stops reading is dropped rather than buffered without end.
constexpr std::size_t kMaxOutgoingBytes = 8 * kMaxFrameBytes;
// Past this much unread, the peer's requests wait until it reads.
constexpr std::size_t kPauseOutgoingBytes = 2 * kMaxFrameBytes;
constexpr int kMessagesPerTurn = 16;
// What a message costs a share beyond its bytes: handling it and answering.
constexpr std::size_t kMessageCost = 1024;
}  // namespace

std::shared_ptr<ReadShare> ReadShare::create(asio::io_context& loop, std::size_t bytesPerRound) {
  return std::shared_ptr<ReadShare>(new ReadShare(loop, bytesPerRound));
}

ReadShare::ReadShare(asio::io_context& loop, std::size_t bytesPerRound)
    : loop_(loop),
      perRound_(static_cast<std::ptrdiff_t>(bytesPerRound)),
      left_(static_cast<std::ptrdiff_t>(bytesPerRound)) {}

void ReadShare::wait(const std::shared_ptr<FramedChannel>& channel) {
  waiting_.push_back(channel);
  passOn();
}

void ReadShare::passOn() {
  // Those that ended while they waited have no turn to take.
  while (!waiting_.empty()) {
    auto channel = waiting_.front().lock();
    if (channel && channel->open_) break;
    waiting_.pop_front();
  }
  if (waiting_.empty()) return;
  if (exhausted()) {
    // Whatever spent it (a turn that closed its channel, paused it, or
    // queued it again), the next turn comes with the refill.
    postRefill();
    return;
  }
  auto channel = waiting_.front().lock();
  waiting_.pop_front();
  channel->postTurn();
}

void ReadShare::postRefill() {
  if (refillPosted_) return;
  // Posted behind everything the loop has to do now: the others' turns come
  // first, and so does a look at which sockets became readable.
  refillPosted_ = true;
  asio::post(loop_, [self = shared_from_this()] { self->refill(); });
}

void ReadShare::refill() {
  refillPosted_ = false;
  if (waiting_.empty()) return;
  left_ = std::min(left_ + perRound_, perRound_);
  // Still spent after a message larger than a round: another round.
  passOn();
}

std::shared_ptr<FramedChannel> FramedChannel::create(asio::io_context& loop, UniqueFd socket) {
  return std::shared_ptr<FramedChannel>(new FramedChannel(loop, std::move(socket)));
}

FramedChannel::FramedChannel(asio::io_context& loop, UniqueFd socket)
    : socket_(loop, socket.release()), stallTimer_(loop) {
  const int flags = fcntl(socket_.native_handle(), F_GETFL);
  if (flags >= 0) fcntl(socket_.native_handle(), F_SETFL, flags | O_NONBLOCK);
}

FramedChannel::~FramedChannel() {
  close();
}

void FramedChannel::start(MessageHandler onMessage, CloseHandler onClose) {
  onMessage_ = std::move(onMessage);
  onClose_ = std::move(onClose);
  waitReadable();
}

void FramedChannel::refuseDescriptors(std::function<void(UniqueFd)> dispose, bool socketToo) {
  dispose_ = std::move(dispose);
  disposeSocket_ = socketToo;
  if (socketToo) {
    // An out-of-band byte is read in line, where the look ahead sees what it
    // carries; otherwise a read skips it, and drops its descriptors here.
    const int inLine = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_OOBINLINE, &inLine, sizeof inLine);
  }
}

void FramedChannel::close() {
  if (!open_) return;
  open_ = false;
  asio::error_code ignored;
  socket_.cancel(ignored);
  stallTimer_.cancel();
  if (dispose_ && disposeSocket_) {
    // Descriptors the peer passed may still wait in the socket's queue. The
    // peer learns of the end now, whenever the close completes.
    UniqueFd fd(socket_.release());
    ::shutdown(fd.get(), SHUT_RDWR);
    dispose_(std::move(fd));
  } else {
    socket_.close(ignored);
  }
  for (auto& fd : receivedFds_) {
    if (dispose_) dispose_(std::move(fd));
  }
  receivedFds_.clear();
  outgoing_.clear();
  // A channel of the share may wait for the turn this one would have passed on.
  if (share_) share_->passOn();
  // Handlers may hold the last reference to their owner; drop them after the
  // loop finished with this call.
  onMessage_ = nullptr;
}

void FramedChannel::fail(const std::string& reason) {
  if (!open_) return;
  auto onClose = std::move(onClose_);
  onClose_ = nullptr;
  close();
  if (onClose) onClose(reason);
}

void FramedChannel::failLater(const std::string& reason) {
  // Called from send(), whose caller may be iterating over its channels: close
  // now, tell the owner once that call is over.
  if (!open_) return;
  auto onClose = std::move(onClose_);
  onClose_ = nullptr;
  close();
  if (onClose) {
    asio::post(socket_.get_executor(), [onClose = std::move(onClose), reason] { onClose(reason); });
  }
}

void FramedChannel::waitReadable() {
  if (!open_) return;
  socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const asio::error_code& ec) {
                       if (ec || !self->open_) return;
                       self->readAvailable();
                     });
}

bool FramedChannel::paused() const {
  return outgoingBytes_ > kPauseOutgoingBytes;
}

// One turn: the messages already decoded, then what the socket holds, at most
// kMessagesPerTurn of them and what the share allows. A peer whose replies
// pile up unread is not served until it reads them, and one with more to do
// waits behind the others (for the next round, when its share is spent).
void FramedChannel::readAvailable() {
  turnPosted_ = false;
  waitingForTurn_ = false;
  int handled = 0;
  char buffer[kReadChunk];
  for (int reads = 0;;) {
    while (open_ && handled < kMessagesPerTurn && !paused() && !(share_ && share_->exhausted())) {
      const std::size_t before = decoder_.buffered();
      auto result = decoder_.next();
      if (result.status == FrameDecoder::Status::needMore) break;
      if (result.status == FrameDecoder::Status::error) {
        fail(result.error);
        return;
      }
      if (share_) share_->charge(before - decoder_.buffered() + kMessageCost);
      UniqueFd fd;
      auto flag = result.message.find("fd");
      if (flag != result.message.end() && flag->is_boolean() && flag->get<bool>()) {
        if (receivedFds_.empty()) {
          wipeJson(result.message);
          fail("descriptor missing");
          return;
        }
        fd = std::move(receivedFds_.front());
        receivedFds_.pop_front();
      }
      ++handled;
      // The handler may close the channel (and with it drop itself).
      auto handler = onMessage_;
      if (handler) handler(result.message, std::move(fd));
      wipeJson(result.message);
    }
    if (!open_) return;
    if (paused()) {
      // Resumed by writeQueued once the peer has read enough.
      waitingForReader_ = true;
      armStall();
      if (share_) share_->passOn();
      return;
    }
    if (share_ && share_->exhausted()) {
      waitForTurn();
      return;
    }
    if (handled >= kMessagesPerTurn || reads == kReadsPerWakeup) {
      postTurn();
      if (share_) share_->passOn();
      return;
    }
    ++reads;
    std::size_t wanted = share_ ? std::min(sizeof buffer, share_->left()) : sizeof buffer;
    ssize_t seen = 1;
    if (disposeSocket_) {
      // The socket takes descriptors: only what a look ahead shows to carry
      // none is read. The first one ends the channel and stays in the
      // socket's queue, for the helper's last close of the socket. So none
      // ever enters this process's descriptor table, where every close of it
      // runs its file's flush (a FUSE server may never answer one), and so
      // would every fork's copy when it closes or executes.
      iovec ahead{buffer, wanted};
      msghdr look{};
      look.msg_iov = &ahead;
      look.msg_iovlen = 1;
      seen = ::recvmsg(socket_.native_handle(), &look, MSG_PEEK);
      if (seen >= 0 && (look.msg_flags & MSG_CTRUNC)) {
        Secret::wipe(buffer, static_cast<std::size_t>(seen));
        fail(kPassedDescriptor);
        return;
      }
      if (seen > 0) wanted = static_cast<std::size_t>(seen);
    }
    // Room for as many descriptors as one message can carry: those that do not
    // fit are closed by the kernel in this thread, however long that takes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)];
    iovec iov{buffer, wanted};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A look ahead that met the end or an error is the read's outcome: a read
    // after it could take what came since, unseen.
    const ssize_t n = seen > 0 ? ::recvmsg(socket_.native_handle(), &msg, MSG_CMSG_CLOEXEC) : seen;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReadable();
        if (share_) share_->passOn();
        return;
      }
      fail("read failed");
      return;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        receivedFds_.emplace_back(fd);
      }
    }
    if (dispose_ && (!receivedFds_.empty() || (msg.msg_flags & MSG_CTRUNC))) {
      // A socket among them is reset rather than left to linger in a close.
      for (const auto& fd : receivedFds_) {
        const linger abort{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      disposeSocket_ = true;
      fail(kPassedDescriptor);
      return;
    }
    if (receivedFds_.size() > kMaxQueuedFds || (msg.msg_flags & MSG_CTRUNC)) {
      fail("too many descriptors");
      return;
    }
    if (n == 0) {
      Secret::wipe(buffer, sizeof buffer);
      fail("closed by peer");
      return;
    }
    if (share_) share_->charge(static_cast<std::size_t>(n));
    decoder_.feed(buffer, static_cast<std::size_t>(n));
    Secret::wipe(buffer, static_cast<std::size_t>(n));
  }
}

void FramedChannel::waitForTurn() {
  waitingForTurn_ = true;
  share_->wait(shared_from_this());
  // A peer that closes meanwhile is let go at once, not when the turn comes:
  // it holds a connection and what it sent, and can read no answer. (One
  // that only shut down its sending still reads: it waits for its turn.)
  if (watchingHangUp_) return;
  watchingHangUp_ = true;
  socket_.async_wait(asio::posix::stream_descriptor::wait_error,
                     [weak = weak_from_this()](const asio::error_code& ec) {
                       auto self = weak.lock();
                       if (!self) return;
                       self->watchingHangUp_ = false;
                       if (!ec && self->waitingForTurn_) self->fail("closed by peer");
                     });
}

void FramedChannel::postTurn() {
  if (turnPosted_) return;
  turnPosted_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->open_) self->readAvailable();
  });
}

void FramedChannel::armStall() {
  if (stallLimit_.count() <= 0) return;
  stallTimer_.expires_after(stallLimit_);
  stallTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!ec && self && self->waitingForReader_) self->fail("peer does not read");
  });
}

void FramedChannel::setStallLimit(std::chrono::milliseconds limit) {
  stallLimit_ = limit;
}

void FramedChannel::limitMessages(std::size_t maxFrameBytes, std::size_t maxValues) {
  decoder_.limit(maxFrameBytes, maxValues);
}

void FramedChannel::shareReads(std::shared_ptr<ReadShare> share) {
  share_ = std::move(share);
}

bool FramedChannel::send(nlohmann::json message, int fd, RawMember raw) {
  if (!open_) return false;
  if (fd >= 0) message["fd"] = true;
  auto frame = encodeFrame(message, raw);
  wipeJson(message);
  if (!frame) return false;
  Outgoing out;
  out.frame = std::move(*frame);
  if (fd >= 0) {
    out.fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!out.fd) return false;
  }
  outgoingBytes_ += out.frame.size();
  outgoing_.push_back(std::move(out));
  if (outgoingBytes_ > kMaxOutgoingBytes) {
    failLater("peer does not read");
    return false;
  }
  if (!writing_) writeQueued();
  return true;
}

void FramedChannel::writeQueued() {
  while (open_ && !outgoing_.empty()) {
    Outgoing& o = outgoing_.front();
    iovec iov{o.frame.data() + o.sent, o.frame.size() - o.sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    OneDescriptor control;
    if (o.sent == 0 && o.fd) attachDescriptor(msg, control, o.fd.get());
    const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable();
        return;
      }
      writing_ = false;
      failLater("write failed");
      return;
    }
    if (o.sent == 0 && o.fd && n > 0) o.fd.reset();  // it went with the first byte
    o.sent += static_cast<std::size_t>(n);
    if (o.sent == o.frame.size()) {
      outgoingBytes_ -= o.frame.size();
      outgoing_.pop_front();
    }
    if (waitingForReader_) {
      if (paused()) {
        armStall();  // it reads, however slowly
      } else {
        waitingForReader_ = false;
        stallTimer_.cancel();
        postTurn();
      }
    }
  }
  writing_ = false;
}

void FramedChannel::waitWritable() {
  writing_ = true;
  socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](const asio::error_code& ec) {
                       if (ec || !self->open_) return;
                       self->writeQueued();
                     });
}

}  // namespace harbrix::platform
