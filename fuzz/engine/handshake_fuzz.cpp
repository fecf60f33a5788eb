// Handshakes built from the fuzzer's bytes, so that its changes reach past
// the MAC checks into the handshake code itself: the fixed peer makes a
// valid initiation to our fixed key, the input edits it (sender, ephemeral,
// encrypted static and timestamp), valid MACs are put on it, and the
// responder checks and consumes it. An accepted initiation is answered; the
// response is edited likewise and consumed by the initiator; a cookie reply
// to the message goes through the generator and back into mac2. Whatever
// both sides accept must give matching session keys that carry a packet.
//
// Input: flags (bit 0: a preshared key follows the header, bit 1: the
// responder is under load and asks for a cookie first), sender index (4),
// timestamp (12), [preshared key (32)], then edits of 3 bytes each:
// which message (even: initiation, odd: response), offset, XOR value.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/cookie.h"
#include "engine/endpoint.h"
#include "engine/messages.h"
#include "engine/noise.h"
#include "engine/obfuscation.h"
#include "engine/transport.h"
#include "fuzz_fixture.h"

using namespace harbrix::engine;

namespace {

struct Fixture {
  StaticIdentity us;    // the responder
  StaticIdentity peer;  // the initiator
  Fixture() {
    us.set(fuzzing::ourPrivate());
    peer.set(fuzzing::peerPrivate());
  }
};

// Applies the edits meant for one message to its bytes before the MACs.
void edit(std::span<std::uint8_t> body, const std::uint8_t* edits, std::size_t count, int which,
          bool& changed) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* e = edits + 3 * k;
    if (e[0] % 2 != which || e[2] == 0) continue;
    // The type field stays: the device routes on it before any of this.
    const std::size_t at = 4 + e[1] % (body.size() - 4);
    body[at] ^= e[2];
    changed = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  constexpr std::size_t kHeader = 1 + 4 + 12;
  if (size < kHeader) return 0;
  const std::uint8_t flags = data[0];
  const std::uint32_t senderIndex = loadLe32(data + 1);
  std::array<std::uint8_t, 12> timestamp;
  std::memcpy(timestamp.data(), data + 5, 12);
  std::size_t at = kHeader;
  PeerKeys peerAtUs, usAtPeer;
  peerAtUs.remoteStatic = f.peer.publicKey;
  usAtPeer.remoteStatic = f.us.publicKey;
  if (flags & 1) {
    if (size < at + 32) return 0;
    Bytes32 psk;
    std::memcpy(psk.data(), data + at, 32);
    peerAtUs.presharedKey = SecretKey(psk);
    usAtPeer.presharedKey = SecretKey(psk);
    at += 32;
  }
  const std::uint8_t* edits = data + at;
  const std::size_t editCount = (size - at) / 3;
  const auto now = std::chrono::seconds(1000);
  const Endpoint source = *Endpoint::parse("192.0.2.7:51820");

  // The initiator's side.
  Handshake initiator;
  std::array<std::uint8_t, kInitiationSize> init{};
  if (!createInitiation(initiator, f.peer, usAtPeer, senderIndex, timestamp, init))
    __builtin_trap();
  bool initChanged = false;
  edit(std::span(init).first(kInitMac1Offset), edits, editCount, 0, initChanged);
  CookieGenerator generator;
  generator.init(f.us.publicKey);
  generator.addMacs(init, now);

  // The responder's side, as the device's handshake worker runs it.
  CookieChecker checker;
  checker.init(f.us.publicKey);
  if (!checker.checkMac1(init)) __builtin_trap();
  if (flags & 2) {
    // Under load: no mac2 yet, so a cookie reply; with it, mac2 passes.
    if (checker.checkMac2(init, source, now)) __builtin_trap();
    std::array<std::uint8_t, kCookieReplySize> reply{};
    checker.createReply(reply, init, loadLe32(init.data() + kInitSenderOffset), source, now);
    if (!generator.consumeReply(reply, now)) __builtin_trap();
    generator.addMacs(init, now);
    if (!checker.checkMac1(init) || !checker.checkMac2(init, source, now)) __builtin_trap();
  }
  auto consumed = consumeInitiation(f.us, std::span<const std::uint8_t, kInitiationSize>(init));
  if (!consumed) {
    // Only a change to the sender index leaves an initiation valid.
    if (!initChanged) __builtin_trap();
    return 0;
  }
  if (consumed->remoteStatic != f.peer.publicKey) __builtin_trap();

  std::array<std::uint8_t, kResponseSize> response{};
  Handshake responder = consumed->state;
  if (!createResponse(responder, peerAtUs, 0x55667788, response)) return 0;
  bool responseChanged = false;
  edit(std::span(response).first(kRespMac1Offset), edits, editCount, 1, responseChanged);
  CookieGenerator back;
  back.init(f.peer.publicKey);
  back.addMacs(response, now);
  CookieChecker initiatorChecker;
  initiatorChecker.init(f.peer.publicKey);
  if (!initiatorChecker.checkMac1(response)) __builtin_trap();
  const bool accepted = consumeResponse(initiator, f.peer, usAtPeer,
                                        std::span<const std::uint8_t, kResponseSize>(response));
  if (!accepted) {
    if (!initChanged && !responseChanged) __builtin_trap();
    return 0;
  }

  const SessionKeys sending = deriveSession(initiator, true);
  const SessionKeys receiving = deriveSession(responder, false);
  if (!(sending.send == receiving.receive) || !(sending.receive == receiving.send))
    __builtin_trap();
  // One packet over the new session.
  std::array<std::uint8_t, 64 + 32 + kTransportHeaderSize> plain{}, datagram{};
  plain[0] = 0x45;
  plain[3] = 20;
  const std::size_t length =
      sealTransport(datagram.data(), Obfuscation{}, sending.send, 1, 0, plain.data(), 20, 1420);
  if (length == 0) __builtin_trap();
  if (!openTransport(datagram.data(), length, receiving.receive)) __builtin_trap();
  return 0;
}
