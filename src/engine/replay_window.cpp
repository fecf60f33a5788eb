#include "engine/replay_window.h"

#include <algorithm>

#include "engine/messages.h"

namespace harbrix::engine {

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  // Work with counter + 1 so that 0 means "nothing received yet".
  const std::uint64_t position = counter + 1;
  if (position + kWindowSize < next_) return false;
  const std::uint64_t block = position / kBlockBits;
  if (position > next_) {
    const std::uint64_t current = next_ / kBlockBits;
    // A jump clears the blocks between the old and the new top, at most the
    // whole ring.
    const std::uint64_t clear = std::min<std::uint64_t>(block - current, kBlocks);
    for (std::uint64_t i = 1; i <= clear; ++i) ring_[(current + i) % kBlocks] = 0;
    next_ = position;
  }
  std::uint64_t& word = ring_[block % kBlocks];
  const std::uint64_t bit = 1ull << (position % kBlockBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::reset() {
  next_ = 0;
  ring_.fill(0);
}

}  // namespace harbrix::engine
