#pragma once
// What the app model uses of the extension installer: its state, activation,
// removal, and the wait for a ready extension that the connect flow runs
// before every connection.

#include <QObject>
#include <chrono>

#include "portal/extension_status.h"
#include "tasks/task.h"

namespace harbrix {

class ExtensionPreparing : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kReadyDeadline{300'000};
  static constexpr std::chrono::milliseconds kReadyPollInterval{100};

  // `readyDeadline` bounds ensureReady(); shorter only in tests.
  explicit ExtensionPreparing(std::chrono::milliseconds readyDeadline = kReadyDeadline,
                              QObject* parent = nullptr)
      : QObject(parent), readyDeadline_(readyDeadline) {}
  ~ExtensionPreparing() override = default;

  virtual ExtensionStatus state() const = 0;
  // Submit a request when allowed; every problem shows in state(), never as
  // an error of the call.
  virtual void activate() = 0;
  virtual void deactivate() = 0;

  // Activates the extension and waits, polling every 0.1 s, until it is
  // ready. Returns at once when it already is. Throws
  // ConnectionFailure::activation with the state's message (or the time-out
  // text) when the state ends the wait or the deadline passes, and
  // CancellationError when the calling task is cancelled or the object is
  // destroyed meanwhile. Main thread only.
  Task<> ensureReady();

 signals:
  // Fires after every change of state().
  void changes();

 private:
  std::chrono::milliseconds readyDeadline_;
};

}  // namespace harbrix
