/*
 * Checks the engine's crypto helpers against known answers and against independent implementations
 * from libb2, OpenSSL and libsodium. It covers hash, mac, hmac and kdf built on BLAKE2s, X25519
 * through dh and publicKeyOf, and ChaCha20-Poly1305 through Aead with its nonce layout. It also
 * covers xseal and xopen, the tai64n timestamp layout and hex key decoding. Each independent
 * result is computed here by direct library calls, so a match means the engine wraps the library
 * the same way.
 */
#include "engine/crypto.h"

#include <blake2.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "shared/hex.h"

namespace harbrix::engine {
namespace {

// The output holds half as many bytes as there are input characters. A failed decode only records
// a test failure, and the buffer is still returned.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out(h.size() / 2);
  EXPECT_TRUE(hexDecode(h, out)) << h;
  return out;
}

// Bytes count up from start and wrap at 256; for example, sequence(3, 0xfe) gives fe ff 00.
std::vector<std::uint8_t> sequence(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
  return v;
}

const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

TEST(Crypto, Blake2sKnownAnswers) {
  // RFC 7693 Appendix B.
  const std::string abc = "abc";
  // hash takes a list of spans and hashes them as one concatenated input.
  EXPECT_EQ(hexEncode(hash({{reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are concatenated.
  EXPECT_EQ(hash({hex("6162"), hex("63")}), hash({hex("616263")}));
  // Keyed, 32 bytes (the BLAKE2 reference test vectors: key 00..1f, empty input).
  const auto key = sequence(32);
  std::uint8_t out[32];
  // libb2 argument order: out, in, key, outlen, inlen, keylen; the input pointer is null with
  // length 0.
  blake2s(out, nullptr, key.data(), 32, 0, key.size());
  EXPECT_EQ(hexEncode(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

TEST(Crypto, MacIsKeyedBlake2sWith16ByteOutput) {
  // Cross-checked against OpenSSL's independent BLAKE2s MAC.
  const auto key = sequence(32, 7);
  const auto data = sequence(100, 3);
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  ASSERT_NE(m, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
  // Asks OpenSSL's BLAKE2s MAC for a 16-byte output, the length mac is expected to produce.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
  ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EVP_MAC_update(ctx, data.data(), data.size());
  std::uint8_t expected[16];
  std::size_t len = 0;
  EVP_MAC_final(ctx, expected, &len, sizeof expected);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(m);
  ASSERT_EQ(len, 16u);
  EXPECT_EQ(hexEncode(mac(key, data)), hexEncode(expected));
}

// HMAC from its definition over libb2's unkeyed BLAKE2s (block 64 bytes).
std::vector<std::uint8_t> referenceHmac(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> data) {
  // The key is zero-padded to the 64-byte block; every key used here is 32 bytes.
  std::vector<std::uint8_t> k(64, 0);
  std::copy(key.begin(), key.end(), k.begin());
  std::vector<std::uint8_t> inner, outer;
  // The inner hash covers (K xor 0x36 bytes) followed by the data, and the outer hash covers (K
  // xor 0x5c bytes) followed by the 32-byte inner hash.
  for (auto b : k) inner.push_back(b ^ 0x36);
  inner.insert(inner.end(), data.begin(), data.end());
  std::uint8_t ih[32];
  blake2s(ih, inner.data(), nullptr, 32, inner.size(), 0);
  for (auto b : k) outer.push_back(b ^ 0x5c);
  outer.insert(outer.end(), ih, ih + 32);
  std::vector<std::uint8_t> out(32);
  blake2s(out.data(), outer.data(), nullptr, 32, outer.size(), 0);
  return out;
}

TEST(Crypto, HmacAndKdfFollowTheirDefinitions) {
  const auto key = sequence(32, 1);
  // The lengths cover empty input, one byte, exactly 32 bytes and an input longer than one block.
  for (std::size_t n : {0u, 1u, 32u, 200u}) {
    const auto data = sequence(n, 9);
    const auto h = hmac(key, data);
    EXPECT_EQ(hexEncode(h), hexEncode(referenceHmac(key, data))) << n;
  }
  const auto input = sequence(32, 77);
  std::uint8_t t1[32], t2[32], t3[32];
  kdf(key, input, t1, t2, t3);
  // Expected kdf outputs: t0 = HMAC(key, input), t1 = HMAC(t0, 0x01), t2 = HMAC(t0, t1||0x02), t3
  // = HMAC(t0, t2||0x03).
  const auto t0 = referenceHmac(key, input);
  const auto e1 = referenceHmac(t0, hex("01"));
  auto in2 = e1;
  in2.push_back(2);
  const auto e2 = referenceHmac(t0, in2);
  auto in3 = e2;
  in3.push_back(3);
  const auto e3 = referenceHmac(t0, in3);
  EXPECT_EQ(hexEncode(t1), hexEncode(e1));
  EXPECT_EQ(hexEncode(t2), hexEncode(e2));
  EXPECT_EQ(hexEncode(t3), hexEncode(e3));
  std::uint8_t only1[32];
  // With one output, kdf must give the same first output as the three-output form.
  kdf(key, input, only1);
  EXPECT_EQ(hexEncode(only1), hexEncode(e1));
}

TEST(Crypto, X25519KnownAnswers) {
  // RFC 7748 section 5.2, first vector.
  const auto scalar = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  // SecretKey is built from a fixed 32-byte span; out starts default-constructed and receives the
  // shared secret.
  SecretKey priv(std::span<const std::uint8_t, 32>(scalar.data(), 32)), out;
  ASSERT_TRUE(dh(out, priv, std::span<const std::uint8_t, 32>(u.data(), 32)));
  EXPECT_EQ(hexEncode(out.span()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1: both sides derive the same secret.
  const auto a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  SecretKey alice(std::span<const std::uint8_t, 32>(a.data(), 32));
  SecretKey bob(std::span<const std::uint8_t, 32>(b.data(), 32));
  EXPECT_EQ(hexEncode(publicKeyOf(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(publicKeyOf(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  SecretKey s1, s2;
  ASSERT_TRUE(dh(s1, alice, publicKeyOf(bob)));
  ASSERT_TRUE(dh(s2, bob, publicKeyOf(alice)));
  EXPECT_EQ(hexEncode(s1.span()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides' secrets must compare equal through SecretKey's own operator==.
  EXPECT_TRUE(s1 == s2);
  // A low-order point gives an all-zero result, which is refused.
  Bytes32 zero{};
  EXPECT_FALSE(dh(out, alice, zero));
}

TEST(Crypto, ChaCha20Poly1305KnownAnswerAndNonceLayout) {
  // RFC 8439 section 2.8.2 through the same OpenSSL cipher the engine uses.
  const auto key = sequence(32, 0x80);
  const auto nonce = hex("070000004041424344454647");
  const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain = kSunscreen;
  std::vector<std::uint8_t> ct(plain.size());
  std::uint8_t tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The AD is fed with a null output buffer, then the plaintext, then the final call, and only
  // then is the tag read.
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, ct.data(), &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, tag, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  // Only the first 16 ciphertext bytes and the tag are compared.
  EXPECT_EQ(hexEncode({ct.data(), 16}), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hexEncode(tag), "1ae10b594f09e26a7e902ecbd0600691");

  // Aead: nonce = 4 zero bytes || counter (little endian); equal to
  // libsodium's IETF construction with that nonce. Sealing in place works.
  const std::uint64_t counter = 0x0807060504030201ull;
  const auto n2 = hex("000000000102030405060708");
  // Sealed output is the ciphertext followed by a 16-byte tag, hence the extra 16 bytes.
  std::vector<std::uint8_t> ours(plain.size() + 16), theirs(plain.size() + 16);
  Aead::local().seal(ours.data(), key.data(), counter,
                     {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, ad);
  unsigned long long theirsLen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      theirs.data(), &theirsLen, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
      ad.data(), ad.size(), nullptr, n2.data(), key.data());
  EXPECT_EQ(ours, theirs);
  std::vector<std::uint8_t> opened(plain.size());
  EXPECT_TRUE(Aead::local().open(opened.data(), key.data(), counter, ours, ad));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // Flipping one ciphertext bit must make open fail; the bit is then restored so that the next
  // check fails only because of the wrong counter.
  ours[5] ^= 1;
  EXPECT_FALSE(Aead::local().open(opened.data(), key.data(), counter, ours, ad));
  ours[5] ^= 1;
  EXPECT_FALSE(Aead::local().open(opened.data(), key.data(), counter + 1, ours, ad));
  // Empty plaintext (keepalives, the response's empty field).
  std::uint8_t tagOnly[16];
  // With empty plaintext the sealed output is just the 16-byte tag.
  Aead::local().seal(tagOnly, key.data(), 0, {}, {});
  EXPECT_TRUE(Aead::local().open(opened.data(), key.data(), 0, tagOnly, {}));
}

TEST(Crypto, XChaCha20Poly1305KnownAnswer) {
  // draft-irtf-cfrg-xchacha-03 section A.3.1.
  const auto key = sequence(32, 0x80);
  const auto nonce = sequence(24, 0x40);
  const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain = kSunscreen;
  std::vector<std::uint8_t> out(plain.size() + 16);
  // The 24-byte nonce variant; its output is the ciphertext followed by the tag, so the tag starts
  // at plain.size().
  xseal(out.data(), std::span<const std::uint8_t, 32>(key.data(), 32),
        std::span<const std::uint8_t, 24>(nonce.data(), 24),
        {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, ad);
  EXPECT_EQ(hexEncode({out.data(), 16}), "bd6d179d3e83d43b9576579493c0e939");
  EXPECT_EQ(hexEncode({out.data() + plain.size(), 16}), "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> back(plain.size());
  EXPECT_TRUE(xopen(back.data(), std::span<const std::uint8_t, 32>(key.data(), 32),
                    std::span<const std::uint8_t, 24>(nonce.data(), 24), out, ad));
  out[0] ^= 1;
  EXPECT_FALSE(xopen(back.data(), std::span<const std::uint8_t, 32>(key.data(), 32),
                     std::span<const std::uint8_t, 24>(nonce.data(), 24), out, ad));
}

TEST(Crypto, Tai64nIsBigEndianAndOffset) {
  // Expects 8 big-endian seconds bytes plus a fixed offset (1 s becomes 0x400000000000000b, so the
  // offset is 0x400000000000000a), then 4 big-endian nanosecond bytes.
  const auto t = tai64n(std::chrono::seconds(1) + std::chrono::nanoseconds(2));
  EXPECT_EQ(hexEncode(t), "400000000000000b00000002");
}

TEST(Crypto, HexKeysRoundTripAndRejectBadText) {
  const auto bytes = sequence(32, 0xf0);
  Bytes32 back{};
  ASSERT_TRUE(hexDecode(hexEncode(bytes), back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
  // Uppercase hex is accepted, and the length must be exactly 64.
  EXPECT_TRUE(hexDecode(std::string(64, 'A'), back));
  EXPECT_FALSE(hexDecode(std::string(63, 'a'), back));
  EXPECT_FALSE(hexDecode(std::string(65, 'a'), back));
  // Each bad last character lies just outside a valid range: 'g' follows 'f', '/' precedes '0',
  // ':' follows '9' and '@' precedes 'A'.
  EXPECT_FALSE(hexDecode(std::string(63, 'a') + "g", back));
  EXPECT_FALSE(hexDecode(std::string(63, 'a') + "/", back));
  EXPECT_FALSE(hexDecode(std::string(63, 'a') + ":", back));
  EXPECT_FALSE(hexDecode(std::string(63, 'a') + "@", back));
}

}  // namespace
}  // namespace harbrix::engine
