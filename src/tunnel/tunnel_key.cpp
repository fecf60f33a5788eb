#include "tunnel/tunnel_key.h"

#include <sodium.h>

#include <cstring>

#include "shared/hex.h"

namespace harbrix {

namespace {

constexpr std::size_t kBase64Length = 44;  // sodium_base64_ENCODED_LEN(32, ORIGINAL) - 1

bool sodiumReady() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

TunnelKey::TunnelKey(const Bytes& raw) noexcept : raw_(raw) {}

TunnelKey::TunnelKey(const TunnelKey& other) noexcept : raw_(other.raw_) {}

TunnelKey& TunnelKey::operator=(const TunnelKey& other) noexcept {
  raw_ = other.raw_;
  return *this;
}

TunnelKey::TunnelKey(TunnelKey&& other) noexcept : raw_(other.raw_) {
  sodium_memzero(other.raw_.data(), other.raw_.size());
}

TunnelKey& TunnelKey::operator=(TunnelKey&& other) noexcept {
  if (this != &other) {
    raw_ = other.raw_;
    sodium_memzero(other.raw_.data(), other.raw_.size());
  }
  return *this;
}

TunnelKey::~TunnelKey() {
  sodium_memzero(raw_.data(), raw_.size());
}

std::optional<TunnelKey> TunnelKey::fromBase64(std::string_view text) {
  // The length and the final "=" are public; everything that depends on the
  // key's characters runs through libsodium's constant-time codec.
  if (text.size() != kBase64Length || text.back() != '=' || !sodiumReady()) return std::nullopt;

  Bytes raw{};
  std::size_t length = 0;
  const char* end = nullptr;
  const int decoded = sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr,
                                        &length, &end, sodium_base64_VARIANT_ORIGINAL);
  bool ok = decoded == 0 && length == size && end == text.data() + text.size();

  // Only the canonical text: encoding the bytes again must give the same
  // characters (this also refuses non-zero unused bits in the 43rd one).
  char canonical[kBase64Length + 1];
  if (ok) {
    sodium_bin2base64(canonical, sizeof canonical, raw.data(), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    ok = sodium_memcmp(canonical, text.data(), kBase64Length) == 0;
  }
  sodium_memzero(canonical, sizeof canonical);
  std::optional<TunnelKey> key;
  if (ok) key.emplace(raw);
  sodium_memzero(raw.data(), raw.size());
  return key;
}

Secret TunnelKey::hexKey() const {
  return hexEncodeSecret(raw_);
}

Secret TunnelKey::base64Key() const {
  // Encoded in place: room for the terminating NUL the encoder writes, which
  // the final size then leaves out.
  Secret out;
  out.resize(kBase64Length + 1);
  sodium_bin2base64(out.data(), out.size(), raw_.data(), raw_.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(kBase64Length);
  return out;
}

bool operator==(const TunnelKey& a, const TunnelKey& b) noexcept {
  return sodium_memcmp(a.raw_.data(), b.raw_.data(), TunnelKey::size) == 0;
}

}  // namespace harbrix

std::size_t std::hash<harbrix::TunnelKey>::operator()(
    const harbrix::TunnelKey& key) const noexcept {
  // Keys are uniformly random: their first bytes hash them well enough.
  std::size_t h = 0;
  std::memcpy(&h, key.rawValue().data(), sizeof h);
  return h;
}
