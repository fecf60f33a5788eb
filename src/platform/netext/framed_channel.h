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

class FramedChannel;

// What a group of channels (one peer's connections) may read and parse per
// round of the loop, taken by them in turn: however many connections the
// peer holds and however large its messages, it delays the others by at most
// this much (and one message) per round. Every byte read counts, every byte
// parsed again, and each message besides.
class ReadShare : public std::enable_shared_from_this<ReadShare> {
 public:
  static std::shared_ptr<ReadShare> create(asio::io_context& loop, std::size_t bytesPerRound);

 private:
  friend class FramedChannel;
  ReadShare(asio::io_context& loop, std::size_t bytesPerRound);
  bool exhausted() const { return left_ <= 0; }
  std::size_t left() const { return left_ > 0 ? static_cast<std::size_t>(left_) : 0; }
  void charge(std::size_t bytes) { left_ -= static_cast<std::ptrdiff_t>(bytes); }
  // `channel` waits for its turn, behind the others waiting.
  void wait(const std::shared_ptr<FramedChannel>& channel);
  // Called whenever a turn ends, however it ends: gives the next waiting
  // channel its turn, now while something is left, else once refilled.
  void passOn();
  void postRefill();
  void refill();

  asio::io_context& loop_;
  const std::ptrdiff_t perRound_;
  // Below zero after a message larger than what was left: paid back by the
  // rounds that follow.
  std::ptrdiff_t left_;
  std::deque<std::weak_ptr<FramedChannel>> waiting_;
  bool refillPosted_ = false;
};

class FramedChannel : public std::enable_shared_from_this<FramedChannel> {
  friend class ReadShare;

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
  // file's owner wants). When `socketToo` (the kernel does not refuse them on
  // this socket) none is even received: the channel reads only what carries
  // none, and the socket itself goes to `dispose` with the descriptors still
  // in its queue. Call before start().
  void refuseDescriptors(std::function<void(UniqueFd)> dispose, bool socketToo);
  // A peer whose unread replies hold its requests back and that reads
  // nothing of them for `limit` is dropped (never, when not set).
  void setStallLimit(std::chrono::milliseconds limit);
  // Lower limits for what the peer may send (FrameDecoder::limit); a message
  // beyond them ends the channel before it is read into a tree.
  void limitMessages(std::size_t maxFrameBytes, std::size_t maxValues);
  // Reads and parses only what `share` allows, in turn with the other
  // channels of the share. Call before start().
  void shareReads(std::shared_ptr<ReadShare> share);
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
  // Queues behind the share's other channels until the share allows more.
  void waitForTurn();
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
  std::shared_ptr<ReadShare> share_;
  std::function<void(UniqueFd)> dispose_;
  bool disposeSocket_ = false;
  asio::steady_timer stallTimer_;
  std::chrono::milliseconds stallLimit_{0};
  bool waitingForReader_ = false;
  // In the share's queue, and whether a hang-up of the peer is watched for meanwhile.
  bool waitingForTurn_ = false;
  bool watchingHangUp_ = false;
  bool turnPosted_ = false;
  bool open_ = true;
  bool writing_ = false;
};

}  // namespace harbrix::platform
