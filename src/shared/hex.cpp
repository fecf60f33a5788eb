/*
 * Writes bytes as lower-case hex into a plain string or a Secret through one shared writer.
 * Decodes hex by collecting an error flag over every character instead of stopping early.
 */
#include "shared/hex.h"

namespace harbrix {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void encodeInto(std::span<const std::uint8_t> bytes, char* out) {
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // The high nibble comes first, so byte 0xA7 writes 'a' and then '7'.
    out[2 * k] = kDigits[bytes[k] >> 4];
    out[2 * k + 1] = kDigits[bytes[k] & 15];
  }
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  encodeInto(bytes, out.data());
  return out;
}

Secret hexEncodeSecret(std::span<const std::uint8_t> bytes) {
  Secret out;
  out.resize(bytes.size() * 2);
  encodeInto(bytes, out.data());
  return out;
}

bool hexDecode(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    Secret::wipe(out.data(), out.size());
    return false;
  }
  // Branch-free per character so that decoding time does not depend on a key.
  unsigned bad = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const unsigned c = static_cast<unsigned char>(text[k]);
    // Unsigned wraparound turns characters below '0' or 'a' into huge values, so one comparison
    // checks each range. OR 0x20 folds 'A'–'F' onto 'a'–'f', so 'F' gives lower 5 and value 15.
    const unsigned digit = c - '0', lower = (c | 0x20) - 'a';
    const unsigned isDigit = digit < 10u;
    const unsigned isLetter = lower < 6u;
    bad |= (isDigit | isLetter) ^ 1;
    // 0u - flag is all ones for 1 and zero for 0, which keeps only the matching value. An invalid
    // character adds 0 but sets bad.
    const unsigned value = (digit & (0u - isDigit)) | ((lower + 10) & (0u - isLetter));
    if (k % 2 == 0)
      out[k / 2] = static_cast<std::uint8_t>(value << 4);
    else
      out[k / 2] |= static_cast<std::uint8_t>(value & 15);
  }
  if (bad != 0) {
    Secret::wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace harbrix
