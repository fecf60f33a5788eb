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

  // Blocks until now() >= deadline or interrupt() was called; may return
  // early. An interrupt() that comes while nobody sleeps makes the next
  // sleepUntil() return at once (so a wake-up cannot be lost between
  // computing a deadline and sleeping on it). One sleeper at a time.
  virtual void sleepUntil(Duration deadline) = 0;
  virtual void interrupt() = 0;
};

// steady_clock and system_clock.
class SystemClock final : public Clock {
 public:
  Duration now() const override;
  Duration wallNow() const override;
  void sleepUntil(Duration deadline) override;
  void interrupt() override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

// Virtual time that moves only when advance() is called. The wall clock is
// the monotonic time plus a fixed start (2026-01-01T00:00:00Z by default).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Duration wallStart = std::chrono::seconds(1767225600));
  Duration now() const override;
  Duration wallNow() const override;
  void sleepUntil(Duration deadline) override;
  void interrupt() override;

  // Moves time forward and wakes a sleeper whose deadline passed.
  void advance(Duration by);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Duration now_{std::chrono::hours(1)};
  Duration wallStart_;
  bool interrupted_ = false;
};

}  // namespace harbrix::engine
