#pragma once

#include <chrono>
#include <coroutine>
#include <memory>

#include "tasks/task.h"

class QTimer;

namespace harbrix {

// `co_await sleepFor(d)` inside a task: resumes after `d` on the main thread. Throws
// CancellationError at once when the task is already cancelled, and as soon as it
// is cancelled during the sleep (the timer is stopped).
class SleepAwaiter : public detail::ContextAwaiter<SleepAwaiter> {
 public:
  explicit SleepAwaiter(std::chrono::milliseconds duration);
  ~SleepAwaiter();
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;

  bool suspendIn(std::shared_ptr<detail::TaskContext> context, std::coroutine_handle<> handle);
  void await_resume();

 private:
  std::chrono::milliseconds duration_;
  std::unique_ptr<QTimer> timer_;
  detail::Wait wait_;
  bool cancelledBefore_ = false;
};

inline SleepAwaiter sleepFor(std::chrono::milliseconds duration) {
  return SleepAwaiter(duration);
}

}  // namespace harbrix
