/*
 * Hands descriptors to a few detached threads that close them, so the caller never waits in a
 * close. push appends to a shared deque, then either wakes an idle thread or starts a new one
 * while fewer than kMaxThreads run. Each thread takes the oldest descriptor and closes it with the
 * lock released. Threads hold the Queue through shared_ptr, so it outlives its DescriptorCloser.
 */
#include "platform/service/descriptor_closer.h"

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
  std::deque<UniqueFd> fds;
  int threads = 0;
  int idle = 0;
  bool stopping = false;

  void push(UniqueFd fd) {
    if (!fd) return;
    std::lock_guard lock(mutex);
    fds.push_back(std::move(fd));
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
      // Reached with an empty deque only once stopping is set: a thread leaves only after
      // everything pushed before then is closed.
      if (fds.empty()) {
        --threads;
        return;
      }
      UniqueFd fd = std::move(fds.front());
      fds.pop_front();
      lock.unlock();
      fd.reset();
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

void DescriptorCloser::close(UniqueFd fd) {
  queue_->push(std::move(fd));
}

std::function<void(UniqueFd)> DescriptorCloser::closer() const {
  return [queue = queue_](UniqueFd fd) { queue->push(std::move(fd)); };
}

}  // namespace harbrix::platform
