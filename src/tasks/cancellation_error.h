#pragma once

#include <exception>

namespace harbrix {

// The one error that says "the task was cancelled". Sleeps, network replies and
// one-shot callbacks throw it when their task is cancelled during the wait, and
// `checkCancellation()` throws it on demand. Flows tell it apart from every other
// failure with `catch (const CancellationError&)`.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "the task was cancelled"; }
};

}  // namespace harbrix
