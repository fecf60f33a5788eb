#pragma once
// Handshake rate limit per source address (a token bucket per address),
// applied to initiations while the device is under load.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "engine/endpoint.h"

namespace harbrix::engine {

class RateLimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kBurst = 5;
  bool allow(const Endpoint& source, std::chrono::nanoseconds now);

 private:
  struct Bucket {
    std::chrono::nanoseconds tokens;  // in time units: one packet = 1 s / rate
    std::chrono::nanoseconds last;
  };
  std::mutex mutex_;
  std::map<std::array<std::uint8_t, 17>, Bucket> buckets_;
  std::chrono::nanoseconds lastSweep_{};
};

}  // namespace harbrix::engine
