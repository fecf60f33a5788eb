#pragma once

// A TCP stream between two network namespaces whose every byte is checked.
//
// The listening socket is created in `listenNetns`, the connecting one in
// `connectNetns`; the connecting side sends a fixed pseudo-random pattern
// and the listening side compares each byte it reads. Nothing runs through a
// tool: both ends are sockets of this process on two threads, so the test
// sees the progress as it happens.
//
//     netns::TcpTransfer transfer(net.right(), "10.77.0.1", net.left(), 8 << 20);
//     auto result = transfer.wait(60s);
//     EXPECT_TRUE(result.complete()) << result.describe();
//
// With `bytes` = 0 the sender streams until finish(); the result then says
// how much was sent, and complete() holds when all of it arrived intact.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace harbrix::netns {

class TcpTransfer {
 public:
  struct Options {
    std::string listenNetns;
    std::string listenAddress;  // IPv4 or IPv6 text, no brackets
    std::uint16_t port = 5201;
    std::string connectNetns;
    std::uint64_t bytes = 0;  // 0: until finish()
    // The longest the sender waits for the connection to be accepted.
    std::chrono::milliseconds connectTimeout{20000};
  };

  struct Result {
    bool finished = false;  // both ends are done
    bool intact = true;     // every byte read matched the pattern
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    // The longest wait between two reads once the stream had begun.
    std::chrono::milliseconds longestGap{0};
    std::string error;  // the first failure of either end
    bool complete() const {
      return finished && intact && error.empty() && sent > 0 && received == sent;
    }
    std::string describe() const;
  };

  // Throws std::runtime_error when the listening socket cannot be made.
  explicit TcpTransfer(const Options& options);
  TcpTransfer(const std::string& listenNetns, const std::string& listenAddress,
              const std::string& connectNetns, std::uint64_t bytes = 0);
  ~TcpTransfer();  // aborts both ends when still running
  TcpTransfer(const TcpTransfer&) = delete;
  TcpTransfer& operator=(const TcpTransfer&) = delete;

  std::uint64_t received() const { return received_.load(); }
  // Waits until at least `bytes` arrived (or the receiver ended).
  bool waitReceived(std::uint64_t bytes, std::chrono::milliseconds timeout);
  // Stops a streaming sender after the chunk in flight; it then closes.
  void finish();
  // Waits for both ends; on timeout aborts them and says so in the result.
  Result wait(std::chrono::milliseconds timeout);

 private:
  void send(int fd);
  void receive(int listenFd);
  void fail(const std::string& error);

  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abort_{false};
  std::atomic<std::uint64_t> received_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Result result_;
  bool senderDone_ = false;
  bool receiverDone_ = false;
  std::thread sender_;
  std::thread receiver_;
};

}  // namespace harbrix::netns
