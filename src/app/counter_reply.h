#pragma once
// The answer to one counter request. Three things race to give it: the
// provider's reply (on whatever thread the platform delivers it), a send that
// fails at once and the time-out timer on the main thread. The first to call
// finish() wins and resumes the waiting sample, once; later calls are ignored.

#include <QByteArray>
#include <optional>

#include "tasks/one_shot.h"

namespace harbrix {

class CounterReply {
 public:
  using Bytes = std::optional<QByteArray>;

  // Copies share the one answer, so each racer can hold its own.
  CounterReply() : answer_(), finisher_(answer_.completer()) {}

  // Any thread. The one-shot takes its answer under its lock and resumes the
  // waiting task after unlocking, from the main loop.
  void finish(Bytes bytes) const { finisher_(std::move(bytes)); }
  bool finished() const { return answer_.completed(); }

  // Inside a task: the winning bytes; CancellationError when the task is cancelled.
  auto operator co_await() const { return answer_.operator co_await(); }

 private:
  OneShot<Bytes> answer_;
  OneShot<Bytes>::Completer finisher_;
};

}  // namespace harbrix
