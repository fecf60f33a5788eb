#pragma once
// The engine's time source. Every protocol timer is a deadline on this clock,
// so tests drive the engine in virtual time with ManualClock.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace harbrix::engine {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;

  // Monotonic time (deadlines, key ages).
  virtual Duration now() const = 0;
  // Wall-clock time since the Unix epoch (TAI64N timestamps, the handshake
  // time reported by get).
  virtual Duration wallNow() const = 0;

  // One sleeping thread's wake-up flag (guarded by the clock). A ring()
  // that comes while its owner is not asleep makes the owner's next
  // sleepUntil() return at once, so a wake-up cannot be lost between
  // computing a deadline and sleeping on it.
  struct Alarm {
    bool rung = false;
  };
  // Blocks until now() >= deadline or the alarm rang (clearing it); may
  // return early. Any number of threads may sleep, each on its own Alarm.
  virtual void sleepUntil(Duration deadline, Alarm& alarm) = 0;
  virtual void ring(Alarm& alarm) = 0;
};

// steady_clock and system_clock.
class SystemClock final : public Clock {
 public:
  Duration now() const override;
  Duration wallNow() const override;
  void sleepUntil(Duration deadline, Alarm& alarm) override;
  void ring(Alarm& alarm) override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Virtual time that moves only when advance() is called. The wall clock is
// the monotonic time plus a fixed start (2026-01-01T00:00:00Z by default).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Duration wallStart = std::chrono::seconds(1767225600));
  Duration now() const override;
  Duration wallNow() const override;
  void sleepUntil(Duration deadline, Alarm& alarm) override;
  void ring(Alarm& alarm) override;

  // Moves time forward and wakes the sleepers whose deadline passed.
  void advance(Duration by);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Duration now_{std::chrono::hours(1)};
  Duration wallStart_;
};

}  // namespace harbrix::engine
