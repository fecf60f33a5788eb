#include "tunnel/packet_tunnel_provider.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "shared/decimal.h"
#include "shared/hrx_transfer.h"
#include "shared/mac_policy.h"
#include "shared/provider_names.h"
#include "tunnel/parse_error.h"
#include "tunnel/tunnel_adapter.h"

namespace harbrix {

namespace {

using platform::PlatformError;
using platform::TunnelOptions;

// The type of the text values of the start options; adoptText() below takes
// it as well as a std::string.
using OptionText = Secret;

template <typename Text>
Secret adoptText(Text&& text) {
  if constexpr (std::is_same_v<std::remove_cvref_t<Text>, Secret>) {
    return std::move(text);
  } else {
    return Secret::adopt(std::move(text));
  }
}

// The steady clock, with delayed work on the provider's own main loop.
class MainLoopClock final : public ProviderClock {
 public:
  explicit MainLoopClock(platform::NEPacketTunnelProvider& provider) : provider_(provider) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void runAfter(Duration delay, std::function<void()> work) override {
    provider_.dispatchMainAfter(delay, std::move(work));
  }

 private:
  platform::NEPacketTunnelProvider& provider_;
};

// Decimal 64-bit signed integer: an optional sign, then digits only.
// parseDecimal reads a "-" itself; a "+" is taken off here.
std::optional<std::int64_t> parseInt64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  return parseDecimal<std::int64_t>(text);
}

// The start's shape check: one interface address at least, exactly one peer,
// with an endpoint and at least one allowed IP.
bool hasStartableShape(const TunnelDefinition& definition) {
  if (definition.interface().addresses.empty()) return false;
  if (definition.peers().size() != 1) return false;
  const PeerDefinition& peer = definition.peers().front();
  return peer.endpoint.has_value() && !peer.allowedIPs.empty();
}

// The text under kConfigurationOption, taken out of the options (what stays
// behind in them is wiped); nothing when there is no text under that name.
std::optional<Secret> takeConfigurationText(TunnelOptions& options) {
  const auto found = options.find(kConfigurationOption);
  if (found == options.end()) return std::nullopt;
  auto* text = std::get_if<OptionText>(&found->second);
  if (!text) return std::nullopt;
  return adoptText(std::move(*text));
}

std::optional<TunnelDefinition> startableDefinition(std::string_view text) {
  try {
    MacPolicy::validateEnvelope(text);
    TunnelDefinition definition =
        TunnelDefinition::fromWgQuickConfig(text, std::string(PacketTunnelProvider::tunnelName));
    if (!hasStartableShape(definition)) return std::nullopt;
    return definition;
  } catch (const MacPolicy::Failure&) {
    return std::nullopt;
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

}  // namespace

bool runtimeShowsHandshake(std::string_view runtime) noexcept {
  while (!runtime.empty()) {
    const std::size_t end = runtime.find('\n');
    std::string_view line = runtime.substr(0, end);
    runtime = end == std::string_view::npos ? std::string_view{} : runtime.substr(end + 1);
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    // Pieces around the first "=", empty pieces dropped: exactly two must remain.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == line.size()) continue;
    if (line.substr(0, equals) != "last_handshake_time_sec") continue;
    const auto seconds = parseInt64(line.substr(equals + 1));
    if (seconds && *seconds > 0) return true;
  }
  return false;
}

std::string makeSessionIdentifier() {
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

PacketTunnelProvider::PacketTunnelProvider(asio::io_context& mainLoop)
    : PacketTunnelProvider(
          mainLoop,
          [](PacketTunnelProvider& provider,
             AdapterLogHandler log) -> std::unique_ptr<TunnelAdapting> {
            return std::make_unique<TunnelAdapter>(provider, std::move(log));
          },
          nullptr, Timing{}) {}

PacketTunnelProvider::PacketTunnelProvider(asio::io_context& mainLoop, AdapterFactory makeAdapter,
                                           std::shared_ptr<ProviderClock> clock, Timing timing)
    : NEPacketTunnelProvider(mainLoop),
      makeAdapter_(std::move(makeAdapter)),
      clock_(clock ? std::move(clock) : std::make_shared<MainLoopClock>(*this)),
      timing_(timing) {
  // For the session identifiers; safe to call more than once.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// The adapter goes first: its destructor joins its queue, so no callback of
// it can run against a provider that is half gone.
PacketTunnelProvider::~PacketTunnelProvider() {
  adapter_.reset();
}

PlatformError PacketTunnelProvider::fail(StartError code) {
  return PlatformError{std::string(errorDomain), static_cast<std::int64_t>(code),
                       std::string(errorText)};
}

TunnelAdapting& PacketTunnelProvider::adapter() {
  // Created on first use, which may be a stop; kept for the provider's life.
  if (!adapter_) adapter_ = makeAdapter_(*this, AdapterLogHandler{});
  return *adapter_;
}

PacketTunnelProvider::StartCompletion PacketTunnelProvider::takeStartCompletion() {
  // Taken out before it is called, so that it runs at most once.
  StartCompletion completion = std::move(startCompletion_);
  startCompletion_ = nullptr;
  return completion;
}

void PacketTunnelProvider::startTunnel(std::optional<TunnelOptions> options,
                                       StartCompletion completion) {
  // std::function needs a copyable callable: the options travel in a shared
  // holder, which the start empties when it takes them.
  auto held = std::make_shared<std::optional<TunnelOptions>>(std::move(options));
  dispatchMain([this, held, completion = std::move(completion)]() mutable {
    beginStart(std::move(*held), std::move(completion));
  });
}

void PacketTunnelProvider::beginStart(std::optional<TunnelOptions> options,
                                      StartCompletion completion) {
  // The configuration text holds the private key: it leaves the options
  // first, whatever happens next, so that no copy of it stays behind in them.
  std::optional<Secret> text = options ? takeConfigurationText(*options) : std::nullopt;

  // A refused request leaves a pending start and the generation untouched.
  if (startCompletion_ || !options || options->empty() || !text) {
    completion(fail(StartError::invalidRequest));
    return;
  }
  options.reset();

  // From here every continuation of an earlier start or probe is stale.
  ++generation_;
  transferSession_.reset();

  // The definition holds the keys from here on; the text goes at once.
  std::optional<TunnelDefinition> definition = startableDefinition(text->view());
  text.reset();
  if (!definition) {
    completion(fail(StartError::invalidConfiguration));
    return;
  }

  if (definitionAccepted_) definitionAccepted_(*definition);
  startCompletion_ = std::move(completion);
  const std::int64_t generation = generation_;
  // Moving a key wipes its source: the keys are the adapter's alone now.
  adapter().start(
      std::move(*definition), [this, generation](std::optional<TunnelAdapterError> error) {
        dispatchMain(
            [this, generation, error = std::move(error)] { adapterStarted(generation, error); });
      });
}

void PacketTunnelProvider::adapterStarted(std::int64_t generation,
                                          const std::optional<TunnelAdapterError>& error) {
  if (generation != generation_ || !startCompletion_) return;
  if (error) {
    // The adapter is left as its failed start left it.
    takeStartCompletion()(fail(StartError::adapterFailed));
    return;
  }
  checkHandshake(generation, clock_->now() + timing_.handshakeTimeout);
}

void PacketTunnelProvider::checkHandshake(std::int64_t generation,
                                          ProviderClock::TimePoint deadline) {
  adapter().queryRuntime([this, generation, deadline](std::optional<Secret> runtime) {
    auto held = std::make_shared<std::optional<Secret>>(std::move(runtime));
    dispatchMain([this, generation, deadline, held] {
      handshakeProbed(generation, deadline, *held);
      held->reset();
    });
  });
}

void PacketTunnelProvider::handshakeProbed(std::int64_t generation,
                                           ProviderClock::TimePoint deadline,
                                           const std::optional<Secret>& runtime) {
  if (generation != generation_ || !startCompletion_) return;
  if (runtime && runtimeShowsHandshake(runtime->view())) {
    transferSession_ = makeSessionIdentifier();
    takeStartCompletion()(std::nullopt);
    return;
  }
  if (clock_->now() >= deadline) {
    adapter().stop([this, generation](std::optional<TunnelAdapterError>) {
      dispatchMain([this, generation] {
        if (generation != generation_) return;
        if (auto completion = takeStartCompletion()) completion(fail(StartError::handshakeTimeout));
      });
    });
    return;
  }
  clock_->runAfter(timing_.probeInterval,
                   [this, generation, deadline] { checkHandshake(generation, deadline); });
}

void PacketTunnelProvider::handleAppMessage(platform::Bytes message, MessageCompletion completion) {
  if (!completion) return;
  if (message != HRXTransfer::request()) {
    // Answered on the calling thread: nothing to look up.
    completion(std::nullopt);
    return;
  }
  dispatchMain([this, completion = std::move(completion)] {
    if (!transferSession_) {
      completion(std::nullopt);
      return;
    }
    const std::int64_t generation = generation_;
    const std::string session = *transferSession_;
    adapter().queryRuntime([this, generation, session, completion](std::optional<Secret> runtime) {
      auto held = std::make_shared<std::optional<Secret>>(std::move(runtime));
      dispatchMain([this, generation, session, completion, held] {
        answerCounters(generation, session, *held, completion);
        held->reset();
      });
    });
  });
}

void PacketTunnelProvider::answerCounters(std::int64_t generation, const std::string& session,
                                          const std::optional<Secret>& runtime,
                                          const MessageCompletion& completion) {
  if (generation != generation_ || transferSession_ != session) {
    completion(std::nullopt);
    return;
  }
  std::optional<std::string_view> text;
  if (runtime) text = runtime->view();
  const auto transfer = HRXTransfer::parseRuntime(text, session);
  if (!transfer) {
    completion(std::nullopt);
    return;
  }
  std::optional<platform::Bytes> reply;
  try {
    reply = transfer->encoded();
  } catch (const std::exception&) {
    reply.reset();
  }
  completion(std::move(reply));
}

void PacketTunnelProvider::stopTunnel(platform::NEProviderStopReason, StopCompletion completion) {
  dispatchMain([this, completion = std::move(completion)] {
    ++generation_;
    transferSession_.reset();
    if (auto pending = takeStartCompletion()) pending(fail(StartError::stopped));
    // The system's completion runs on the adapter's queue, whatever the
    // result; the platform base carries it to the main loop itself.
    adapter().stop([completion](std::optional<TunnelAdapterError>) { completion(); });
  });
}

}  // namespace harbrix
