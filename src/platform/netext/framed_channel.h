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
#include <nlohmann/json.hpp>
#include <string>

#include "platform/netext/message_codec.h"
#include "shared/secret.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

class FramedChannel : public std::enable_shared_from_this<FramedChannel> {
 public:
  // `fd` is the received descriptor, or none. The message is wiped once the
  // handler returns: what it keeps it copies out (secrets into a Secret).
  using MessageHandler = std::function<void(const nlohmann::json& message, UniqueFd fd)>;
  // Called once when the peer closes, fails, or sends what cannot be decoded.
  using CloseHandler = std::function<void(const std::string& reason)>;

  // Made non-blocking here.
  static std::shared_ptr<FramedChannel> create(asio::io_context& loop, UniqueFd socket);
  ~FramedChannel();

  void start(MessageHandler onMessage, CloseHandler onClose);
  // The close reason when a peer that must pass none passed a descriptor.
  static constexpr const char* kPassedDescriptor = "a descriptor where none is expected";

  // For a peer that must pass no descriptors: one it passes anyway ends the
  // channel (kPassedDescriptor), and every descriptor received is handed to
  // `dispose` instead of being closed here (a close can wait as long as the
  // file's owner wants). So is the socket itself when `socketToo` (its queue
  // may hold descriptors still) or once one arrived. Call before start().
  void refuseDescriptors(std::function<void(UniqueFd)> dispose, bool socketToo);
  // A peer whose unread replies hold its requests back and that reads
  // nothing of them for `limit` is dropped (never, when not set).
  void setStallLimit(std::chrono::milliseconds limit);
  // Queues the message (and a duplicate of `fd` when >= 0) with `raw` as its
  // last member; false when the channel is closed or the message is too
  // large. The message is wiped once encoded, the frame once sent.
  bool send(nlohmann::json message, int fd = -1, RawMember raw = {});
  // Closes without calling the close handler.
  void close();
  bool isOpen() const { return open_; }
  int nativeHandle() { return socket_.native_handle(); }

 private:
  FramedChannel(asio::io_context& loop, UniqueFd socket);
  struct Outgoing {
    Secret frame;
    std::size_t sent = 0;
    UniqueFd fd;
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
  std::deque<UniqueFd> receivedFds_;
  std::deque<Outgoing> outgoing_;
  std::size_t outgoingBytes_ = 0;
  MessageHandler onMessage_;
  CloseHandler onClose_;
  std::function<void(UniqueFd)> dispose_;
  bool disposeSocket_ = false;
  asio::steady_timer stallTimer_;
  std::chrono::milliseconds stallLimit_{0};
  bool waitingForReader_ = false;
  bool turnPosted_ = false;
  bool open_ = true;
  bool writing_ = false;
};

}  // namespace harbrix::platform
