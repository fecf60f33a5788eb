/*
 * Implements the real clock on steady_clock and system_clock and a test clock that moves only
 * through advance(). Each clock wakes sleepers through one mutex and condition variable shared by
 * all its Alarms.
 */
#include "engine/clock.h"

namespace harbrix::engine {

Clock::Duration SystemClock::now() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

Clock::Duration SystemClock::wallNow() const {
  return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch());
}

void SystemClock::sleepUntil(Duration deadline, Alarm& alarm) {
  std::unique_lock lock(mutex_);
  auto until = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  // The predicate is checked under the mutex that ring() takes, so a ring before the wait returns
  // at once; a timeout returns without one.
  cv_.wait_until(lock, until, [&] { return alarm.rung; });
  alarm.rung = false;
}

void SystemClock::ring(Alarm& alarm) {
  std::lock_guard lock(mutex_);
  alarm.rung = true;
  cv_.notify_all();
}

ManualClock::ManualClock(Duration wallStart) : wallStart_(wallStart) {}

Clock::Duration ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::Duration ManualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + now_;
}

void ManualClock::sleepUntil(Duration deadline, Alarm& alarm) {
  std::unique_lock lock(mutex_);
  // Waits with no timeout, because virtual time never passes on its own: only ring() or an
  // advance() past the deadline wakes it.
  cv_.wait(lock, [&] { return alarm.rung || now_ >= deadline; });
  alarm.rung = false;
}

void ManualClock::ring(Alarm& alarm) {
  std::lock_guard lock(mutex_);
  alarm.rung = true;
  cv_.notify_all();
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  cv_.notify_all();
}

}  // namespace harbrix::engine
