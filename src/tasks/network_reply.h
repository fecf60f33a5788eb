#pragma once

#include <QMetaObject>
#include <QPointer>
#include <coroutine>
#include <memory>

#include "tasks/task.h"

class QNetworkReply;

namespace harbrix {

// `co_await finished(reply)` inside a task: resumes once `reply` has finished (at
// once when it already has). When the task is cancelled before or during the wait,
// the transfer is aborted and the wait throws CancellationError. The reply stays the
// caller's: it is neither deleted nor read here.
class ReplyAwaiter : public detail::ContextAwaiter<ReplyAwaiter> {
 public:
  explicit ReplyAwaiter(QNetworkReply* reply);
  ~ReplyAwaiter();
  ReplyAwaiter(const ReplyAwaiter&) = delete;
  ReplyAwaiter& operator=(const ReplyAwaiter&) = delete;

  bool suspendIn(std::shared_ptr<detail::TaskContext> context, std::coroutine_handle<> handle);
  void await_resume();

 private:
  void disconnect();

  QPointer<QNetworkReply> reply_;
  QMetaObject::Connection finished_;
  QMetaObject::Connection destroyed_;
  detail::Wait wait_;
  bool cancelledBefore_ = false;
};

inline ReplyAwaiter finished(QNetworkReply* reply) {
  return ReplyAwaiter(reply);
}

}  // namespace harbrix
