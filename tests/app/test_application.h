#pragma once
// The Qt application that tasks, timers and the service connection need: made
// once per test process, on first use.

#include <QCoreApplication>

namespace harbrix::testing {

inline void ensureApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "harbrix_app_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
}

}  // namespace harbrix::testing
