#include "shared/mac_policy.h"

#include <algorithm>

#include "shared/unicode_text.h"

namespace harbrix {

namespace {

// The key of one envelope line: the first run of characters other than "=",
// trimmed of white space and lower-cased. No "#" handling: the check is
// purely textual and the parser judges comments.
bool setsDisallowedKey(std::string_view line) {
  const std::size_t start = line.find_first_not_of('=');
  if (start == std::string_view::npos) return false;
  std::string_view key = line.substr(start);
  key = key.substr(0, key.find('='));
  const std::string lowered = unicode::lowercasedKey(unicode::trim(key, unicode::isWhitespace));
  return std::find(MacPolicy::disallowedKeys.begin(), MacPolicy::disallowedKeys.end(), lowered) !=
         MacPolicy::disallowedKeys.end();
}

}  // namespace

const char* MacPolicy::Failure::what() const noexcept {
  switch (case_) {
    case Case::invalidConfiguration:
      return "invalidConfiguration";
    case Case::ambiguousProfile:
      return "ambiguousProfile";
  }
  return "MacPolicy::Failure";
}

void MacPolicy::validateEnvelope(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(maxConfigurationBytes)) {
    throw Failure::invalidConfiguration();
  }
  if (text.find('\0') != std::string_view::npos) throw Failure::invalidConfiguration();
  // Not a text at all: nothing downstream (parser, engine) ever sees it.
  if (!unicode::isValidUTF8(text)) throw Failure::invalidConfiguration();

  // Every break character ends a line by itself (CR LF leaves an empty line
  // between the two, which is harmless).
  std::size_t lineStart = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Scalar s = unicode::decodeAt(text, pos);
    if (unicode::isLineBreak(s.value)) {
      if (setsDisallowedKey(text.substr(lineStart, pos - lineStart)))
        throw Failure::invalidConfiguration();
      lineStart = pos + s.length;
    }
    pos += s.length;
  }
  if (setsDisallowedKey(text.substr(lineStart))) throw Failure::invalidConfiguration();
}

std::optional<std::size_t> MacPolicy::ownedProfileIndex(
    const std::vector<std::optional<std::string>>& providerIdentifiers) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < providerIdentifiers.size(); ++i) {
    const auto& identifier = providerIdentifiers[i];
    if (!identifier || *identifier != providerID) continue;
    if (found) throw Failure::ambiguousProfile();
    found = i;
  }
  return found;
}

}  // namespace harbrix
