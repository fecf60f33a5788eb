/*
 * Checks that CounterReply resumes its one waiting coroutine exactly once, with the first answer
 * passed to finish(), whether that answer arrives from racing threads or before the wait begins,
 * and that every later finish() is ignored.
 */
#include "app/counter_reply.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tasks/task.h"
#include "test_application.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;

using testing::ensureApp;

// The reply, a failed send and the time-out race from several threads: the
// waiting sample resumes once, with the first answer.
TEST(CounterReplyTest, ResumesOnceWithWhicheverAnswerCameFirst) {
  ensureApp();
  // The race's winner changes from run to run, so fifty rounds give each of the four racers a
  // chance to come first.
  for (int round = 0; round < 50; ++round) {
    const CounterReply reply;
    int resumed = 0;
    CounterReply::Bytes answer;
    auto task = spawn([&]() -> Task<> {
      answer = co_await reply;
      ++resumed;
    });
    // Each racer spins on this flag, so all four reach finish() at nearly the same moment once the
    // flag is set.
    std::atomic<bool> go{false};
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (i == 0) {
          reply.finish(std::nullopt);  // a failed send or the time-out
        } else {
          reply.finish(QByteArray(1, static_cast<char>('0' + i)));
        }
      });
    }
    go = true;
    for (auto& racer : racers) racer.join();
    ASSERT_TRUE(waitForFinished(task, 5s));
    // This finish() comes after the waiter has resumed, and processEvents() runs anything it may
    // have queued, so the count below would also catch a second resumption.
    reply.finish(QByteArray("late"));
    QCoreApplication::processEvents();
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(reply.finished());
    // An empty answer means racer 0, the failed send, came first; otherwise the answer is the
    // digit of the winning racer.
    EXPECT_TRUE(!answer || *answer == "1" || *answer == "2" || *answer == "3");
  }
}

TEST(CounterReplyTest, AnAnswerBeforeTheWaitIsKeptAndLaterOnesIgnored) {
  ensureApp();
  const CounterReply reply;
  reply.finish(QByteArray("first"));
  reply.finish(std::nullopt);
  CounterReply::Bytes answer;
  auto task = spawn([&]() -> Task<> { answer = co_await reply; });
  ASSERT_TRUE(waitForFinished(task, 5s));
  EXPECT_EQ(answer, QByteArray("first"));
}

}  // namespace
}  // namespace harbrix
