#pragma once
// The one thread that touches the host's network configuration. Jobs run in
// submission order, so a tunnel's teardown always finishes before the next
// tunnel's device is created, and a late apply is undone by the teardown
// queued behind it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace harbrix::platform {

class NetworkWorker {
 public:
  NetworkWorker();
  ~NetworkWorker();  // runs what is queued, then joins
  NetworkWorker(const NetworkWorker&) = delete;
  NetworkWorker& operator=(const NetworkWorker&) = delete;

  void submit(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace harbrix::platform
