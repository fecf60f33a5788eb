// parseRuntime and decode on arbitrary bytes, with their limits checked on
// every accepted result and an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/hrx_transfer.h"

using harbrix::HRXTransfer;

namespace {

void check(const HRXTransfer& t) {
  if (t.rx > HRXTransfer::maxCount || t.tx > HRXTransfer::maxCount) std::abort();
  if (t.session.empty() || t.session.size() > HRXTransfer::maxSessionBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto t = HRXTransfer::decode(HRXTransfer::Bytes(data, data + size))) {
    check(*t);
    if (HRXTransfer::decode(std::string_view(text)) != t) std::abort();
    const auto encoded = t->encoded();
    // A decoded session is valid UTF-8, so its encoding is exact; the
    // encoding may outgrow 256 bytes only through escapes.
    const auto again = HRXTransfer::decode(encoded);
    if (encoded.size() <= HRXTransfer::maxReplyBytes && again != t) std::abort();
  }

  // The first line, when short, doubles as the session identifier.
  const std::size_t newline = text.find('\n');
  const std::string_view session = text.substr(0, newline == std::string_view::npos ? 0 : newline);
  if (const auto t = HRXTransfer::parseRuntime(text, session)) {
    check(*t);
    if (t->session != session) std::abort();
  }
  return 0;
}
