#pragma once
// An IPv4 or IPv6 address, read from dotted-decimal or standard IPv6 text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrix {

class IpAddress {
 public:
  enum class Family { v4, v6 };

  // Dotted-decimal IPv4 ("10.0.0.2"), else IPv6 in its standard text form
  // ("fd00::2", "::ffff:10.0.0.2"). No zone index, no blanks, no NUL.
  static std::optional<IpAddress> fromText(std::string_view text);

  static IpAddress v4(const std::array<std::uint8_t, 4>& bytes) noexcept;
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes) noexcept;

  Family family() const noexcept { return family_; }
  bool isV4() const noexcept { return family_ == Family::v4; }
  // 4 meaningful bytes for IPv4, 16 for IPv6; the rest is zero.
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  std::uint8_t maxPrefixLength() const noexcept { return isV4() ? 32 : 128; }

  // Canonical text: "10.0.0.2", "fd00::2".
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;
  Family family_ = Family::v4;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace harbrix
