// validateEnvelope on arbitrary bytes: it either returns or throws its own
// failure, and a text it accepts is valid UTF-8 without NUL.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/mac_policy.h"
#include "shared/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    harbrix::MacPolicy::validateEnvelope(text);
  } catch (const harbrix::MacPolicy::Failure& failure) {
    if (!(failure == harbrix::MacPolicy::Failure::invalidConfiguration())) std::abort();
    return 0;
  }
  if (text.empty() || text.find('\0') != std::string_view::npos ||
      !harbrix::unicode::isValidUTF8(text)) {
    std::abort();
  }
  return 0;
}
