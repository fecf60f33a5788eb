// Connect time through the real stack: the model built as the app builds it
// (tunnel controller and extension installer over netextd, the service
// client, the keychain of a private Secret Service session) against the
// local HTTPS test service, whose server is a harbrix-engine peer in a
// namespace of its own. Each round presses connect and waits until the
// status reads connected, then presses it again and waits until it reads
// disconnected: first with a configuration of 1,000 allowed IPs (a full
// tunnel and 999 more routes), then with the one entry 0.0.0.0/0. Prints one
// line per figure for bench/connect-time/run:
//
//   connect_1000_ms <milliseconds> once per round with 1,000 allowed IPs
//   connect_ms <milliseconds>      once per round with one allowed IP
//   app_rss_kb <kB>                this process, connected
//   extension_rss_kb <kB>          harbrix-tunnel, connected
//   idle_cpu_s <seconds> <window>  this process while connected and idle
//
// BENCH_CONNECTS sets the rounds (5), BENCH_IDLE_SECONDS the idle window (30).

#include <sys/resource.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/mac_app_model.h"
#include "app_stack_fixture.h"
#include "model_fixture.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NEVPNStatus;
using testing::run;
using testing::waitUntil;
using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// VmRSS of a process in kB, 0 when it cannot be read.
long residentKb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// The parent of a process, 0 when it cannot be read.
long parentPid(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  if (end == std::string::npos) return 0;
  char state = 0;
  long parent = 0;
  std::istringstream(line.substr(end + 1)) >> state >> parent;
  return parent;
}

// The running extension: a harbrix-tunnel process descending from this one
// (through netextd), so that another run on the machine is not counted.
std::string extensionPid() {
  namespace fs = std::filesystem;
  const long self = ::getpid();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe.filename() != "harbrix-tunnel") continue;
    for (long up = parentPid(name); up > 1; up = parentPid(std::to_string(up))) {
      if (up == self) return name;
    }
  }
  return {};
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class ConnectTime : public testing::AppStackFixture {
 protected:
  // As the app builds it, with the app's own timing (a 1-second ticker).
  MacAppModel& makeModel() { return testing::AppStackFixture::makeModel(MacAppModel::Timing{}); }
};

TEST_F(ConnectTime, PressConnectUntilConnected) {
  e2e::ServerOptions plain;
  plain.peer = e2e::PeerKind::harbrixEngine;
  ASSERT_NO_FATAL_FAILURE(startServer(plain));
  portal.setServers(json::parse(R"([
    {"id": 1, "name": "Plain 1", "country_code": "DE", "server_type": "wireguard",
     "server_category": "vpn", "slot_eligible": true, "status": "online"}])"));

  MacAppModel& m = makeModel();
  ASSERT_TRUE(run(m.start(), 60s));
  ASSERT_TRUE(run(m.createAccount(""), 60s));
  ASSERT_EQ(m.error(), std::nullopt);

  // The configuration is fetched at every connect. The last round of the
  // last kind stays connected for the figures below.
  const int rounds = setting("BENCH_CONNECTS", 5);
  e2e::ClientOptions many;
  many.allowedIPs = e2e::manyAllowedIPs(1000);
  const std::vector<std::pair<const char*, std::string>> kinds = {
      {"connect_1000_ms", configuration(many)}, {"connect_ms", configuration()}};
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    const auto& [figure, text] = kinds[kind];
    portal.setConfiguration(1, text);
    const bool last = kind + 1 == kinds.size();
    for (int round = 0; round < rounds; ++round) {
      const auto pressed = Clock::now();
      ASSERT_TRUE(run(m.toggleVPN(), 120s));
      ASSERT_EQ(m.error(), std::nullopt) << serviceOutput();
      ASSERT_TRUE(waitUntil([&] { return m.tunnel().status() == NEVPNStatus::connected; }, 60s))
          << serviceOutput();
      const std::chrono::duration<double, std::milli> took = Clock::now() - pressed;
      std::cout << figure << " " << took.count() << std::endl;
      if (last && round + 1 == rounds) break;
      ASSERT_TRUE(run(m.toggleVPN(), 60s));
      ASSERT_TRUE(waitUntil([&] { return m.tunnel().status() == NEVPNStatus::disconnected; }, 60s));
    }
  }

  const std::string extension = extensionPid();
  ASSERT_FALSE(extension.empty()) << "no running harbrix-tunnel";
  std::cout << "app_rss_kb " << residentKb("self") << std::endl;
  std::cout << "extension_rss_kb " << residentKb(extension) << std::endl;

  // Idle: connected, no traffic, the ticker running, in an event loop as in
  // the app. Waiting for the window to pass is the measurement itself.
  const auto window = std::chrono::seconds(setting("BENCH_IDLE_SECONDS", 30));
  const double before = cpuSeconds();
  QEventLoop idle;
  QTimer::singleShot(window, &idle, &QEventLoop::quit);
  idle.exec();
  std::cout << "idle_cpu_s " << cpuSeconds() - before << " " << window.count() << std::endl;
  EXPECT_EQ(m.tunnel().status(), NEVPNStatus::connected);

  ASSERT_TRUE(run(m.toggleVPN(), 60s));
}

}  // namespace
}  // namespace harbrix
