// A packet-tunnel provider for the tunnel controller's counter tests. Its start
// always completes; it answers these app messages:
//   "script:<json>"  replaces the answers to come for "transfer-v1" with the
//                    array <json>: each {"reply": text or null, "delayMs": n}
//   "transfer-v1"    the next scripted answer, after its delay (an empty reply
//                    once the script is used up)
//   "count"          how many "transfer-v1" requests came, in decimal
//   "options"        the start options as JSON

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/netext/ne_packet_tunnel_provider.h"
#include "platform/netext/tunnel_options.h"

namespace {

using namespace harbrix::platform;
using nlohmann::json;

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

class CounterProvider final : public NEPacketTunnelProvider {
 public:
  using NEPacketTunnelProvider::NEPacketTunnelProvider;

  void startTunnel(std::optional<TunnelOptions> options, StartCompletion completion) override {
    options_ = std::move(options).value_or(TunnelOptions{});
    completion(std::nullopt);
  }

  void stopTunnel(NEProviderStopReason, StopCompletion completion) override { completion(); }

  void handleAppMessage(Bytes message, MessageCompletion completion) override {
    const std::string text(message.begin(), message.end());
    if (text == "transfer-v1") {
      ++transfers_;
      if (script_.empty()) {
        if (completion) completion(Bytes{});
        return;
      }
      const json step = script_.front();
      script_.pop_front();
      std::optional<Bytes> reply;
      if (step.contains("reply") && step["reply"].is_string())
        reply = bytesOf(step["reply"].get<std::string>());
      const auto delay = std::chrono::milliseconds(step.value("delayMs", 0));
      dispatchMainAfter(delay, [completion, reply] {
        if (completion) completion(reply);
      });
    } else if (text.rfind("script:", 0) == 0) {
      const json steps = json::parse(text.substr(7), nullptr, false);
      script_.clear();
      if (steps.is_array()) script_.assign(steps.begin(), steps.end());
      if (completion) completion(bytesOf("ok"));
    } else if (text == "count") {
      if (completion) completion(bytesOf(std::to_string(transfers_)));
    } else if (text == "options") {
      if (completion) completion(bytesOf(std::string(wire::encodeOptions(options_).view())));
    } else if (completion) {
      completion(Bytes{});
    }
  }

 private:
  TunnelOptions options_;
  std::deque<json> script_;
  int transfers_ = 0;
};

}  // namespace

int main() {
  NEProvider::startSystemExtensionMode(
      [](asio::io_context& loop) { return std::make_unique<CounterProvider>(loop); });
  NEProvider::runMainLoop();
}
