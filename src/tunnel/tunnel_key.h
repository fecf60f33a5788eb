#pragma once
// A 32-byte WireGuard key (private, public, preshared or header protection).
// Wiped on destruction, and a move wipes its source, so that handing a key
// on leaves no copy behind; deliberately has no stream operator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "shared/secret.h"

namespace harbrix {

class TunnelKey {
 public:
  static constexpr std::size_t size = 32;
  using Bytes = std::array<std::uint8_t, size>;

  explicit TunnelKey(const Bytes& raw) noexcept;
  TunnelKey(const TunnelKey& other) noexcept;
  TunnelKey& operator=(const TunnelKey& other) noexcept;
  TunnelKey(TunnelKey&& other) noexcept;
  TunnelKey& operator=(TunnelKey&& other) noexcept;
  ~TunnelKey();

  // Exactly 44 characters of standard base64 ending in one "=", in canonical
  // form (the unused low bits of the 43rd character are zero). Decoding takes
  // the same time whatever the key's content.
  static std::optional<TunnelKey> fromBase64(std::string_view text);

  const Bytes& rawValue() const noexcept { return raw_; }

  // 64 lower-case hex digits, as the engine's configuration text takes them.
  Secret hexKey() const;
  // The canonical 44-character base64 text.
  Secret base64Key() const;

  // Constant-time comparison.
  friend bool operator==(const TunnelKey& a, const TunnelKey& b) noexcept;

 private:
  Bytes raw_;
};

}  // namespace harbrix

template <>
struct std::hash<harbrix::TunnelKey> {
  std::size_t operator()(const harbrix::TunnelKey& key) const noexcept;
};
