#pragma once
// The packet tunnel provider's time: the current time for the handshake
// deadline and delayed work on the main loop for the next probe. The
// provider's own implementation uses the steady clock and an Asio timer;
// tests drive a virtual one.

#include <chrono>
#include <functional>

namespace harbrix {

class ProviderClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ProviderClock() = default;
  virtual TimePoint now() const = 0;
  // Runs `work` on the provider's main loop once `delay` has passed.
  virtual void runAfter(Duration delay, std::function<void()> work) = 0;
};

}  // namespace harbrix
