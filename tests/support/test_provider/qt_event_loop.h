#pragma once
// For tests of the Qt side of the service clients: the one application object
// their callbacks need, and a bounded spin of its event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace harbrix::testing {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "harbrix_platform_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Runs events until `done` holds or the time is up; answers `done` then.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

}  // namespace harbrix::testing
