// One received datagram through the receive path: classification, the
// handshake message it claims to be (mac1, initiation and response
// consumption, cookie reply), or transport decryption with a fixed keypair
// followed by the replay window and the inner packet checks.
// Input: one selector byte (the obfuscation profile), then the datagram.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/allowed_ips.h"
#include "engine/cookie.h"
#include "engine/noise.h"
#include "engine/replay_window.h"
#include "engine/transport.h"
#include "fuzz_fixture.h"

using namespace harbrix::engine;

namespace {

struct Fixture {
  StaticIdentity us;
  StaticIdentity peer;
  PeerKeys peerKeysAtUs;  // what we know of the peer
  PeerKeys usAtPeer;      // what the peer knows of us
  CookieChecker checker;
  AllowedIps<int> routes;
  Fixture() {
    us.set(fuzzing::ourPrivate());
    peer.set(fuzzing::peerPrivate());
    peerKeysAtUs.remoteStatic = peer.publicKey;
    usAtPeer.remoteStatic = us.publicKey;
    checker.init(us.publicKey);
    routes.insert(*IpPrefix::parse("10.0.0.0/8"), 1);
    routes.insert(*IpPrefix::parse("fd00::/8"), 2);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size < 1) return 0;
  const Obfuscation obf = fuzzing::profile(data[0]);
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  const auto c = obf.classify(datagram);
  if (c.kind == MessageKind::unknown) return 0;
  std::uint8_t* msg = datagram.data() + c.offset;
  const std::size_t length = datagram.size() - c.offset;
  const auto now = std::chrono::seconds(1000);
  const Endpoint source = *Endpoint::parse("192.0.2.1:1234");

  switch (c.kind) {
    case MessageKind::initiation: {
      if (length != kInitiationSize) __builtin_trap();
      if (!f.checker.checkMac1({msg, length})) return 0;
      f.checker.checkMac2({msg, length}, source, now);
      auto consumed = consumeInitiation(f.us, std::span<const std::uint8_t, 148>(msg, 148));
      if (!consumed) return 0;
      std::array<std::uint8_t, kResponseSize> response;
      PeerKeys keys;
      keys.remoteStatic = consumed->remoteStatic;
      if (createResponse(consumed->state, keys, 7, response)) deriveSession(consumed->state, false);
      std::array<std::uint8_t, kCookieReplySize> reply;
      f.checker.createReply(reply, {msg, length}, consumed->state.remoteIndex, source, now);
      break;
    }
    case MessageKind::response: {
      if (length != kResponseSize) __builtin_trap();
      // A response to an initiation the peer just made to us.
      Handshake hs;
      std::array<std::uint8_t, kInitiationSize> init;
      if (!createInitiation(hs, f.peer, f.usAtPeer, 9, tai64n(now), init)) __builtin_trap();
      if (consumeResponse(hs, f.peer, f.usAtPeer, std::span<const std::uint8_t, 92>(msg, 92)))
        deriveSession(hs, true);
      break;
    }
    case MessageKind::cookieReply: {
      if (length != kCookieReplySize) __builtin_trap();
      CookieGenerator generator;
      generator.init(f.us.publicKey);
      std::array<std::uint8_t, kInitiationSize> sent{};
      generator.addMacs(sent, now);
      generator.consumeReply(std::span<const std::uint8_t, 64>(msg, 64), now);
      break;
    }
    case MessageKind::transport: {
      if (length < kTransportMinSize) __builtin_trap();
      if (loadLe32(msg + kTransportReceiverOffset) != fuzzing::kTransportIndex) return 0;
      const auto plain = openTransport(msg, length, fuzzing::transportKey());
      if (!plain) return 0;
      ReplayWindow window;
      if (!window.accept(loadLe64(msg + kTransportCounterOffset))) return 0;
      const std::uint8_t* packet = msg + kTransportHeaderSize;
      const auto inner = innerPacketLength(packet, *plain);
      if (!inner) return 0;
      if (*inner > *plain) __builtin_trap();
      bool v6 = false;
      const std::uint8_t* src = packetAddress(packet, *inner, false, v6);
      if (src == nullptr) __builtin_trap();  // innerPacketLength accepted it as IP
      if (src + (v6 ? 16 : 4) > packet + *inner) __builtin_trap();
      (void)f.routes.lookup(v6, src);
      break;
    }
    case MessageKind::unknown:
      break;
  }
  return 0;
}
