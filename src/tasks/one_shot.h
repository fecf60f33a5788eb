#pragma once
// Awaiting a platform callback once.
//
//   OneShot<Status> answer;
//   platform.request(..., [done = answer.completer()](Status s) { done(s); });
//   Status status = co_await answer;          // inside a task
//
// The completer may be copied, called from any thread, called more than once (only
// the first value or failure counts) and called after the awaiting task was
// cancelled and gone (the value is then dropped). When the awaiting task is
// cancelled, the wait throws CancellationError at once; a callback that never comes
// leaks nothing but the small shared state, freed with the last completer copy.
// Await a OneShot once.

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "tasks/task.h"

namespace harbrix {

template <typename T = void>
class OneShot {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  class Awaiter;

  struct State {
    std::mutex mutex;  // guards completed, value, error
    bool completed = false;
    std::optional<Value> value;
    std::exception_ptr error;
    Awaiter* waiter = nullptr;  // main thread only

    void settle(std::optional<Value> result, std::exception_ptr failure,
                const std::shared_ptr<State>& self) {
      {
        std::lock_guard lock(mutex);
        if (completed) return;
        completed = true;
        value = std::move(result);
        error = std::move(failure);
      }
      detail::post([self] {
        if (self->waiter != nullptr) self->waiter->wake();
      });
    }
  };

  class Awaiter : public detail::ContextAwaiter<Awaiter> {
   public:
    explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Awaiter() {
      if (state_->waiter == this) state_->waiter = nullptr;
    }
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;

    bool suspendIn(std::shared_ptr<detail::TaskContext> context, std::coroutine_handle<> handle) {
      if (context->cancelled()) {
        cancelledBefore_ = true;
        return false;
      }
      {
        std::lock_guard lock(state_->mutex);
        if (state_->completed) return false;
      }
      state_->waiter = this;
      wait_.arm(std::move(context), handle, [this] { state_->waiter = nullptr; });
      return true;
    }

    void wake() {
      state_->waiter = nullptr;
      wait_.finish(false);
    }

    T await_resume() {
      if (cancelledBefore_ || wait_.endedByCancellation()) throw CancellationError();
      std::lock_guard lock(state_->mutex);
      if (state_->error) std::rethrow_exception(state_->error);
      if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

   private:
    std::shared_ptr<State> state_;
    detail::Wait wait_;
    bool cancelledBefore_ = false;
  };

 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // The callback side.
  class Completer {
   public:
    void operator()(Value value) const requires(!std::is_void_v<T>) {
      state_->settle(std::move(value), nullptr, state_);
    }
    void operator()() const requires std::is_void_v<T> { state_->settle(Value{}, nullptr, state_); }
    // Ends the wait with `error` thrown from the co_await.
    void fail(std::exception_ptr error) const { state_->settle(std::nullopt, error, state_); }

   private:
    friend class OneShot;
    explicit Completer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Completer completer() const { return Completer(state_); }

  // Whether a value or failure has arrived.
  bool completed() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed;
  }

  Awaiter operator co_await() const { return Awaiter(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace harbrix
