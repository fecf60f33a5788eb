#include "platform/service/descriptor_closer.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace harbrix::platform {

namespace {
// Closes that wait hold a thread each; past this many, the rest wait in line.
constexpr int kMaxThreads = 8;
}  // namespace

struct DescriptorCloser::Queue : std::enable_shared_from_this<Queue> {
  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::deque<int> fds;
  int threads = 0;
  int idle = 0;
  bool stopping = false;

  void push(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(mutex);
    fds.push_back(fd);
    if (idle > 0) {
      wake.notify_one();
    } else if (threads < kMaxThreads) {
      ++threads;
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return stopping || !fds.empty(); });
      --idle;
      if (fds.empty()) {
        --threads;
        return;
      }
      const int fd = fds.front();
      fds.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }
};

DescriptorCloser::DescriptorCloser() : queue_(std::make_shared<Queue>()) {}

DescriptorCloser::~DescriptorCloser() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
}

void DescriptorCloser::close(int fd) {
  queue_->push(fd);
}

std::function<void(int)> DescriptorCloser::closer() const {
  return [queue = queue_](int fd) { queue->push(fd); };
}

}  // namespace harbrix::platform
