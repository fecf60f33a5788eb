#pragma once
// Connections of one unprivileged uid that send large requests to netextd as
// fast as it takes them, each reading its replies: the flood its tests and
// its benchmark serve root beside.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "heavy_frame.h"

namespace harbrix::testing {

// Opens `connections` as `uid` (and gid; in a child process), says hello on
// each, sends `frames` copies of `frame` on each and closes them all without
// reading a reply. True once every byte was sent; false when a connection
// failed, or `limit` passed first (the daemon stopped reading).
bool sendAndLeave(const std::filesystem::path& socketPath, uid_t uid, int connections,
                  const std::string& frame, int frames,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

class Flood {
 public:
  // Opens `connections` as `uid` (and gid; in a child process, which hands
  // them over), says hello on each, then sends `frame` on each without end
  // and reads the replies, every one of the same size.
  Flood(const std::filesystem::path& socketPath, uid_t uid, int connections, std::string frame);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Waits until the connections have read `replies` replies in all (false
  // when the limit passed first, or a connection ended).
  bool waitReplies(std::uint64_t replies,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::uint64_t replies() const { return replies_; }
  // Connections the daemon ended.
  int ended() const { return ended_; }

  // Stops reading replies: once this returns, none is read until
  // resumeReading() and those that arrive wait in the sockets, where
  // unreadReplies() counts them exactly. Sending goes on.
  void pauseReading();
  void resumeReading();
  std::uint64_t unreadReplies() const;

 private:
  void read(int fd);
  void write(int fd);

  std::string frame_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> replies_{0};
  std::atomic<std::size_t> replyBytes_{0};
  std::atomic<int> ended_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards the two below
  std::condition_variable changed_;
  bool paused_ = false;
  int readersPaused_ = 0;
};

}  // namespace harbrix::testing
