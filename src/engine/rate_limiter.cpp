/*
 * Tokens are stored as time: each bucket refills by the nanoseconds since its last use, is capped
 * at kMax, and pays kCost per allowed initiation.
 */
#include "engine/rate_limiter.h"

#include <algorithm>
#include <cstring>

namespace harbrix::engine {

bool RateLimiter::allow(const Endpoint& source, std::chrono::nanoseconds now) {
  using namespace std::chrono_literals;
  // 1 s / 20 = 50 ms per packet; the cap of 5 x 50 ms = 250 ms allows a burst of five.
  constexpr std::chrono::nanoseconds kCost = std::chrono::nanoseconds(1s) / kPacketsPerSecond;
  constexpr std::chrono::nanoseconds kMax = kCost * kBurst;
  std::array<std::uint8_t, 17> key{};
  key[0] = source.v6 ? 6 : 4;
  // IPv6 sources are limited per /64, as one host usually holds a whole one.
  std::memcpy(key.data() + 1, source.address.data(), source.v6 ? 8 : 4);
  std::lock_guard lock(mutex_);
  if (now - lastSweep_ > 1s) {
    // A bucket idle for over 1 s has refilled past kMax anyway, so dropping it matches a fresh
    // full one.
    std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last > 1s; });
    lastSweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{kMax, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(kMax, b.tokens + (now - b.last));
    b.last = now;
  }
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

}  // namespace harbrix::engine
