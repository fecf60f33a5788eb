#include "tasks/task.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

namespace harbrix {
namespace detail {
namespace {

thread_local TaskContext* current = nullptr;

// Makes `context` the current task for the lifetime of the scope; restores the
// previous one after, since a resumption may run inside another's posted event.
class CurrentScope {
 public:
  explicit CurrentScope(TaskContext* context) : saved_(current) { current = context; }
  ~CurrentScope() { current = saved_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  TaskContext* saved_;
};

// The coroutine that drives a spawned task's body: starts at once, ends the task when
// the body has ended, and frees itself.
struct Driver {
  struct promise_type : PromiseBase {
    explicit promise_type(const std::shared_ptr<RootTask>& root);
    Driver get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace

class RootTask : public TaskContext {
 public:
  std::unique_ptr<BodyBase> body;
  bool finished = false;
  std::vector<std::pair<std::shared_ptr<TaskContext>, std::coroutine_handle<>>> joiners;
  std::vector<std::function<void()>> observers;

  void finish() {
    finished = true;
    clearCancelHook();
    // The body's captures go now, not when the last handle goes.
    body.reset();
    for (auto& [context, handle] : std::exchange(joiners, {})) {
      post([context = std::move(context), handle] { resume(context, handle); });
    }
    for (auto& observer : std::exchange(observers, {})) observer();
  }
};

namespace {

Driver::promise_type::promise_type(const std::shared_ptr<RootTask>& root) {
  context = root;
}

Driver drive(std::shared_ptr<RootTask> root) {
  try {
    co_await root->body->invoke();
  } catch (...) {
    // Nobody awaits a spawned task's result: an escaped error only ends it.
  }
  root->finish();
}

}  // namespace

void TaskContext::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // Moved out first: the hook ends the wait, which clears the slot.
  if (auto hook = std::exchange(hook_, nullptr)) hook();
}

void post(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;  // no event loop: nothing can run
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void resume(const std::shared_ptr<TaskContext>& context, std::coroutine_handle<> handle) {
  CurrentScope scope(context.get());
  handle.resume();
}

TaskContext* currentContext() {
  return current;
}

void Wait::arm(std::shared_ptr<TaskContext> context, std::coroutine_handle<> handle,
               std::function<void()> onCancel) {
  context_ = std::move(context);
  handle_ = handle;
  context_->setCancelHook([this, onCancel = std::move(onCancel)] {
    if (onCancel) onCancel();
    finish(true);
  });
}

void Wait::finish(bool byCancellation) {
  if (done_ || !context_) return;
  done_ = true;
  byCancellation_ = byCancellation;
  context_->clearCancelHook();
  // Resumed from the event loop, never from inside the signal or the cancel() call
  // that ended the wait: the resumed code may delete the sender or cancel again.
  post([context = context_, handle = handle_] { resume(context, handle); });
}

std::shared_ptr<RootTask> startRoot(std::unique_ptr<BodyBase> body) {
  auto root = std::make_shared<RootTask>();
  root->body = std::move(body);
  post([root] {
    CurrentScope scope(root.get());
    drive(root);
  });
  return root;
}

void cancelRoot(RootTask& root) {
  if (!root.finished) root.cancel();
}

bool rootFinished(const RootTask& root) {
  return root.finished;
}

bool rootCancelled(const RootTask& root) {
  return root.cancelled();
}

void joinRoot(RootTask& root, std::shared_ptr<TaskContext> context,
              std::coroutine_handle<> handle) {
  root.joiners.emplace_back(std::move(context), handle);
}

void observeRoot(RootTask& root, std::function<void()> observer) {
  root.observers.push_back(std::move(observer));
}

}  // namespace detail

void TaskHandle::whenFinished(std::function<void()> observer) const {
  if (isFinished()) {
    observer();
    return;
  }
  detail::observeRoot(*root_, std::move(observer));
}

bool isCancelled() {
  const detail::TaskContext* context = detail::currentContext();
  return context != nullptr && context->cancelled();
}

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

bool waitForFinished(const TaskHandle& task, std::chrono::milliseconds limit) {
  if (task.isFinished()) return true;
  QEventLoop loop;
  QPointer<QEventLoop> guard(&loop);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  deadline.start(limit);
  task.whenFinished([guard] {
    if (guard) guard->quit();
  });
  loop.exec();
  return task.isFinished();
}

}  // namespace harbrix
