#pragma once
// Identifiers, limits and the two validators that the app and the extension
// both carry. Stateless: every member is a constant or a pure function.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bundle_identifiers.h"

namespace harbrix {

struct MacPolicy {
  MacPolicy() = delete;

  static constexpr std::string_view appID = bundle::appId;
  static constexpr std::string_view providerID = bundle::extensionId;
  static constexpr std::string_view keychainService = bundle::keychainService;
  static constexpr std::string_view platform = "macos";
  // Counted in UTF-8 bytes, not characters.
  static constexpr std::int64_t maxConfigurationBytes = 65536;

  // Keys that would make wg-quick run commands or touch routing tables; the
  // envelope check refuses any text that sets one of them.
  static constexpr std::array<std::string_view, 6> disallowedKeys = {
      "preup", "postup", "predown", "postdown", "table", "saveconfig"};

  class Failure : public std::exception {
   public:
    enum class Case { invalidConfiguration, ambiguousProfile };

    explicit Failure(Case c) noexcept : case_(c) {}
    static Failure invalidConfiguration() noexcept { return Failure(Case::invalidConfiguration); }
    static Failure ambiguousProfile() noexcept { return Failure(Case::ambiguousProfile); }

    Case kind() const noexcept { return case_; }
    const char* what() const noexcept override;

    friend bool operator==(const Failure& a, const Failure& b) noexcept {
      return a.case_ == b.case_;
    }

   private:
    Case case_;
  };

  // Throws Failure::invalidConfiguration() unless the text is 1 to 65,536
  // bytes of valid UTF-8, holds no NUL byte and sets none of disallowedKeys on
  // any line (lines end at LF, VT, FF, CR, NEL, U+2028 and U+2029).
  static void validateEnvelope(std::string_view text);

  // The index of the one identifier equal to providerID, nothing when none is;
  // throws Failure::ambiguousProfile() when two or more are.
  static std::optional<std::size_t> ownedProfileIndex(
      const std::vector<std::optional<std::string>>& providerIdentifiers);
};

}  // namespace harbrix

template <>
struct std::hash<harbrix::MacPolicy::Failure> {
  std::size_t operator()(const harbrix::MacPolicy::Failure& f) const noexcept {
    return std::hash<int>{}(static_cast<int>(f.kind()));
  }
};
