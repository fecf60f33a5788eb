/*
 * A single thread runs submitted jobs one at a time, in submission order; submit queues under the
 * mutex and wakes it.
 */
#include "platform/service/network_worker.h"

namespace harbrix::platform {

NetworkWorker::NetworkWorker() : thread_([this] { run(); }) {}

NetworkWorker::~NetworkWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void NetworkWorker::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void NetworkWorker::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Returns only once stopping and the queue is drained, so queued jobs still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace harbrix::platform
