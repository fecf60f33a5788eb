/*
 * Tests how the packet tunnel provider starts, stops and answers app messages, using a scripted
 * fake adapter and a virtual clock so that every callback and every wait happens only when the
 * test drives it. The fixture builds a provider whose adapter factory returns a FakeAdapter tied
 * to one shared AdapterScript. That script counts the provider's requests and can hold start,
 * query and stop callbacks for the test to release later. Each helper calls the provider and then
 * drains the asio loop until it is idle, so the outcomes it returns include everything the call
 * posted. Timing{20s, 500ms} sets the handshake deadline and the probe interval that the timing
 * tests count against. The last test checks runtimeShowsHandshake's line parsing on its own.
 */
#include "tunnel/packet_tunnel_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "shared/hrx_transfer.h"
#include "start_options.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::PlatformError;
using platform::TunnelOptions;
using StartError = PacketTunnelProvider::StartError;

// Fixed key texts. K1 is the interface's private key, K2 the single peer's public key, and K3
// appears only in the rejected second peer.
const std::string K1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string K2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string K3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

const std::string kInterface = "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2/32\n";
const std::string kPeer =
    "[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";
// One interface with an address, plus exactly one peer with both AllowedIPs and Endpoint; each
// rejected case below drops or adds one of these pieces.
const std::string kValid = kInterface + kPeer;

// Time that moves only when the test says so; due work is posted to the loop.
class VirtualClock final : public ProviderClock {
 public:
  explicit VirtualClock(asio::io_context& loop) : loop_(loop) {}
  TimePoint now() const override { return now_; }
  // Nothing runs here: work is only recorded, and it stays pending until advance reaches its due
  // time.
  void runAfter(Duration delay, std::function<void()> work) override {
    timers_.push_back({now_ + delay, std::move(work)});
  }
  void advance(Duration by) {
    now_ += by;
    // The stable sort keeps timers that share a due time in the order they were scheduled, so they
    // are posted in that order.
    std::stable_sort(timers_.begin(), timers_.end(),
                     [](auto& a, auto& b) { return a.due < b.due; });
    // Due work is posted, not run, so it runs on the loop during the next drain. Work scheduled by
    // that work is not posted until a later advance, even if it is already due.
    while (!timers_.empty() && timers_.front().due <= now_) {
      asio::post(loop_, std::move(timers_.front().work));
      timers_.erase(timers_.begin());
    }
  }
  // Timers recorded but not yet posted; tests expect 0 to show that no probe outlives a finished
  // or stopped start.
  std::size_t scheduled() const { return timers_.size(); }

 private:
  struct Timer {
    TimePoint due;
    std::function<void()> work;
  };
  asio::io_context& loop_;
  TimePoint now_ = TimePoint{} + 1000h;
  std::vector<Timer> timers_;
};

// What the fake adapter was asked and what it answers. Callbacks run at once,
// inside the call: the provider hops to its main loop whatever the thread.
struct AdapterScript {
  int created = 0;
  int starts = 0;
  int queries = 0;
  int stops = 0;
  // When set, start keeps its callback in heldStart instead of answering, so the test decides when
  // the adapter's start completes.
  bool holdStart = false;
  TunnelAdapting::StartCallback heldStart;
  std::optional<TunnelAdapterError> startError;
  // The text queryRuntime answers with; nullopt answers with no runtime at all.
  std::optional<std::string> runtime;
  bool holdQueries = false;
  std::vector<TunnelAdapting::RuntimeCallback> heldQueries;
  bool holdStops = false;
  std::vector<TunnelAdapting::StopCallback> heldStops;
  // The definition most recently passed to start, compared against a direct parse of the same
  // text.
  std::optional<TunnelDefinition> started;
};

class FakeAdapter final : public TunnelAdapting {
 public:
  // Counting constructions shows whether the provider made an adapter at all, and whether it
  // reused the same one.
  explicit FakeAdapter(AdapterScript& script) : s_(script) { ++s_.created; }
  void start(TunnelDefinition definition, StartCallback callback) override {
    ++s_.starts;
    s_.started = std::move(definition);
    if (s_.holdStart) {
      s_.heldStart = std::move(callback);
      return;
    }
    callback(s_.startError);
  }
  void queryRuntime(RuntimeCallback callback) override {
    ++s_.queries;
    if (s_.holdQueries) {
      s_.heldQueries.push_back(std::move(callback));
      return;
    }
    callback(s_.runtime ? std::optional<Secret>(Secret(*s_.runtime)) : std::nullopt);
  }
  void stop(StopCallback callback) override {
    ++s_.stops;
    if (s_.holdStops) {
      s_.heldStops.push_back(std::move(callback));
      return;
    }
    callback(TunnelAdapterError(TunnelAdapterError::Case::stopped));  // ignored by the provider
  }

 private:
  AdapterScript& s_;
};

struct StartOutcome {
  int calls = 0;
  std::optional<PlatformError> error;
};

struct ReplyOutcome {
  int calls = 0;
  std::optional<Bytes> reply;
};

// Builds runtime text shaped like the engine's output around one last_handshake_time_sec value. A
// connected counter reply reads rx_bytes 200 and tx_bytes 300 from it, in that order.
std::string handshakeRuntime(const std::string& value) {
  return "private_key=" + std::string(64, '1') +
         "\nlisten_port=51820\npublic_key=" + std::string(64, '2') +
         "\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=" + value +
         "\nlast_handshake_time_nsec=5\ntx_bytes=300\nrx_bytes=200\nerrno=0\n";
}

class ProviderTest : public ::testing::Test {
 protected:
  // loop, script and clock are declared before provider, so they exist when the provider takes
  // them and when the factory lambda reads script; keep that declaration order.
  ProviderTest()
      : clock(std::make_shared<VirtualClock>(loop)),
        provider(
            loop,
            [this](PacketTunnelProvider&, AdapterLogHandler) -> std::unique_ptr<TunnelAdapting> {
              return std::make_unique<FakeAdapter>(script);
            },
            clock, PacketTunnelProvider::Timing{20s, 500ms}) {}

  // poll stops the context once it runs out of work, so restart comes before each round. Rounds
  // continue until one runs no handler; after 1000 rounds the test fails, since work would be
  // reposting itself forever.
  void drain() {
    for (int i = 0; i < 1000; ++i) {
      loop.restart();
      if (loop.poll() == 0) return;
    }
    FAIL() << "the main loop never went idle";
  }

  // Outcomes live in a deque because emplace_back there keeps earlier references valid, and both
  // the callback and the caller hold one.
  StartOutcome& start(std::optional<TunnelOptions> options) {
    auto& outcome = starts.emplace_back();
    provider.startTunnel(std::move(options), [&outcome](std::optional<PlatformError> e) {
      ++outcome.calls;
      outcome.error = std::move(e);
    });
    drain();
    return outcome;
  }
  StartOutcome& startText(const std::string& text) {
    return start(testing::textOption("configuration-v1", text));
  }

  int stop() {
    // The counter lives in a shared_ptr, so the completion can still count whenever it runs. The
    // returned count is read after draining.
    auto calls = std::make_shared<int>(0);
    provider.stopTunnel(platform::NEProviderStopReason::userInitiated, [calls] { ++*calls; });
    drain();
    return *calls;
  }

  ReplyOutcome& message(const std::string& text) {
    auto& outcome = replies.emplace_back();
    provider.handleAppMessage(Bytes(text.begin(), text.end()), [&outcome](std::optional<Bytes> r) {
      ++outcome.calls;
      outcome.reply = std::move(r);
    });
    drain();
    return outcome;
  }
  // "transfer-v1" is the one message that asks for counters; other texts get an empty answer
  // straight away.
  ReplyOutcome& counters() { return message("transfer-v1"); }

  // Starts and lets the first probe see a handshake.
  void connect() {
    // The runtime is set before starting, so the first probe, issued right after the adapter
    // starts, sees a handshake and the start completes within one drain.
    script.runtime = handshakeRuntime("1700000000");
    auto& outcome = startText(kValid);
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_FALSE(outcome.error);
    ASSERT_TRUE(provider.transferSession());
  }

  // Every start failure shares one domain and message; only the code tells the cases apart.
  static void expectCode(const StartOutcome& outcome, StartError code) {
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "HarbrixVPN");
    EXPECT_EQ(outcome.error->code, static_cast<std::int64_t>(code));
    EXPECT_EQ(outcome.error->message, "VPN tunnel could not start");
  }

  asio::io_context loop;
  AdapterScript script;
  std::shared_ptr<VirtualClock> clock;
  PacketTunnelProvider provider;
  std::deque<StartOutcome> starts;
  std::deque<ReplyOutcome> replies;
};

// Missing options, an empty option map, a wrong key, and non-text values under the right key all
// fail before a generation is taken or an adapter is made.
TEST_F(ProviderTest, OptionsWithoutAConfigurationTextFailWithCode1AndRaiseNoGeneration) {
  using Options = std::optional<TunnelOptions>;
  const std::vector<std::function<Options()>> cases = {
      [] { return Options(); },
      [] { return Options(TunnelOptions{}); },
      [] { return Options(testing::textOption("other", "x")); },
      [] { return Options(testing::valueOption("configuration-v1", std::int64_t{1})); },
      [] { return Options(testing::valueOption("configuration-v1", 1.5)); },
      [] { return Options(testing::valueOption("configuration-v1", true)); },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    expectCode(start(cases[i]()), StartError::invalidRequest);
    EXPECT_EQ(provider.generation(), 0);
    EXPECT_FALSE(provider.startPending());
  }
  EXPECT_EQ(script.created, 0);
}

TEST_F(ProviderTest, RejectedConfigurationsFailWithCode2WithoutTouchingTheAdapter) {
  const std::string peerNoEndpoint = "[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = 0.0.0.0/0\n";
  const std::string peerNoAllowedIPs =
      "[Peer]\nPublicKey = " + K2 + "\nEndpoint = 192.0.2.1:51820\n";
  const std::string secondPeer =
      "[Peer]\nPublicKey = " + K3 + "\nAllowedIPs = 10.9.0.0/24\nEndpoint = 192.0.2.2:51820\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty text", ""},
      {"envelope: PostUp", kValid + "PostUp = touch /tmp/x\n"},
      {"parse error", kInterface + "Bogus = 1\n" + kPeer},
      {"no interface address", "[Interface]\nPrivateKey = " + K1 + "\n" + kPeer},
      {"no peer", kInterface},
      {"two peers", kValid + secondPeer},
      {"peer without endpoint", kInterface + peerNoEndpoint},
      {"peer without allowed IPs", kInterface + peerNoAllowedIPs},
  };
  // Unlike an invalid request, each rejected configuration still raises the generation by one, yet
  // never creates an adapter.
  std::int64_t generation = provider.generation();
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    expectCode(startText(text), StartError::invalidConfiguration);
    EXPECT_EQ(provider.generation(), ++generation);
    EXPECT_FALSE(provider.startPending());
  }
  EXPECT_EQ(script.created, 0);
}

// A failed start after a connected one also drops the session, so counter requests go unanswered.
TEST_F(ProviderTest, RejectedConfigurationClearsTheTransferSession) {
  connect();
  expectCode(startText(kInterface), StartError::invalidConfiguration);
  EXPECT_FALSE(provider.transferSession());
  auto& reply = counters();
  EXPECT_EQ(reply.calls, 1);
  EXPECT_FALSE(reply.reply);
}

// While the adapter's start is held, a second start is refused without a new generation or a
// second adapter start. Releasing the held callback, with a handshake visible, then completes the
// first start.
TEST_F(ProviderTest, SecondStartWhilePendingFailsWithCode1AndLeavesTheFirstPending) {
  script.holdStart = true;
  auto& first = startText(kValid);
  EXPECT_EQ(first.calls, 0);
  const auto generation = provider.generation();
  expectCode(startText(kValid), StartError::invalidRequest);
  EXPECT_EQ(provider.generation(), generation);
  EXPECT_EQ(script.starts, 1);

  script.runtime = handshakeRuntime("1");
  script.heldStart(std::nullopt);
  drain();
  EXPECT_EQ(first.calls, 1);
  EXPECT_FALSE(first.error);
}

TEST_F(ProviderTest, StartHandsTheParsedDefinitionToTheAdapterAndCompletesLater) {
  script.runtime = handshakeRuntime("1700000000");
  auto& outcome = starts.emplace_back();
  provider.startTunnel(testing::textOption("configuration-v1", kValid),
                       [&outcome](std::optional<PlatformError> e) {
                         ++outcome.calls;
                         outcome.error = e;
                       });
  EXPECT_EQ(outcome.calls, 0) << "an entry point continues on the main loop, never inside the call";
  drain();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(script.started);
  // The adapter must receive exactly what a direct parse of the same text under the name "Harbrix"
  // yields.
  EXPECT_EQ(*script.started, TunnelDefinition::fromWgQuickConfig(kValid, "Harbrix"));
  // The session id has the textual form of a version 4 UUID in upper-case hexadecimal.
  EXPECT_TRUE(std::regex_match(
      *provider.transferSession(),
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(script.created, 1);
}

// An adapter start error fails at once: there is no stop and no runtime probe.
TEST_F(ProviderTest, AdapterStartErrorFailsWithCode3AndDoesNotStopTheAdapter) {
  script.startError =
      TunnelAdapterError(TunnelAdapterError::Case::setNetworkSettings, 1, "refused");
  expectCode(startText(kValid), StartError::adapterFailed);
  EXPECT_EQ(script.stops, 0);
  EXPECT_EQ(script.queries, 0);
  EXPECT_FALSE(provider.startPending());
}

TEST_F(ProviderTest, ProbeKeepsWaitingOnZeroAndOnNonNumbersUntilAHandshake) {
  script.runtime = handshakeRuntime("0");
  auto& outcome = startText(kValid);
  EXPECT_EQ(script.queries, 1);
  EXPECT_EQ(outcome.calls, 0);

  const std::vector<std::optional<std::string>> waiting = {
      handshakeRuntime("abc"),
      handshakeRuntime("-5"),
      handshakeRuntime(""),
      handshakeRuntime("9223372036854775808"),
      std::nullopt,
      std::string("last_handshake_time_sec=0\n")};
  // Each value is tried as a separate probe. Advancing 499ms and then 1ms shows the probe fires at
  // exactly 500ms and not before, and that none of these values completes the start.
  for (const auto& runtime : waiting) {
    script.runtime = runtime;
    clock->advance(499ms);
    drain();
    clock->advance(1ms);
    drain();
    EXPECT_EQ(outcome.calls, 0);
  }
  // One query right after the start plus one per waiting value: 1 + 6 = 7.
  EXPECT_EQ(script.queries, 1 + static_cast<int>(waiting.size()));

  // A leading plus sign still counts as a positive handshake time.
  script.runtime = handshakeRuntime("+7");
  clock->advance(500ms);
  drain();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(provider.transferSession());
  EXPECT_EQ(clock->scheduled(), 0u);
}

TEST_F(ProviderTest, NoHandshakeByTheDeadlineStopsTheAdapterAndFailsWithCode4) {
  script.runtime = handshakeRuntime("0");
  auto& outcome = startText(kValid);
  // Thirty-nine steps of 500ms reach 19.5s, still within the 20s deadline; the fortieth step
  // reaches it.
  for (int i = 0; i < 39; ++i) {
    clock->advance(500ms);
    drain();
  }
  EXPECT_EQ(outcome.calls, 0) << "19.5 seconds is still within the deadline";
  EXPECT_EQ(script.stops, 0);
  clock->advance(500ms);
  drain();
  expectCode(outcome, StartError::handshakeTimeout);
  EXPECT_EQ(script.stops, 1);
  // 41 queries: one on start plus one per 500ms step, 40 in all.
  EXPECT_EQ(script.queries, 41);
  EXPECT_EQ(clock->scheduled(), 0u);
  EXPECT_FALSE(provider.transferSession());
}

// With stops held, the deadline stops the adapter but delays code 4 until that stop answers. A
// user stop meanwhile fails the first start with code 5. When the old stop finally answers, it
// must neither call the first completion again nor touch the second, still held, start.
TEST_F(ProviderTest, TimedOutStartsLateStopCallbackLeavesALaterStartAlone) {
  script.runtime = handshakeRuntime("0");
  script.holdStops = true;
  auto& first = startText(kValid);
  clock->advance(20s);
  drain();
  ASSERT_EQ(script.heldStops.size(), 1u) << "the deadline stops the adapter";
  EXPECT_EQ(first.calls, 0) << "code 4 waits for the adapter's stop";

  // A stop and a new start overtake the timed-out start's stop.
  provider.stopTunnel(platform::NEProviderStopReason::userInitiated, [] {});
  drain();
  expectCode(first, StartError::stopped);
  script.holdStart = true;
  auto& second = startText(kValid);
  ASSERT_TRUE(provider.startPending());

  for (auto& callback : script.heldStops) callback(std::nullopt);
  drain();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0) << "the late code 4 belongs to the first start";
  EXPECT_TRUE(provider.startPending());
}

// After the stop, the probe already on the clock still runs at 500ms. Because it belongs to the
// old generation, it completes nothing, sets no session and schedules no further probe.
TEST_F(ProviderTest, StopDuringTheHandshakeWaitFailsWithCode5AndTheNextProbeIsInert) {
  script.runtime = handshakeRuntime("0");
  auto& outcome = startText(kValid);
  EXPECT_EQ(stop(), 1);
  expectCode(outcome, StartError::stopped);
  EXPECT_EQ(script.stops, 1);

  // The handshake arrives too late: the scheduled probe belongs to the old generation.
  script.runtime = handshakeRuntime("1700000000");
  clock->advance(500ms);
  drain();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(provider.transferSession());
  EXPECT_EQ(clock->scheduled(), 0u);
}

// An adapter start that answers only after a stop starts no probe and reports nothing further.
TEST_F(ProviderTest, StaleAdapterStartCallbackIsDropped) {
  script.holdStart = true;
  auto& outcome = startText(kValid);
  EXPECT_EQ(stop(), 1);
  expectCode(outcome, StartError::stopped);
  script.heldStart(std::nullopt);
  drain();
  EXPECT_EQ(script.queries, 0);
  EXPECT_EQ(outcome.calls, 1);
}

// Counters are answered only between a handshake and the next stop or failed start; every other
// case gets exactly one empty reply.
TEST_F(ProviderTest, CounterRequestsAreAnsweredOnlyForTheConnectedSession) {
  {
    SCOPED_TRACE("before any start");
    auto& r = counters();
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.reply);
  }
  script.runtime = handshakeRuntime("0");
  startText(kValid);
  {
    SCOPED_TRACE("before the handshake");
    auto& r = counters();
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.reply);
  }
  script.runtime = handshakeRuntime("1700000000");
  clock->advance(500ms);
  drain();
  ASSERT_TRUE(provider.transferSession());
  {
    SCOPED_TRACE("connected");
    auto& r = counters();
    ASSERT_EQ(r.calls, 1);
    ASSERT_TRUE(r.reply);
    const auto decoded = HRXTransfer::decode(*r.reply);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (HRXTransfer{200, 300, *provider.transferSession()}));
  }
  {
    SCOPED_TRACE("another message");
    auto& outcome = replies.emplace_back();
    const std::string other = "transfer-v2";
    provider.handleAppMessage(Bytes(other.begin(), other.end()),
                              [&outcome](std::optional<Bytes> r) {
                                ++outcome.calls;
                                outcome.reply = std::move(r);
                              });
    EXPECT_EQ(outcome.calls, 1) << "answered at once, on the calling thread";
    EXPECT_FALSE(outcome.reply);
  }
  {
    SCOPED_TRACE("runtime without counters");
    // A connected session whose runtime lacks byte counters still gets an empty reply.
    script.runtime = "last_handshake_time_sec=1\nerrno=0\n";
    auto& r = counters();
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.reply);
  }
  {
    SCOPED_TRACE("without a completion handler");
    const auto queries = script.queries;
    // With no completion handler, the provider does not even query the runtime.
    provider.handleAppMessage(HRXTransfer::request(), nullptr);
    drain();
    EXPECT_EQ(script.queries, queries);
  }
  EXPECT_EQ(stop(), 1);
  {
    SCOPED_TRACE("after a stop");
    script.runtime = handshakeRuntime("1700000000");
    auto& r = counters();
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.reply);
  }
}

// A runtime query still in flight when the stop comes yields an empty reply, even though its
// answer carries counters.
TEST_F(ProviderTest, CounterReplyOvertakenByAStopIsEmpty) {
  connect();
  script.holdQueries = true;
  auto& reply = counters();
  ASSERT_EQ(script.heldQueries.size(), 1u);
  EXPECT_EQ(reply.calls, 0);
  EXPECT_EQ(stop(), 1);
  script.heldQueries.front()(Secret(handshakeRuntime("1700000000")));
  drain();
  EXPECT_EQ(reply.calls, 1);
  EXPECT_FALSE(reply.reply);
}

// A stop with no start still creates an adapter in order to stop it, and takes generation 1.
TEST_F(ProviderTest, StopBeforeAnyStartCreatesAndStopsTheAdapter) {
  EXPECT_EQ(stop(), 1);
  EXPECT_EQ(script.created, 1);
  EXPECT_EQ(script.stops, 1);
  EXPECT_EQ(provider.generation(), 1);
  // The adapter lives on: a later start uses the same one.
  connect();
  EXPECT_EQ(script.created, 1);
}

// A handshake counts only as a line whose key is exactly last_handshake_time_sec, followed by '='
// and a positive decimal with an optional plus sign that fits a signed 64-bit integer. Spaces, a
// trailing carriage return, exponents, overflow past 9223372036854775807, a second '=' and a
// different letter case all fail.
TEST(RuntimeHandshake, CountsOnlyAPositiveDecimalLastHandshakeLine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"last_handshake_time_sec=1", true},
      {"a=b\n\nlast_handshake_time_sec=1700000000\nerrno=0\n", true},
      {"last_handshake_time_sec=+3", true},
      {"last_handshake_time_sec=9223372036854775807", true},
      {"last_handshake_time_sec=0", false},
      {"last_handshake_time_sec=-3", false},
      {"last_handshake_time_sec=", false},
      {"last_handshake_time_sec", false},
      {"last_handshake_time_sec= 5", false},
      {"last_handshake_time_sec=5\r", false},
      {"last_handshake_time_sec=1e3", false},
      {"last_handshake_time_sec=9223372036854775808", false},
      {"last_handshake_time_sec=5=5", false},
      {"last_handshake_time_sec==5", false},
      {"=last_handshake_time_sec=5", false},
      {"LAST_HANDSHAKE_TIME_SEC=5", false},
      {"last_handshake_time_nsec=5", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(runtimeShowsHandshake(text), expected) << text;
  }
}

}  // namespace
}  // namespace harbrix
