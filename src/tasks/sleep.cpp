/*
 * suspendIn makes a single-shot precise timer for each wait. Its timeout ends wait_ normally,
 * while the cancel hook stops the timer and ends the wait by cancellation. await_resume throws for
 * both cancellation paths.
 */
#include "tasks/sleep.h"

#include <QTimer>

namespace harbrix {

SleepAwaiter::SleepAwaiter(std::chrono::milliseconds duration) : duration_(duration) {}

SleepAwaiter::~SleepAwaiter() = default;

bool SleepAwaiter::suspendIn(std::shared_ptr<detail::TaskContext> context,
                             std::coroutine_handle<> handle) {
  if (context->cancelled()) {
    cancelledBefore_ = true;
    return false;
  }
  timer_ = std::make_unique<QTimer>();
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  // The timer belongs to timer_ and dies with the awaiter, taking this connection with it.
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { wait_.finish(false); });
  wait_.arm(std::move(context), handle, [this] { timer_->stop(); });
  // A duration of zero or less becomes zero: the task still suspends and resumes on a later event.
  timer_->start(duration_.count() > 0 ? duration_ : std::chrono::milliseconds(0));
  return true;
}

void SleepAwaiter::await_resume() {
  if (cancelledBefore_ || wait_.endedByCancellation()) throw CancellationError();
}

}  // namespace harbrix
