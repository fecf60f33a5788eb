/*
 * Every scan here walks the text with decodeAt and steps on by the length it returns, so
 * validation, trimming and key lower-casing agree on where each scalar begins. isValidUTF8 stops
 * at the first invalid result, while trim and lowercasedKey keep invalid bytes as they stand.
 */
#include "shared/unicode_text.h"

namespace harbrix::unicode {

namespace {

// Length one makes a scan go on at the next byte: E2 82 followed by 'A' gives one invalid scalar
// for E2, another for 82, and then 'A' decodes as usual.
constexpr Scalar kInvalid{0xFFFD, 1, false};

bool isContinuation(unsigned char b) noexcept {
  return (b & 0xC0) == 0x80;
}

}  // namespace

Scalar decodeAt(std::string_view text, std::size_t pos) noexcept {
  // left guards every at(i): a lead byte with too few bytes after it is rejected before anything
  // past the text is read.
  const std::size_t left = text.size() - pos;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  // Well-formed sequences as in the Unicode standard's table 3-7: no overlong
  // forms, no surrogates, nothing above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !isContinuation(at(1))) return kInvalid;
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return kInvalid;
    const unsigned char b1 = at(1);
    // A lead byte of E0 needs b1 of at least A0, which rules out overlong forms below U+0800. A
    // lead byte of ED needs b1 of at most 9F, which excludes the surrogates, so ED A0 80 (U+D800)
    // is rejected.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !isContinuation(at(2))) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(2) & 0x3F)), 3,
            true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return kInvalid;
    const unsigned char b1 = at(1);
    // A lead byte of F0 needs b1 of at least 90, so nothing below U+10000 is accepted here. A lead
    // byte of F4 needs b1 of at most 8F, so nothing above U+10FFFF is accepted.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !isContinuation(at(2)) || !isContinuation(at(3))) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                  ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
            4, true};
  }
  // Lone continuation bytes, C0, C1 and F5 to FF end up here.
  return kInvalid;
}

bool isValidUTF8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const Scalar s = decodeAt(text, pos);
    if (!s.valid) return false;
    pos += s.length;
  }
  return true;
}

bool isLineBreak(char32_t c) noexcept {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespace(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isWhitespaceOrNewline(char32_t c) noexcept {
  return isWhitespace(c) || isLineBreak(c);
}

std::string_view trim(std::string_view text, CharacterPredicate drop) noexcept {
  // begin == text.size() means no scalar has been kept yet, and end moves past each kept scalar.
  // So [begin, end) runs from the first kept scalar to the last one, and text with nothing kept
  // yields an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Scalar s = decodeAt(text, pos);
    // An invalid byte is always kept, whatever drop says of U+FFFD.
    if (!drop(s.value) || !s.valid) {
      if (begin == text.size()) begin = pos;
      end = pos + s.length;
    }
    pos += s.length;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string lowercasedKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Scalar s = decodeAt(text, pos);
    // U+212A is the three bytes E2 84 AA and becomes the single byte 'k', so the output can be
    // shorter than the input.
    if (s.valid && s.value == 0x212A) {
      out.push_back('k');
    } else if (s.length == 1 && s.value >= 'A' && s.value <= 'Z') {
      out.push_back(static_cast<char>(s.value - 'A' + 'a'));
    } else {
      // These bytes are copied from the source rather than re-encoded from s.value, so an invalid
      // byte passes through unchanged instead of turning into U+FFFD.
      out.append(text.substr(pos, s.length));
    }
    pos += s.length;
  }
  return out;
}

}  // namespace harbrix::unicode
