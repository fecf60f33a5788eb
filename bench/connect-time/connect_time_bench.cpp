// Connect time through the real stack: the model built as the app builds it
// (tunnel controller and extension installer over netextd, the service
// client, the keychain of a private Secret Service session) against the
// local HTTPS test service, whose server is a harbrix-engine peer in a
// namespace of its own. Each round presses connect and takes two times from
// the press:
//
//   service  netextd's status event saying connected reaches the client
//            library (taken in an event handler of the service connection,
//            as it arrives);
//   window   the model's state that the home page shows (the tunnel
//            controller's status) reads connected. The controller reads the
//            status on the ticker's sample, so this is the service time plus
//            the wait for the next tick.
//
// The presses are spread over the tick: round i of n presses (i + 1/2) / n of
// a tick after a tick of the model's ticker, so that the window time's median
// is what a user sees, whenever in the second they press. Each round then
// presses again and waits until the status reads disconnected: first with a
// configuration of 1,000 allowed IPs (a full tunnel and 999 more routes),
// then with the one entry 0.0.0.0/0. Prints one line per figure for
// bench/connect-time/run:
//
//   connect_1000_ms <service ms> <window ms>  once per round with 1,000 allowed IPs
//   connect_ms <service ms> <window ms>       once per round with one allowed IP
//   app_rss_kb <kB>                           this process, connected
//   extension_rss_kb <kB>                     harbrix-tunnel, connected
//   idle_cpu_s <seconds> <window>             this process while connected and idle
//
// BENCH_CONNECTS sets the rounds (5), BENCH_IDLE_SECONDS the idle window (30).

#include <sys/resource.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/mac_app_model.h"
#include "app/tunnel_controller.h"
#include "app_stack_fixture.h"
#include "model_fixture.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NEVPNStatus;
namespace wire = platform::wire;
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
  // The times of one round from the press, in milliseconds.
  struct Round {
    double service = 0;
    double window = 0;
  };

  // As the app builds it, with the app's own timing (a 1-second ticker).
  MacAppModel& makeModel() { return testing::AppStackFixture::makeModel(timing); }

  // Waits for the ticker's next tick and returns when it fell. Called while
  // the tunnel is down and no operation runs: then only the ticker's sample
  // changes the controller, once no sample from before still awaits its
  // counter reply.
  std::optional<Clock::time_point> nextTick(MacAppModel& m) {
    auto& controller = dynamic_cast<TunnelController&>(m.tunnel());
    if (!waitUntil([&] { return !controller.counterInFlight(); }, 10s)) return std::nullopt;
    std::optional<Clock::time_point> tick;
    const QMetaObject::Connection watch =
        QObject::connect(&controller, &TunnelDriving::changes, [&] {
          if (!tick) tick = Clock::now();
        });
    waitUntil([&] { return tick.has_value(); }, 10s);
    QObject::disconnect(watch);
    return tick;
  }

  // Presses connect `phase` of a tick after a tick and returns the round's
  // times once the window shows connected.
  std::optional<Round> connectAt(MacAppModel& m, double phase) {
    const std::optional<Clock::time_point> tick = nextTick(m);
    if (!tick) {
      ADD_FAILURE() << "no tick of the model's ticker";
      return std::nullopt;
    }
    const auto pressAt = *tick + std::chrono::duration_cast<Clock::duration>(phase * timing.tick);
    QEventLoop beforePress;
    QTimer::singleShot(
        std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(pressAt - Clock::now())),
        Qt::PreciseTimer, &beforePress, &QEventLoop::quit);
    beforePress.exec();

    auto& controller = dynamic_cast<TunnelController&>(m.tunnel());
    std::optional<Clock::time_point> reported;
    std::optional<Clock::time_point> shown;
    const std::uint64_t token = service->addEventHandler([&](const json& event) {
      if (reported || wire::Envelope::decode(event).event.value_or("") != wire::kStatusEvent)
        return;
      const wire::StatusEvent status = wire::StatusEvent::decode(event);
      const auto& profile = controller.manager();
      if (status.status == NEVPNStatus::connected && profile &&
          status.identifier == profile->identifier().toStdString()) {
        reported = Clock::now();
      }
    });
    const QMetaObject::Connection watch = QObject::connect(&m, &MacAppModel::changed, [&] {
      if (!shown && m.tunnel().status() == NEVPNStatus::connected) shown = Clock::now();
    });

    const auto pressed = Clock::now();
    const bool attemptEnded = run(m.toggleVPN(), 120s);
    const bool connected =
        attemptEnded && !m.error() && waitUntil([&] { return reported && shown; }, 60s);
    service->removeEventHandler(token);
    QObject::disconnect(watch);
    if (!connected) {
      ADD_FAILURE() << "not connected: " << m.error().value_or("no message") << "\n"
                    << serviceOutput();
      return std::nullopt;
    }
    const auto since = [&](Clock::time_point then) {
      return std::chrono::duration<double, std::milli>(then - pressed).count();
    };
    return Round{since(*reported), since(*shown)};
  }

  const MacAppModel::Timing timing{};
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
      const std::optional<Round> took = connectAt(m, (round + 0.5) / rounds);
      ASSERT_TRUE(took);
      std::cout << figure << " " << took->service << " " << took->window << std::endl;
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
