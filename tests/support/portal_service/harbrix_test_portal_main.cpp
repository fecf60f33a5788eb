// harbrix-test-portal: runs the local HTTPS test service until SIGINT or SIGTERM.
// Prints "origin=<https origin>" and "ca=<path of the CA certificate PEM>" on
// standard output. With "--ca-out PATH" it also copies the CA certificate there.

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "portal_test_service.h"

int main(int argc, char** argv) {
  std::string caOut;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ca-out") == 0 && i + 1 < argc) {
      caOut = argv[++i];
    } else {
      std::cerr << "usage: harbrix-test-portal [--ca-out PATH]\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the service's threads start, so they inherit the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    harbrix::PortalTestService service;
    if (!caOut.empty()) {
      std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
      out << service.caPem();
      if (!out) {
        std::cerr << "harbrix-test-portal: cannot write " << caOut << "\n";
        return 1;
      }
    }
    std::cout << "origin=" << service.origin() << "\nca=" << service.caPath() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& error) {
    std::cerr << "harbrix-test-portal: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
