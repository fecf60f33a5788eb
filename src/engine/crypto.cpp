/*
 * Wraps libb2, OpenSSL and libsodium into the hashes, MACs, key derivation, X25519 and the two
 * AEADs that the handshake and the data path use. The random, X25519 and XChaCha20 functions first
 * call sodiumReady, which initialises libsodium once and aborts on failure. Intermediate secrets
 * such as the hash state and the KDF chaining values are wiped before returning. Aead keeps
 * per-thread OpenSSL contexts that are set to ChaCha20-Poly1305 once, so each packet only supplies
 * a key and a nonce.
 */
#include "engine/crypto.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace harbrix::engine {
namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
const SodiumInit& sodiumReady() {
  // A function-local static is constructed exactly once, even when several threads make the first
  // call together.
  static const SodiumInit init;
  return init;
}

void nonceOf(std::uint8_t nonce[12], std::uint64_t counter) {
  // The 12-byte nonce is four zero bytes followed by the counter in little-endian order; counter 1
  // gives 00 00 00 00 01 00 00 00 00 00 00 00.
  std::memset(nonce, 0, 4);
  storeLe64(nonce + 4, counter);
}

}  // namespace

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Different lengths return false without comparing anything; only equal-length contents go
  // through the constant-time compare.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(std::span<const std::uint8_t> a) {
  return sodium_is_zero(a.data(), a.size()) == 1;
}

void randomBytes(std::span<std::uint8_t> out) {
  sodiumReady();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t randomUniform(std::uint32_t upperExclusive) {
  sodiumReady();
  // An upper bound of zero yields 0 without calling the library.
  return upperExclusive == 0 ? 0 : randombytes_uniform(upperExclusive);
}

std::uint32_t randomU32() {
  sodiumReady();
  return randombytes_random();
}

SecretKey::SecretKey(std::span<const std::uint8_t, 32> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), 32);
}

bool SecretKey::isZero() const {
  return engine::isZero(bytes_);
}

bool SecretKey::operator==(const SecretKey& other) const {
  return equalConstantTime(bytes_, other.bytes_);
}

Bytes32 hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
  blake2s_state state;
  blake2s_init(&state, 32);
  for (auto part : parts) blake2s_update(&state, part.data(), part.size());
  Bytes32 out;
  blake2s_final(&state, out.data(), out.size());
  // The state has absorbed every input part, so it is wiped before returning.
  Secret::wipe(&state, sizeof state);
  return out;
}

Mac16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Mac16 out;
  // Keyed BLAKE2s with a 16-byte output; the key is used at whatever length the span has.
  blake2s(out.data(), data.data(), key.data(), out.size(), data.size(), key.size());
  return out;
}

Bytes32 hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes32 out;
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  // An empty span may carry a null data pointer, so a static byte is passed in its place with
  // length 0; the HMAC is still computed over empty input.
  HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &length);
  return out;
}

void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, std::uint8_t* out1,
         std::uint8_t* out2, std::uint8_t* out3) {
  // Noise HKDF: t0 = HMAC(key, input), t1 = HMAC(t0, 0x01), t2 = HMAC(t0, t1 || 0x02), t3 =
  // HMAC(t0, t2 || 0x03). Each output chains on the one before it, so t1 is computed even when
  // out1 is null.
  Bytes32 t0 = hmac(key, input);
  std::uint8_t one = 1;
  Bytes32 t1 = hmac(t0, {&one, 1});
  if (out1) std::memcpy(out1, t1.data(), 32);
  if (out2 || out3) {
    // Holds the previous output plus one counter byte, and is reused for t3.
    std::uint8_t buf[33];
    std::memcpy(buf, t1.data(), 32);
    buf[32] = 2;
    Bytes32 t2 = hmac(t0, buf);
    if (out2) std::memcpy(out2, t2.data(), 32);
    if (out3) {
      std::memcpy(buf, t2.data(), 32);
      buf[32] = 3;
      Bytes32 t3 = hmac(t0, buf);
      std::memcpy(out3, t3.data(), 32);
      Secret::wipe(t3.data(), 32);
    }
    Secret::wipe(t2.data(), 32);
    Secret::wipe(buf, sizeof buf);
  }
  Secret::wipe(t0.data(), 32);
  Secret::wipe(t1.data(), 32);
}

void generatePrivateKey(SecretKey& out) {
  randomBytes(out.span());
  // Clamps the scalar for X25519: clears the low three bits and the top bit, and sets bit 254.
  out.data()[0] &= 248;
  out.data()[31] = (out.data()[31] & 127) | 64;
}

Bytes32 publicKeyOf(const SecretKey& privateKey) {
  sodiumReady();
  Bytes32 out{};
  crypto_scalarmult_curve25519_base(out.data(), privateKey.data());
  return out;
}

bool dh(SecretKey& out, const SecretKey& privateKey, std::span<const std::uint8_t, 32> publicKey) {
  sodiumReady();
  // libsodium fails when the shared result is all zero; out is then cleared so no partial value
  // remains.
  if (crypto_scalarmult_curve25519(out.data(), privateKey.data(), publicKey.data()) != 0) {
    out.clear();
    return false;
  }
  return true;
}

Aead::Aead() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  // The cipher is chosen once, with no key or nonce; seal and open set only those two per call. A
  // missing context aborts the process.
  if (!enc_ || !dec_ ||
      EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1)
    std::abort();
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

Aead& Aead::local() {
  // thread_local gives each thread its own instance, destroyed at thread exit, so no two threads
  // ever share the contexts.
  thread_local Aead aead;
  return aead;
}

void Aead::seal(std::uint8_t* out, const std::uint8_t* key, std::uint64_t counter,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) {
  std::uint8_t nonce[12];
  nonceOf(nonce, counter);
  int len = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, key, nonce);
  // Additional data goes in with a null output buffer, so it affects only the tag.
  if (!ad.empty()) EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (!plain.empty())
    EVP_EncryptUpdate(enc_, out, &len, plain.data(), static_cast<int>(plain.size()));
  // The tag is written directly after the ciphertext, so out holds plain.size() + 16 bytes.
  EVP_EncryptFinal_ex(enc_, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size());
}

bool Aead::open(std::uint8_t* out, const std::uint8_t* key, std::uint64_t counter,
                std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
  if (sealed.size() < kTagSize) return false;
  std::size_t plainSize = sealed.size() - kTagSize;
  std::uint8_t nonce[12];
  nonceOf(nonce, counter);
  std::uint8_t tag[16];
  // The last 16 bytes are the tag; it is copied out and then handed to the context before Final,
  // which does the check.
  std::memcpy(tag, sealed.data() + plainSize, 16);
  int len = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, key, nonce);
  if (!ad.empty()) EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (plainSize > 0 &&
      EVP_DecryptUpdate(dec_, out, &len, sealed.data(), static_cast<int>(plainSize)) != 1)
    return false;
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  std::uint8_t scratch[16];
  // Final returns 1 only when the tag matches. By then out already holds the decrypted bytes, so a
  // caller must discard them when this returns false.
  return EVP_DecryptFinal_ex(dec_, scratch, &len) == 1;
}

void xseal(std::uint8_t* out, std::span<const std::uint8_t, 32> key,
           std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> plain,
           std::span<const std::uint8_t> ad) {
  sodiumReady();
  // The output is the ciphertext followed by the 16-byte tag, plain.size() + 16 bytes in all.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool xopen(std::uint8_t* out, std::span<const std::uint8_t, 32> key,
           std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> sealed,
           std::span<const std::uint8_t> ad) {
  sodiumReady();
  // libsodium returns 0 only when the tag authenticates.
  if (sealed.size() < kTagSize) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

std::array<std::uint8_t, 12> tai64n(std::chrono::nanoseconds wall) {
  // Splits the time into whole seconds and a remainder; e.g. 1.5 s gives secs 1 and nanos
  // 500000000. Both are written big-endian: first the 8-byte label, then the 4-byte nanos.
  auto secs = static_cast<std::uint64_t>(wall.count() / 1000000000);
  auto nanos = static_cast<std::uint32_t>(wall.count() % 1000000000);
  std::uint64_t label = 0x400000000000000aull + secs;
  std::array<std::uint8_t, 12> out;
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace harbrix::engine
