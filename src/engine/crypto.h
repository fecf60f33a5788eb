#pragma once
// The cryptographic primitives as WireGuard uses them. Every primitive comes
// from a library: BLAKE2s from libb2, HMAC-BLAKE2s and ChaCha20-Poly1305 from
// OpenSSL 3, X25519 and XChaCha20-Poly1305 from libsodium.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "engine/messages.h"
#include "shared/secret.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace harbrix::engine {

using Bytes32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool isZero(std::span<const std::uint8_t> a);
void randomBytes(std::span<std::uint8_t> out);
std::uint32_t randomUniform(std::uint32_t upperExclusive);
std::uint32_t randomU32();

// 32 secret bytes that wipe themselves. No stream operator, on purpose.
// A fixed array rather than a harbrix::Secret: keys are copied on the packet
// path, where nothing may allocate.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, 32> bytes);
  SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
  SecretKey& operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretKey() { Secret::wipe(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, 32> span() const { return bytes_; }
  std::span<std::uint8_t, 32> span() { return bytes_; }
  bool isZero() const;
  void clear() { Secret::wipe(bytes_.data(), bytes_.size()); }
  // Constant time.
  bool operator==(const SecretKey& other) const;

 private:
  Bytes32 bytes_{};
};

// HASH: BLAKE2s-256 of the concatenation of parts.
Bytes32 hash(std::initializer_list<std::span<const std::uint8_t>> parts);
// MAC: keyed BLAKE2s with a 16-byte output.
Mac16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HMAC-BLAKE2s.
Bytes32 hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// KDF1..3 of the Noise framework: outputs t1..tn into out1..outn (null to skip).
void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, std::uint8_t* out1,
         std::uint8_t* out2 = nullptr, std::uint8_t* out3 = nullptr);

// X25519.
void generatePrivateKey(SecretKey& out);
Bytes32 publicKeyOf(const SecretKey& privateKey);
// False when the result is all zero (a low-order point).
bool dh(SecretKey& out, const SecretKey& privateKey, std::span<const std::uint8_t, 32> publicKey);

// ChaCha20-Poly1305 with nonce 0^4 || counter (LE). One Aead per thread: it
// keeps an OpenSSL context so that no packet allocates.
class Aead {
 public:
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // out receives plain.size() + 16 bytes; out may equal plain.data().
  void seal(std::uint8_t* out, const std::uint8_t* key, std::uint64_t counter,
            std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad);
  // out receives sealed.size() - 16 bytes; false when it does not authenticate.
  bool open(std::uint8_t* out, const std::uint8_t* key, std::uint64_t counter,
            std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad);
  // The calling thread's instance.
  static Aead& local();

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// XChaCha20-Poly1305 (cookie replies).
void xseal(std::uint8_t* out, std::span<const std::uint8_t, 32> key,
           std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> plain,
           std::span<const std::uint8_t> ad);
bool xopen(std::uint8_t* out, std::span<const std::uint8_t, 32> key,
           std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> sealed,
           std::span<const std::uint8_t> ad);

// TAI64N of a wall-clock time since the Unix epoch.
std::array<std::uint8_t, 12> tai64n(std::chrono::nanoseconds wall);

inline std::uint32_t loadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t loadLe64(const std::uint8_t* p) {
  return std::uint64_t(loadLe32(p)) | std::uint64_t(loadLe32(p + 4)) << 32;
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}
inline void storeLe64(std::uint8_t* p, std::uint64_t v) {
  storeLe32(p, std::uint32_t(v));
  storeLe32(p + 4, std::uint32_t(v >> 32));
}

}  // namespace harbrix::engine
