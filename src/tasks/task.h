#pragma once
// The app's task runtime: C++20 coroutines that run on the Qt main thread.
//
//   Task<T>       a coroutine that returns T. Lazy: it runs when awaited, inside the
//                 awaiting task, and shares that task's cancellation. Exceptions
//                 propagate to the awaiter.
//   spawn(f)      starts a new task that runs `f()` (a callable returning Task<>) on
//                 the main thread's event loop, after the current event; returns a
//                 TaskHandle. The handle may be dropped: the task runs on.
//   TaskHandle    cancel(); co_await handle.join() (never throws); isFinished().
//   isCancelled() / checkCancellation()  about the task that is running now.
//   sleepFor(d)                 "tasks/sleep.h"
//   finished(QNetworkReply*)    "tasks/network_reply.h"
//   OneShot<T>                  "tasks/one_shot.h" — awaiting a platform callback
//
// Cancellation is cooperative: cancel() marks the task; a sleep, reply or one-shot
// wait the task is suspended in ends at once with CancellationError, and every later
// such wait throws it before waiting. Code between waits runs on; it may ask
// isCancelled() or call checkCancellation().
//
// Example:
//
//   Task<int> fetchCount(PortalClient& portal, MacSession session) {
//     auto unread = co_await portal.unreadCount(session);   // nested: same task
//     co_return unread.unread;
//   }
//
//   TaskHandle refresh = spawn([this, guard = QPointer(this)]() -> Task<> {
//     try {
//       co_await sleepFor(std::chrono::seconds(1));
//       int count = co_await fetchCount(portal_, session_);
//       if (guard) guard->setUnread(count);               // the object may be gone
//     } catch (const CancellationError&) {
//       // cancelled: show nothing
//     }
//   });
//   ...
//   refresh.cancel();
//   co_await refresh.join();   // resumes once the task has ended
//
// Lifetimes: spawn keeps the callable (and so its captures) alive until the task
// ends, so a lambda's captures are safe to use in its coroutine body. A Task<T> built
// from a lambda that is not handed to spawn must not outlive that lambda: await it in
// the same expression (`co_await [&]() -> Task<> { ... }();`).
//
// Compiler note (g++ 12): a braced initialiser of string literals inside a co_await
// expression (`co_await f(nlohmann::json{{"key", "value"}})`) fails to compile
// ("array used as initializer"); build such values in a local first.
//
// Threads: tasks, their resumption and every function here belong to the thread that
// runs the QCoreApplication event loop. The only exception is OneShot's completer,
// which may be called from any thread.

#include <chrono>
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tasks/cancellation_error.h"

namespace harbrix {

template <typename T = void>
class Task;

namespace detail {

// Shared by one spawned task and every coroutine it awaits.
class TaskContext {
 public:
  bool cancelled() const { return cancelled_; }
  // Marks the task cancelled and ends the wait it is suspended in, if that wait
  // installed a hook. Hooks never resume a coroutine inline; they post the resume.
  void cancel();
  // The wait the task is suspended in: at most one at a time.
  void setCancelHook(std::function<void()> hook) { hook_ = std::move(hook); }
  void clearCancelHook() { hook_ = nullptr; }

 private:
  bool cancelled_ = false;
  std::function<void()> hook_;
};

// Runs `fn` on the main thread's event loop after the current event. Safe to call
// from any thread.
void post(std::function<void()> fn);

// Resumes `handle` with `context` as the current task.
void resume(const std::shared_ptr<TaskContext>& context, std::coroutine_handle<> handle);

// The task that runs now on this thread, or none outside a task.
TaskContext* currentContext();

// One wait of a task on an outside event. Arm it when suspending; `finish` ends it
// (once; later calls do nothing) and posts the resumption.
class Wait {
 public:
  void arm(std::shared_ptr<TaskContext> context, std::coroutine_handle<> handle,
           std::function<void()> onCancel);
  void finish(bool byCancellation);
  bool armed() const { return static_cast<bool>(context_); }
  bool endedByCancellation() const { return byCancellation_; }

 private:
  std::shared_ptr<TaskContext> context_;
  std::coroutine_handle<> handle_;
  bool done_ = false;
  bool byCancellation_ = false;
};

struct PromiseBase {
  std::shared_ptr<TaskContext> context;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
      auto next = handle.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <typename P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

template <typename T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

struct VoidPromise : PromiseBase {
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

// Base of the awaiters that wait on an outside event: hands the awaiting task's
// context to `suspendIn`, which returns false to go on without suspending.
template <typename Derived>
struct ContextAwaiter {
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    return static_cast<Derived*>(this)->suspendIn(handle.promise().context, handle);
  }
};

}  // namespace detail

// A coroutine returning T; see the top of this file.
template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type
      : std::conditional_t<std::is_void_v<T>, detail::VoidPromise, detail::ValuePromise<T>> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() const noexcept { return !child || child.done(); }
    template <detail::TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().context = parent.promise().context;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() { return child.promise().take(); }
  };
  // Runs the coroutine inside the awaiting task; returns its value or rethrows.
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

class RootTask;

struct BodyBase {
  virtual ~BodyBase() = default;
  virtual Task<> invoke() = 0;
};

template <typename F>
struct Body final : BodyBase {
  explicit Body(F f) : function(std::move(f)) {}
  Task<> invoke() override { return std::invoke(function); }
  F function;
};

std::shared_ptr<RootTask> startRoot(std::unique_ptr<BodyBase> body);
void cancelRoot(RootTask& root);
bool rootFinished(const RootTask& root);
bool rootCancelled(const RootTask& root);
void joinRoot(RootTask& root, std::shared_ptr<TaskContext> context, std::coroutine_handle<> handle);
void observeRoot(RootTask& root, std::function<void()> observer);

}  // namespace detail

// A started task. Copies refer to the same task; an empty handle refers to none.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Marks the task cancelled; see the top of this file. Does nothing once it ended.
  void cancel() const {
    if (root_) detail::cancelRoot(*root_);
  }
  bool isCancelled() const { return root_ && detail::rootCancelled(*root_); }
  bool isFinished() const { return !root_ || detail::rootFinished(*root_); }
  explicit operator bool() const { return static_cast<bool>(root_); }
  bool operator==(const TaskHandle&) const = default;

  struct JoinAwaiter {
    std::shared_ptr<detail::RootTask> root;
    bool await_ready() const noexcept { return !root || detail::rootFinished(*root); }
    template <detail::TaskPromise P>
    void await_suspend(std::coroutine_handle<P> handle) {
      detail::joinRoot(*root, handle.promise().context, handle);
    }
    void await_resume() const noexcept {}
  };
  // Ends when the task has ended, whatever way it ended; never throws. Cancelling
  // the awaiting task does not end this wait early.
  JoinAwaiter join() const { return JoinAwaiter{root_}; }

  // For code outside tasks: calls `observer` once the task has ended, at once when
  // it already has (or when the handle is empty).
  void whenFinished(std::function<void()> observer) const;

 private:
  template <typename F>
  friend TaskHandle spawn(F&& body);
  explicit TaskHandle(std::shared_ptr<detail::RootTask> root) : root_(std::move(root)) {}
  std::shared_ptr<detail::RootTask> root_;
};

// Starts `body()` as a new task on the main thread's event loop, after the current
// event. `body` is kept alive until the task ends. An exception that escapes the
// task's coroutine ends the task and is dropped (a cancelled task usually ends so).
template <typename F>
TaskHandle spawn(F&& body) {
  static_assert(std::is_same_v<std::invoke_result_t<std::decay_t<F>&>, Task<>>,
                "spawn takes a callable returning Task<>");
  return TaskHandle(
      detail::startRoot(std::make_unique<detail::Body<std::decay_t<F>>>(std::forward<F>(body))));
}

// Whether the task running now has been cancelled; false outside a task.
bool isCancelled();

// Throws CancellationError when the task running now has been cancelled.
void checkCancellation();

// Runs the event loop until `task` has ended or `limit` has passed; returns whether
// it ended. For tests and command-line tools, never inside a task.
bool waitForFinished(const TaskHandle& task, std::chrono::milliseconds limit);

}  // namespace harbrix
