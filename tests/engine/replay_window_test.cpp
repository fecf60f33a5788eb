#include "engine/replay_window.h"

#include <gtest/gtest.h>

#include "engine/messages.h"

namespace harbrix::engine {
namespace {

TEST(ReplayWindow, ScriptedSequence) {
  constexpr std::uint64_t W = ReplayWindow::kWindowSize;  // 8128
  constexpr std::uint64_t R = kRejectAfterMessages;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // Each entry is one packet, in order, on one window; a failure names its
  // line.
  const Step steps[] = {
      {0, true},
      {1, true},
      {1, false},
      {9, true},
      {8, true},
      {7, true},
      {7, false},
      {W, true},
      {W - 1, true},
      {W - 1, false},
      {W - 2, true},
      {2, true},
      {2, false},
      {W + 16, true},
      {3, false},
      {W + 16, false},
      {W * 4, true},
      {W * 3, true},
      {W * 3 - 1, false},
      {W * 3 + 1, true},
      {W * 3 + 1, false},
      {10, false},
      {W * 4 + 1, true},
      {W * 4 - 1, true},
      // The ring is reused: a counter 8192 ahead lands on the same bit.
      {W * 4 + 8193, true},
      {W * 4 + 1, false},  // now outside the window
      {W * 4 + 8192, true},
      {0, false},
      // The end of the counter space.
      {R, false},
      {R - 1, true},
      {R, false},
      {R - 1, false},
      {R - 2, true},
      {R + 1, false},
      {R - 3, true},
      {R - 3, false},
      {~0ull, false},
      {R - W - 2, false},
  };
  ReplayWindow w;
  int line = 0;
  for (const auto& s : steps) {
    ++line;
    EXPECT_EQ(w.accept(s.counter), s.accepted) << "line " << line << " counter " << s.counter;
  }
}

TEST(ReplayWindow, WindowEdgeAfterAJump) {
  constexpr std::uint64_t W = ReplayWindow::kWindowSize;
  ReplayWindow w;
  EXPECT_TRUE(w.accept(100000));
  EXPECT_TRUE(w.accept(100000 - W));       // the oldest the window holds
  EXPECT_FALSE(w.accept(100000 - W - 1));  // one more than the window behind
  // Every counter inside the window is accepted exactly once, out of order.
  for (std::uint64_t c = 100000 - 1; c > 100000 - W; c -= 7) EXPECT_TRUE(w.accept(c)) << c;
  for (std::uint64_t c = 100000 - 1; c > 100000 - W; c -= 7) EXPECT_FALSE(w.accept(c)) << c;
  w.reset();
  EXPECT_TRUE(w.accept(0));
}

}  // namespace
}  // namespace harbrix::engine
