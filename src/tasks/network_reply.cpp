/*
 * suspendIn either goes on at once (the task is already cancelled, there is no reply, or the reply
 * has finished) or connects to the reply's finished and destroyed signals and arms wait_ with a
 * hook that aborts the transfer. Each path that ends the wait drops both connections first.
 * await_resume turns either kind of cancellation into CancellationError.
 */
#include "tasks/network_reply.h"

#include <QNetworkReply>

namespace harbrix {

ReplyAwaiter::ReplyAwaiter(QNetworkReply* reply) : reply_(reply) {}

// This covers an awaiter destroyed while its connections still capture `this`.
ReplyAwaiter::~ReplyAwaiter() {
  disconnect();
}

void ReplyAwaiter::disconnect() {
  QObject::disconnect(finished_);
  QObject::disconnect(destroyed_);
}

bool ReplyAwaiter::suspendIn(std::shared_ptr<detail::TaskContext> context,
                             std::coroutine_handle<> handle) {
  if (context->cancelled()) {
    cancelledBefore_ = true;
    // reply_ is a QPointer, so a reply that has already been deleted reads as null here.
    if (reply_ && !reply_->isFinished()) reply_->abort();
    return false;
  }
  if (!reply_ || reply_->isFinished()) return false;
  finished_ = QObject::connect(reply_, &QNetworkReply::finished, [this] {
    disconnect();
    wait_.finish(false);
  });
  // A reply deleted under the wait ends it like a finished one.
  destroyed_ = QObject::connect(reply_, &QObject::destroyed, [this] {
    disconnect();
    wait_.finish(false);
  });
  wait_.arm(std::move(context), handle, [this] {
    // Disconnected first: abort() emits finished synchronously.
    disconnect();
    if (reply_) reply_->abort();
  });
  return true;
}

void ReplyAwaiter::await_resume() {
  if (cancelledBefore_ || wait_.endedByCancellation()) throw CancellationError();
}

}  // namespace harbrix
