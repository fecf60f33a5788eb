// harbrix-test-portal: runs the local HTTPS test service until SIGINT or SIGTERM.
// Prints "origin=<https origin>" and "ca=<path of the CA certificate PEM>" on
// standard output once it listens. See kUsage for the options.

#include <charconv>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "portal_test_service.h"

namespace {

// Printed to stdout for --help and to stderr on bad arguments.
constexpr const char* kUsage =
    "usage: harbrix-test-portal [--port N] [--servers FILE] [--config ID=FILE]... [--ca-out PATH]\n"
    "  --port N          listen on 127.0.0.1:N (default: a free port)\n"
    "  --servers FILE    the server list: a JSON array of server objects\n"
    "  --config ID=FILE  the configuration text handed out for server ID\n"
    "  --ca-out PATH     also copy the CA certificate (PEM) there\n";

// Reads the whole file in binary. A file that cannot be opened throws.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole text must parse: "80x" and "" give nothing. Signed types accept a leading minus.
template <typename Number>
std::optional<Number> number(const std::string& text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string caOut;
  int port = 0;
  std::optional<std::string> serversFile;
  std::vector<std::pair<std::int64_t, std::string>> configFiles;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value fails the checks below and ends with the usage text
    // and exit code 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--ca-out" && hasValue) {
      caOut = argv[++i];
    } else if (arg == "--port" && hasValue) {
      const auto value = number<int>(argv[++i]);
      // Only 1 to 65535 is accepted. Leaving --port out keeps 0, which per kUsage means a free
      // port.
      if (!value || *value < 1 || *value > 65535) {
        std::cerr << "harbrix-test-portal: invalid port " << argv[i] << "\n" << kUsage;
        return 2;
      }
      port = *value;
    } else if (arg == "--servers" && hasValue) {
      serversFile = argv[++i];
    } else if (arg == "--config" && hasValue) {
      const std::string value = argv[++i];
      const auto equals = value.find('=');
      // The ID is the text before the first '='. For example "7=peer.conf" gives id 7 and file
      // "peer.conf". A missing '=' or an empty file part is rejected.
      const auto id = number<std::int64_t>(value.substr(0, equals));
      if (equals == std::string::npos || !id || equals + 1 == value.size()) {
        std::cerr << "harbrix-test-portal: --config wants ID=FILE, not " << value << "\n" << kUsage;
        return 2;
      }
      configFiles.emplace_back(*id, value.substr(equals + 1));
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // SIGINT and SIGTERM are blocked in every thread, so the sigwait below receives them instead of
  // their default action ending the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the service's threads start, so they inherit the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    // Read before listening: whoever waits for "origin=" finds the catalogue complete.
    std::optional<nlohmann::json> servers;
    if (serversFile) {
      // Parsing without exceptions: invalid JSON yields a discarded value and is reported like a
      // non-array.
      servers = nlohmann::json::parse(readFile(*serversFile), nullptr, false);
      if (servers->is_discarded() || !servers->is_array()) {
        throw std::runtime_error(*serversFile + " holds no JSON array");
      }
    }
    std::vector<std::pair<std::int64_t, std::string>> configurations;
    // Configuration files are read before the service exists, so a missing file fails before
    // anything listens.
    for (const auto& [id, path] : configFiles) configurations.emplace_back(id, readFile(path));

    harbrix::PortalTestService service(port);
    if (servers) service.setServers(std::move(*servers));
    for (auto& [id, text] : configurations) service.setConfiguration(id, std::move(text));
    // The CA copy is written before the origin line, so it is in place once a reader sees that
    // line.
    if (!caOut.empty()) {
      std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
      out << service.caPem();
      if (!out) {
        std::cerr << "harbrix-test-portal: cannot write " << caOut << "\n";
        return 1;
      }
    }
    // std::endl flushes, so a reader on a pipe gets both lines together.
    std::cout << "origin=" << service.origin() << "\nca=" << service.caPath() << std::endl;
    int received = 0;
    // Blocks until SIGINT or SIGTERM. The service then goes out of scope and the process exits
    // with 0.
    sigwait(&signals, &received);
  } catch (const std::exception& error) {
    std::cerr << "harbrix-test-portal: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
