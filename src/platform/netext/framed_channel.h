#pragma once
// A framed JSON channel over a connected Unix stream socket on an Asio loop,
// used by netextd (clients and providers) and by the provider side. A file
// descriptor may travel with a message (SCM_RIGHTS): the sender passes it to
// send(), the message is marked "fd": true and the receiver's handler gets it.
// Single-threaded: every call on the loop's thread.

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/netext/message_codec.h"

namespace harbrix::platform {

class FramedChannel : public std::enable_shared_from_this<FramedChannel> {
 public:
  // `fd` is the received descriptor (owned by the handler) or -1.
  using MessageHandler = std::function<void(nlohmann::json message, int fd)>;
  // Called once when the peer closes, fails, or sends what cannot be decoded.
  using CloseHandler = std::function<void(const std::string& reason)>;

  // Takes ownership of `socketFd` (made non-blocking here).
  static std::shared_ptr<FramedChannel> create(asio::io_context& loop, int socketFd);
  ~FramedChannel();

  void start(MessageHandler onMessage, CloseHandler onClose);
  // For a peer that must pass no descriptors: one it passes anyway ends the
  // channel, and that descriptor, any other received and finally the socket
  // itself are handed to `closer` instead of being closed on the loop (a
  // close can wait as long as the file's owner wants). Call before start().
  void refuseDescriptors(std::function<void(int)> closer);
  // A peer whose unread replies hold its requests back and that reads
  // nothing of them for `limit` is dropped (never, when not set).
  void setStallLimit(std::chrono::milliseconds limit);
  // Queues the message (and a duplicate of `fd` when >= 0); false when the
  // channel is closed or the message is too large. The frame is wiped once sent.
  bool send(nlohmann::json message, int fd = -1);
  // Closes without calling the close handler.
  void close();
  bool isOpen() const { return open_; }
  int nativeHandle() { return socket_.native_handle(); }

 private:
  FramedChannel(asio::io_context& loop, int socketFd);
  struct Outgoing {
    std::string frame;
    std::size_t sent = 0;
    int fd = -1;
  };
  void waitReadable();
  void readAvailable();
  bool paused() const;
  void postTurn();
  void armStall();
  void waitWritable();
  void writeQueued();
  void fail(const std::string& reason);
  void failLater(const std::string& reason);

  asio::posix::stream_descriptor socket_;
  FrameDecoder decoder_;
  std::deque<int> receivedFds_;
  std::deque<Outgoing> outgoing_;
  std::size_t outgoingBytes_ = 0;
  MessageHandler onMessage_;
  CloseHandler onClose_;
  std::function<void(int)> closer_;
  asio::steady_timer stallTimer_;
  std::chrono::milliseconds stallLimit_{0};
  bool waitingForReader_ = false;
  bool turnPosted_ = false;
  bool open_ = true;
  bool writing_ = false;
};

}  // namespace harbrix::platform
