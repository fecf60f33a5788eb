/*
 * Runs the handshake, cookie and transport layers in memory between two generated identities.
 * Initiation and response messages pass between the two sides, and the session keys each side
 * derives are compared. Tampered, misaddressed and repeated messages are checked to fail without
 * moving the handshake state. Cookie tests drive the responder's checker against the initiator's
 * generator over simulated times. The transport test seals one packet with a prefix and a type
 * range, then checks the padding rule and the inner IP length parser.
 */
#include "engine/noise.h"

#include <gtest/gtest.h>

#include "engine/cookie.h"
#include "engine/messages.h"
#include "engine/transport.h"

namespace harbrix::engine {
namespace {

using namespace std::chrono_literals;

// Two peers that each hold the other's public key; with psk set, both views carry the same random
// preshared key, since keys that differ make the response fail to consume.
struct Sides {
  StaticIdentity initiator, responder;
  PeerKeys responderAtInitiator, initiatorAtResponder;
  explicit Sides(bool psk) {
    SecretKey a, b;
    generatePrivateKey(a);
    generatePrivateKey(b);
    initiator.set(a);
    responder.set(b);
    responderAtInitiator.remoteStatic = responder.publicKey;
    initiatorAtResponder.remoteStatic = initiator.publicKey;
    if (psk) {
      SecretKey k;
      randomBytes(k.span());
      responderAtInitiator.presharedKey = k;
      initiatorAtResponder.presharedKey = k;
    }
  }
};

TEST(Noise, FullHandshakeAgreesOnTransportKeys) {
  for (bool psk : {false, true}) {
    Sides s(psk);
    Handshake hi, hr;
    std::array<std::uint8_t, kInitiationSize> init;
    ASSERT_TRUE(
        createInitiation(hi, s.initiator, s.responderAtInitiator, 0xaabbccdd, tai64n(1000s), init));
    // The header starts with two little-endian words: the message type, then the sender index
    // passed to createInitiation.
    EXPECT_EQ(loadLe32(init.data()), kTypeInitiation);
    EXPECT_EQ(loadLe32(init.data() + 4), 0xaabbccddu);
    auto consumed = consumeInitiation(s.responder, std::span<const std::uint8_t, 148>(init));
    ASSERT_TRUE(consumed);
    EXPECT_EQ(consumed->remoteStatic, s.initiator.publicKey);
    EXPECT_EQ(consumed->timestamp, tai64n(1000s));
    // The responder holds no state before the initiation arrives; it takes the one
    // consumeInitiation built.
    hr = consumed->state;
    std::array<std::uint8_t, kResponseSize> resp;
    ASSERT_TRUE(createResponse(hr, s.initiatorAtResponder, 0x01020304, resp));
    // The response carries the initiator's index at offset 8, and consuming it stores the
    // responder's index 0x01020304 in hi.remoteIndex.
    EXPECT_EQ(loadLe32(resp.data() + 8), 0xaabbccddu);
    ASSERT_TRUE(consumeResponse(hi, s.initiator, s.responderAtInitiator,
                                std::span<const std::uint8_t, 92>(resp)));
    EXPECT_EQ(hi.remoteIndex, 0x01020304u);
    auto ki = deriveSession(hi, true);
    auto kr = deriveSession(hr, false);
    // Keys cross over: the key one side sends with is the key the other receives with, and a
    // side's two directions differ.
    EXPECT_TRUE(ki.send == kr.receive);
    EXPECT_TRUE(ki.receive == kr.send);
    EXPECT_FALSE(ki.send == ki.receive);
    EXPECT_EQ(hi.state, HandshakeState::zeroed);
  }
}

TEST(Noise, TamperedOrMisaddressedMessagesFail) {
  Sides s(true);
  Handshake hi;
  std::array<std::uint8_t, kInitiationSize> init;
  ASSERT_TRUE(createInitiation(hi, s.initiator, s.responderAtInitiator, 1, tai64n(5s), init));
  // Any flipped bit in ephemeral, static or timestamp breaks it.
  for (std::size_t at : {8u, 39u, 40u, 87u, 88u, 115u}) {
    // The offsets are the first and last byte of the ephemeral (8 to 39), encrypted static (40 to
    // 87) and encrypted timestamp (88 to 115) fields; each pass flips one bit in a fresh copy.
    auto bad = init;
    bad[at] ^= 0x01;
    EXPECT_FALSE(consumeInitiation(s.responder, std::span<const std::uint8_t, 148>(bad))) << at;
  }
  // Addressed to someone else.
  StaticIdentity other;
  SecretKey k;
  generatePrivateKey(k);
  other.set(k);
  EXPECT_FALSE(consumeInitiation(other, std::span<const std::uint8_t, 148>(init)));

  auto consumed = consumeInitiation(s.responder, std::span<const std::uint8_t, 148>(init));
  ASSERT_TRUE(consumed);
  std::array<std::uint8_t, kResponseSize> resp;
  ASSERT_TRUE(createResponse(consumed->state, s.initiatorAtResponder, 2, resp));
  // A wrong preshared key, or a flipped bit, fails and leaves the state.
  PeerKeys wrongPsk = s.responderAtInitiator;
  // Clearing the key on the initiator's view alone is enough to make the two preshared keys
  // differ.
  wrongPsk.presharedKey.clear();
  EXPECT_FALSE(consumeResponse(hi, s.initiator, wrongPsk, std::span<const std::uint8_t, 92>(resp)));
  // A failed consume leaves the initiator at initiationCreated, which is why the genuine response
  // still succeeds after two failures.
  EXPECT_EQ(hi.state, HandshakeState::initiationCreated);
  auto bad = resp;
  bad[50] ^= 0x80;
  EXPECT_FALSE(consumeResponse(hi, s.initiator, s.responderAtInitiator,
                               std::span<const std::uint8_t, 92>(bad)));
  EXPECT_TRUE(consumeResponse(hi, s.initiator, s.responderAtInitiator,
                              std::span<const std::uint8_t, 92>(resp)));
  // A second response is not consumed.
  EXPECT_FALSE(consumeResponse(hi, s.initiator, s.responderAtInitiator,
                               std::span<const std::uint8_t, 92>(resp)));
}

TEST(Noise, Mac1Mac2AndCookieReplies) {
  Sides s(false);
  CookieChecker checker;  // the responder's
  checker.init(s.responder.publicKey);
  CookieGenerator generator;  // the initiator's, for the responder
  generator.init(s.responder.publicKey);
  const Endpoint source = *Endpoint::parse("192.0.2.7:1000");
  std::array<std::uint8_t, kInitiationSize> msg{};
  msg[0] = 1;
  // Times are durations passed in by the caller, so cookie age is set by the test rather than by a
  // clock.
  generator.addMacs(msg, 0s);
  EXPECT_TRUE(checker.checkMac1(msg));
  EXPECT_FALSE(checker.checkMac2(msg, source, 0s));  // no cookie yet
  auto changed = msg;
  changed[0] = 9;  // mac1 covers the type field as sent
  EXPECT_FALSE(checker.checkMac1(changed));

  std::array<std::uint8_t, kCookieReplySize> reply;
  // The reply's receiver index 77 is read back at offset 4; the cookie inside depends on the
  // source endpoint, as the port check below shows.
  checker.createReply(reply, msg, 77, source, 1s);
  EXPECT_EQ(loadLe32(reply.data() + 4), 77u);
  auto forged = reply;
  // A flipped byte at offset 40 makes the reply fail to authenticate and leaves the generator
  // still able to take the genuine one.
  forged[40] ^= 1;
  EXPECT_FALSE(generator.consumeReply(forged, 1s));
  ASSERT_TRUE(generator.consumeReply(reply, 1s));
  EXPECT_FALSE(generator.consumeReply(reply, 1s));  // one reply per message sent

  generator.addMacs(msg, 2s);
  EXPECT_TRUE(checker.checkMac1(msg));
  EXPECT_TRUE(checker.checkMac2(msg, source, 2s));
  EXPECT_FALSE(
      checker.checkMac2(msg, *Endpoint::parse("192.0.2.7:1001"), 2s));  // bound to the source
  // The cookie is good for 120 s; after that mac2 is zeros again.
  generator.addMacs(msg, 200s);
  // mac2 is the last 16 bytes of the message.
  EXPECT_TRUE(std::all_of(msg.end() - 16, msg.end(), [](auto b) { return b == 0; }));
}

TEST(Transport, SealOpenPaddingAndInnerLength) {
  SecretKey key;
  randomBytes(key.span());
  Obfuscation obf;
  // Slot 3 of s and h is used for transport messages: a 5-byte prefix and a type drawn from 400 to
  // 500.
  obf.s[3] = 5;
  obf.h[3] = {400, 500};
  std::vector<std::uint8_t> plain(200, 0);
  plain[0] = 0x45;
  plain[3] = 61;  // an IPv4 packet of 61 bytes
  std::vector<std::uint8_t> out(400);
  const std::size_t n = sealTransport(out.data(), obf, key, 9, 3, plain.data(), 61, 1420);
  // 5 prefix + 16 header + 61 rounded up to 64 + 16 authentication tag = 101 bytes written.
  EXPECT_EQ(n, 5u + 16 + 64 + 16);
  const auto type = loadLe32(out.data() + 5);
  EXPECT_TRUE(type >= 400 && type <= 500);
  EXPECT_EQ(loadLe32(out.data() + 9), 9u);
  EXPECT_EQ(loadLe64(out.data() + 13), 3u);
  // Opening starts after the prefix and returns the padded plaintext length, 64, not 61; the true
  // length comes from the IPv4 total-length field.
  auto opened = openTransport(out.data() + 5, n - 5, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, 64u);
  EXPECT_EQ(innerPacketLength(out.data() + 5 + 16, *opened), 61u);
  // Padding stops at the MTU.
  EXPECT_EQ(paddedSize(1419, 1420), 1420u);
  EXPECT_EQ(paddedSize(1420, 1420), 1420u);
  EXPECT_EQ(paddedSize(0, 1420), 0u);
  EXPECT_EQ(paddedSize(1, 1420), 16u);
  EXPECT_EQ(paddedSize(1500, 1420), 1504u);
  // Inner packets that lie about their length are refused.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> length;
  };
  // Builds `have` bytes with IPv4 version/IHL 0x45 and a big-endian total length, writing each
  // field only if the buffer reaches it.
  auto v4 = [](std::size_t total, std::size_t have) {
    std::vector<std::uint8_t> p(have, 0);
    if (have > 0) p[0] = 0x45;
    if (have > 3) p[2] = std::uint8_t(total >> 8), p[3] = std::uint8_t(total);
    return p;
  };
  // IPv6 variant: version nibble 6 and big-endian payload length; the expected length is the
  // 40-byte header plus payload, so 8 gives 48.
  auto v6 = [](std::size_t payload, std::size_t have) {
    std::vector<std::uint8_t> p(have, 0);
    if (have > 0) p[0] = 0x60;
    if (have > 5) p[4] = std::uint8_t(payload >> 8), p[5] = std::uint8_t(payload);
    return p;
  };
  // A claimed length may be shorter than the buffer, with the rest treated as padding, but not
  // longer, nor below the fixed header; short buffers, version 5 and empty input give no length.
  const Case cases[] = {
      {v4(20, 20), 20},
      {v4(20, 32), 20},
      {v4(33, 32), std::nullopt},
      {v4(19, 32), std::nullopt},
      {v4(20, 19), std::nullopt},
      {v6(0, 40), 40},
      {v6(8, 64), 48},
      {v6(25, 64), std::nullopt},
      {v6(0, 39), std::nullopt},
      {{0x50, 0, 0, 20}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(innerPacketLength(c.bytes.data(), c.bytes.size()), c.length) << c.bytes.size();
}

}  // namespace
}  // namespace harbrix::engine
