/*
 * Tests the coroutine task layer on the Qt event loop. spawn starts a body only after the current
 * event, and values and exceptions pass through nested Task awaits. A cancel makes each later wait
 * and checkCancellation throw CancellationError inside that task and its nested coroutines, and
 * nowhere else. join, whenFinished and waitForFinished observe a task's end, and OneShot delivers
 * one result that any thread may complete. finish() runs the loop until a task ends and fails the
 * test if that takes more than five seconds.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tasks/one_shot.h"
#include "tasks/sleep.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;

// Tasks need a QCoreApplication. It is made once per process and kept, with static argc and argv
// because Qt needs them valid for its lifetime.
void ensureApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "harbrix_tasks_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApp(); }
  // An ASSERT inside a helper only returns from the helper, but the recorded failure still fails
  // the test.
  static void finish(const TaskHandle& task) { ASSERT_TRUE(waitForFinished(task, 5s)); }
};

// The sleep forces a real suspension, so the sum comes back through a resumption and not straight
// from the call.
Task<int> add(int a, int b) {
  co_await sleepFor(1ms);
  co_return a + b;
}

// Throws after suspending, so the exception must travel back to the awaiting coroutine.
Task<int> failing() {
  co_await sleepFor(1ms);
  throw std::runtime_error("nested failure");
}

TEST_F(TaskTest, SpawnStartsAfterTheCurrentEventAndNestedValuesAndErrorsPropagate) {
  std::vector<std::string> events;
  auto task = spawn([&]() -> Task<> {
    events.push_back("started");
    int sum = co_await add(2, 3);
    events.push_back("sum " + std::to_string(sum));
    try {
      co_await failing();
    } catch (const std::runtime_error& error) {
      events.push_back(error.what());
    }
  });
  events.push_back("spawned");
  // "spawned" is recorded before "started", which proves spawn did not run the body synchronously.
  EXPECT_FALSE(task.isFinished());
  finish(task);
  EXPECT_EQ(events, (std::vector<std::string>{"spawned", "started", "sum 5", "nested failure"}));
}

TEST_F(TaskTest, CancelEndsASleepAtOnceWithTheCancellationError) {
  bool cancelledSeen = false;
  bool flagInside = false;
  auto task = spawn([&]() -> Task<> {
    try {
      co_await sleepFor(30s);
    } catch (const CancellationError&) {
      cancelledSeen = true;
      // Catching the error does not clear the cancel: isCancelled still reports it inside the
      // handler.
      flagInside = isCancelled();
    }
  });
  QElapsedTimer clock;
  clock.start();
  auto canceller = spawn([&]() -> Task<> {
    co_await sleepFor(20ms);
    task.cancel();
  });
  finish(task);
  EXPECT_TRUE(cancelledSeen);
  EXPECT_TRUE(flagInside);
  EXPECT_TRUE(task.isCancelled());
  EXPECT_LT(clock.elapsed(), 5000);
  finish(canceller);
}

TEST_F(TaskTest, AfterCancelEveryWaitThrowsAndTheCheckReportsIt) {
  std::vector<std::string> events;
  auto task = spawn([&]() -> Task<> {
    events.push_back(isCancelled() ? "cancelled at start" : "running");
    try {
      checkCancellation();
      events.push_back("check passed");
    } catch (const CancellationError&) {
      events.push_back("check threw");
    }
    for (int i = 0; i < 2; ++i) {
      try {
        co_await sleepFor(1ms);
        events.push_back("slept");
      } catch (const CancellationError&) {
        events.push_back("sleep threw");
      }
    }
  });
  task.cancel();  // before it ran: it still runs, already cancelled
  finish(task);
  // Both sleeps throw, so a cancel persists after a caught CancellationError and every later wait
  // fails too.
  EXPECT_EQ(events, (std::vector<std::string>{"cancelled at start", "check threw", "sleep threw",
                                              "sleep threw"}));
  // The test body runs outside any task, where nothing is ever cancelled.
  EXPECT_FALSE(isCancelled());  // outside any task
  EXPECT_NO_THROW(checkCancellation());
}

Task<> nestedSleeper(std::vector<std::string>& events) {
  events.push_back("nested waits");
  co_await sleepFor(30s);
  events.push_back("nested woke");
}

Task<> middle(std::vector<std::string>& events) {
  co_await nestedSleeper(events);
  events.push_back("middle went on");
}

TEST_F(TaskTest, NestedCoroutinesShareTheirTasksCancellation) {
  std::vector<std::string> events;
  auto task = spawn([&]() -> Task<> {
    try {
      co_await middle(events);
    } catch (const CancellationError&) {
      events.push_back("root caught");
    }
  });
  auto other = spawn([&]() -> Task<> {
    co_await sleepFor(10ms);
    // Cancelling another task leaves the caller's own state untouched, both before and after the
    // call.
    events.push_back(isCancelled() ? "other cancelled" : "other untouched");
    task.cancel();
    events.push_back(isCancelled() ? "other cancelled" : "other untouched");
  });
  finish(task);
  finish(other);
  // Neither "nested woke" nor "middle went on" appears, so the cancel thrown in the innermost
  // sleep passed up through middle to the root.
  EXPECT_EQ(events, (std::vector<std::string>{"nested waits", "other untouched", "other untouched",
                                              "root caught"}));
}

TEST_F(TaskTest, JoinNeverThrowsAndResumesAfterTheEnd) {
  std::vector<std::string> events;
  auto thrower = spawn([&]() -> Task<> {
    co_await sleepFor(5ms);
    events.push_back("thrower ends");
    // The exception ends the task; join must still resume its waiter without rethrowing it.
    throw std::runtime_error("escapes");
  });
  auto sleeper = spawn([&]() -> Task<> {
    co_await sleepFor(30s);
    events.push_back("sleeper woke");
  });
  auto waiter = spawn([&]() -> Task<> {
    co_await thrower.join();
    events.push_back("joined thrower");
    sleeper.cancel();
    co_await sleeper.join();
    events.push_back("joined sleeper");
    co_await sleeper.join();  // an ended task joins at once
    // A default-constructed handle names no task and also joins at once.
    co_await TaskHandle().join();
    events.push_back("joined again");
  });
  finish(waiter);
  EXPECT_TRUE(thrower.isFinished());
  EXPECT_TRUE(sleeper.isFinished());
  EXPECT_EQ(events, (std::vector<std::string>{"thrower ends", "joined thrower", "joined sleeper",
                                              "joined again"}));
}

TEST_F(TaskTest, CancellingTheJoinerDoesNotEndItsJoinEarly) {
  bool joined = false;
  auto slow = spawn([]() -> Task<> { co_await sleepFor(50ms); });
  auto waiter = spawn([&]() -> Task<> {
    co_await slow.join();
    joined = slow.isFinished();
  });
  // The waiter is cancelled before it runs, yet its join still lasts until slow ends about 50 ms
  // later; joined then records that slow had finished.
  waiter.cancel();
  finish(waiter);
  EXPECT_TRUE(joined);
}

TEST_F(TaskTest, UnheldTasksRunAndSpawnKeepsTheCapturesAlive) {
  auto result = std::make_shared<std::string>();
  {
    std::string text = "captured text";
    // The returned handle is dropped, yet the task runs to its end; the test shows the captured
    // copies stay valid after the lambda's scope ends.
    spawn([text, result]() -> Task<> {
      co_await sleepFor(5ms);
      *result = text;  // the lambda object is long out of scope here
    });
  }
  // Sleeping ten times as long as the unheld task lets that task finish on the same loop before
  // this one does.
  auto marker = spawn([]() -> Task<> { co_await sleepFor(50ms); });
  finish(marker);
  EXPECT_EQ(*result, "captured text");
}

TEST_F(TaskTest, ATaskHoldingAnObjectWeaklySeesItGo) {
  auto* object = new QObject;
  std::vector<bool> alive;
  // The QPointer turns null once the object is deleted, so the check after 20 ms sees the killer's
  // deletion at 5 ms.
  auto task = spawn([weak = QPointer<QObject>(object), &alive]() -> Task<> {
    alive.push_back(!weak.isNull());
    co_await sleepFor(20ms);
    alive.push_back(!weak.isNull());
  });
  auto killer = spawn([object]() -> Task<> {
    co_await sleepFor(5ms);
    delete object;
  });
  finish(task);
  finish(killer);
  EXPECT_EQ(alive, (std::vector<bool>{true, false}));
}

TEST_F(TaskTest, OneShotTakesTheFirstCompletionFromAnyThread) {
  OneShot<int> answer;
  int received = 0;
  auto task = spawn([&]() -> Task<> { received = co_await answer; });
  std::thread worker([done = answer.completer()] {
    std::this_thread::sleep_for(10ms);
    // Only the first completion counts: done(8) is ignored, and the result crosses from the worker
    // thread into the task.
    done(7);
    done(8);
  });
  finish(task);
  worker.join();
  EXPECT_EQ(received, 7);
}

TEST_F(TaskTest, OneShotCompletedBeforeTheAwaitAndFailures) {
  OneShot<std::string> early;
  // A value completed before any await is kept, and the later co_await returns it at once.
  early.completer()("ready");
  OneShot<> failed;
  // fail stores an exception that co_await rethrows in the task.
  failed.completer().fail(std::make_exception_ptr(std::runtime_error("callback failed")));
  failed.completer()();  // after the failure: ignored
  std::vector<std::string> events;
  auto task = spawn([&]() -> Task<> {
    events.push_back(co_await early);
    try {
      co_await failed;
    } catch (const std::runtime_error& error) {
      events.push_back(error.what());
    }
  });
  finish(task);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "callback failed"}));
}

TEST_F(TaskTest, OneShotWaitEndsOnCancelAndALateCallbackIsHarmless) {
  // Declared outside the block so the completer outlives both the OneShot and the task; the first
  // value is replaced below.
  auto late = std::make_unique<OneShot<int>::Completer>(OneShot<int>().completer());
  bool cancelled = false;
  {
    OneShot<int> answer;
    late = std::make_unique<OneShot<int>::Completer>(answer.completer());
    auto task = spawn([&cancelled, answer]() -> Task<> {
      try {
        co_await answer;
      } catch (const CancellationError&) {
        cancelled = true;
      }
    });
    auto canceller = spawn([&]() -> Task<> {
      co_await sleepFor(5ms);
      task.cancel();
    });
    finish(task);
    finish(canceller);
  }
  EXPECT_TRUE(cancelled);
  (*late)(1);  // the awaiting task is gone
  (*late)(2);
  // Runs the loop once more so that any work the late completions queued gets its chance to run
  // before the test ends.
  auto marker = spawn([]() -> Task<> { co_await sleepFor(5ms); });
  finish(marker);
}

TEST_F(TaskTest, WhenFinishedAndWaitForFinishedOutsideTasks) {
  bool observed = false;
  auto task = spawn([]() -> Task<> { co_await sleepFor(5ms); });
  // Registering does not run the callback; it runs only once the task ends.
  task.whenFinished([&] { observed = true; });
  EXPECT_FALSE(observed);
  finish(task);
  EXPECT_TRUE(observed);
  auto never = spawn([]() -> Task<> { co_await sleepFor(30s); });
  // A timeout returns false and leaves the task running, so it is cancelled and finished so that
  // it does not outlive the test.
  EXPECT_FALSE(waitForFinished(never, 20ms));
  never.cancel();
  finish(never);
}

}  // namespace
}  // namespace harbrix
