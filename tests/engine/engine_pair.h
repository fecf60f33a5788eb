#pragma once
// Two Devices in one process over the in-memory seams, on one virtual clock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_bind.h"
#include "channel_tun.h"
#include "engine/config_text.h"
#include "engine/crypto.h"
#include "engine/device.h"
#include "shared/hex.h"

namespace harbrix::engine::testing {

struct KeyPair {
  SecretKey secret;
  Bytes32 pub;
  KeyPair() {
    generatePrivateKey(secret);
    pub = publicKeyOf(secret);
  }
  std::string privateHex() const { return hexEncode(secret.span()); }
  std::string publicHex() const { return hexEncode(pub); }
};

// The runtime text as a plain string, for comparing: it holds test keys only.
inline std::string runtimeText(Device& device) {
  return std::string(device.ipcGet().view());
}

// An IPv4/UDP packet from 10.9.0.<from> to 10.9.0.<to> with `payload` bytes.
inline std::vector<std::uint8_t> ipv4Packet(int from, int to, std::size_t payload,
                                            std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(28 + payload, fill);
  const std::size_t total = p.size();
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[4] = {10, 9, 0, std::uint8_t(from)}, dst[4] = {10, 9, 0, std::uint8_t(to)};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  for (int k = 20; k < 28; ++k) p[k] = 0;
  return p;
}

// Value of `key` in the first peer section of a get text ("" when absent).
inline std::string getValue(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

struct EnginePair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ChannelNetwork> net = ChannelNetwork::create();
  std::shared_ptr<TunLink> tunA = TunLink::create();
  std::shared_ptr<TunLink> tunB = TunLink::create();
  KeyPair keyA, keyB;
  Endpoint addrA = *Endpoint::parse("192.0.2.1:51820");
  Endpoint addrB = *Endpoint::parse("192.0.2.2:51821");
  std::unique_ptr<Device> a, b;
  ChannelBind* bindA = nullptr;  // owned by a

  // `extra` is appended to both device sections (the obfuscation keys);
  // A knows B's endpoint, B learns A's from the handshake.
  explicit EnginePair(const std::string& extra = "", const std::string& extraA = "",
                      const std::string& extraB = "") {
    auto bind = net->makeBind(addrA);
    bindA = static_cast<ChannelBind*>(bind.get());
    a = std::make_unique<Device>(tunA->makeTun(), std::move(bind), clock);
    b = std::make_unique<Device>(tunB->makeTun(), net->makeBind(addrB), clock);
    std::string error;
    const std::string confA = "private_key=" + keyA.privateHex() + "\nlisten_port=51820\n" + extra +
                              extraA + "public_key=" + keyB.publicHex() +
                              "\nendpoint=192.0.2.2:51821\nallowed_ip=10.9.0.2/32\n";
    const std::string confB = "private_key=" + keyB.privateHex() + "\nlisten_port=51821\n" + extra +
                              extraB + "public_key=" + keyA.publicHex() +
                              "\nallowed_ip=10.9.0.1/32\n";
    setA = a->ipcSet(confA, &error);
    errorA = error;
    setB = b->ipcSet(confB, &error);
    errorB = error;
    upA = a->up();
    upB = b->up();
  }
  int setA = 0, setB = 0, upA = 0, upB = 0;
  std::string errorA, errorB;

  // Waits until neither device has anything left to do (no packet, datagram
  // or due timer anywhere) and nothing passed between them meanwhile: every
  // effect of what the test did has happened. False only when `limit` (real
  // time, a guard against a hang) passed first.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (;;) {
      const auto before = net->deliveries();
      if (!a->waitIdle(limit) || !b->waitIdle(limit)) return false;
      if (net->deliveries() == before) return true;
    }
  }

  // Sends `packet` into A's tunnel and returns what B's device wrote.
  std::optional<std::vector<std::uint8_t>> aToB(const std::vector<std::uint8_t>& packet) {
    return across(*tunA, *tunB, packet);
  }
  std::optional<std::vector<std::uint8_t>> bToA(const std::vector<std::uint8_t>& packet) {
    return across(*tunB, *tunA, packet);
  }
  std::optional<std::vector<std::uint8_t>> across(TunLink& from, TunLink& to,
                                                  const std::vector<std::uint8_t>& packet) {
    from.inject(packet);
    if (!settle()) return std::nullopt;
    return to.takeWritten(std::chrono::milliseconds(0));
  }
  // Like aToB, but moves virtual time on (50 ms at a time, finer than the
  // retransmit jitter, up to `limit`) until the packet arrives: for paths
  // that wait on a timer.
  std::optional<std::vector<std::uint8_t>> aToBWithin(const std::vector<std::uint8_t>& packet,
                                                      std::chrono::seconds limit) {
    return within(*tunA, *tunB, packet, limit);
  }
  std::optional<std::vector<std::uint8_t>> bToAWithin(const std::vector<std::uint8_t>& packet,
                                                      std::chrono::seconds limit) {
    return within(*tunB, *tunA, packet, limit);
  }
  std::optional<std::vector<std::uint8_t>> within(TunLink& from, TunLink& to,
                                                  const std::vector<std::uint8_t>& packet,
                                                  std::chrono::seconds limit) {
    from.inject(packet);
    for (std::chrono::milliseconds t{0};; t += std::chrono::milliseconds(50)) {
      if (!settle()) return std::nullopt;
      if (auto got = to.takeWritten(std::chrono::milliseconds(0))) return got;
      if (t >= limit) return std::nullopt;
      clock->advance(std::chrono::milliseconds(50));
    }
  }
};

}  // namespace harbrix::engine::testing
