#pragma once
// Sliding window of received transport counters (RFC 6479): a ring of 8192
// bits in 64-bit blocks of which 8128 are usable. One per keypair; fed only
// after the AEAD authenticated the packet.

#include <array>
#include <cstdint>

namespace harbrix::engine {

class ReplayWindow {
 public:
  static constexpr unsigned kBlockBits = 64;
  static constexpr unsigned kRingBits = 8192;
  static constexpr unsigned kBlocks = kRingBits / kBlockBits;
  static constexpr std::uint64_t kWindowSize = kRingBits - kBlockBits;  // 8128

  // True when `counter` was not seen before and is inside the window; marks
  // it as seen.
  bool accept(std::uint64_t counter);
  void reset();

 private:
  std::uint64_t next_ = 0;  // one more than the greatest accepted counter
  std::array<std::uint64_t, kBlocks> ring_{};
};

}  // namespace harbrix::engine
