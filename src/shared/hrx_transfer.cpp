/*
 * Builds, parses and checks the transfer counter record that the app and the extension exchange.
 * The extension answers the fixed request bytes by turning the engine's runtime text into a record
 * with parseRuntime and serialising it with encoded. The app turns the reply back with decode,
 * which parses the JSON, checks its shape through from_json and then checks the ranges. Both
 * to_json overloads share one template, so ordered and plain JSON get the same members.
 */
#include "shared/hrx_transfer.h"

#include <stdexcept>

#include "shared/provider_names.h"

namespace harbrix {

namespace {

// A decimal count of ASCII digits only, below 2^53; nothing otherwise.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  // An empty text is no count. Leading zeros are allowed, so "007" reads as 7.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked every digit, so the product above never overflows.
    if (value > HRXTransfer::maxCount) return std::nullopt;
  }
  return value;
}

bool validSession(std::string_view session) {
  return !session.empty() && session.size() <= HRXTransfer::maxSessionBytes;
}

template <typename Json>
void encodeInto(Json& j, const HRXTransfer& t) {
  j = Json::object();
  j["rx"] = t.rx;
  j["tx"] = t.tx;
  j["session"] = t.session;
}

}  // namespace

const HRXTransfer::Bytes& HRXTransfer::request() {
  // Built once, on the first call, from kTransferMessage; every call returns the same vector.
  static const Bytes bytes = [] {
    constexpr std::string_view text = kTransferMessage;
    return Bytes(text.begin(), text.end());
  }();
  return bytes;
}

std::optional<HRXTransfer> HRXTransfer::parseRuntime(const std::optional<std::string_view>& runtime,
                                                     std::string_view session) {
  // An absent runtime text, or one over 65,536 bytes, fails before any scanning.
  if (!runtime || runtime->size() > maxRuntimeBytes) return std::nullopt;
  if (!validSession(session)) return std::nullopt;

  std::optional<std::uint64_t> rx;
  std::optional<std::uint64_t> tx;
  std::string_view rest = *runtime;
  // Lines split on LF only, and a last line without LF is still read. A CR before the LF stays in
  // the value and makes parseCount fail.
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The key is compared untrimmed, so "rx_bytes =5" is a different key and is skipped.
    const std::string_view key = line.substr(0, equals);
    std::optional<std::uint64_t>* slot = key == "rx_bytes"   ? &rx
                                         : key == "tx_bytes" ? &tx
                                                             : nullptr;
    if (!slot) continue;
    // A second sighting means more than one peer: the sum would be a guess.
    if (slot->has_value()) return std::nullopt;
    *slot = parseCount(line.substr(equals + 1));
    // A malformed or too-large value fails the whole parse instead of being skipped.
    if (!slot->has_value()) return std::nullopt;
  }
  // Both counts are needed. For example, "rx_bytes=10\ntx_bytes=20" with session "s1" gives {10,
  // 20, "s1"}.
  if (!rx || !tx) return std::nullopt;
  return HRXTransfer{*rx, *tx, std::string(session)};
}

std::optional<HRXTransfer> HRXTransfer::decode(const std::optional<Bytes>& reply) {
  if (!reply) return std::nullopt;
  return decode(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

std::optional<HRXTransfer> HRXTransfer::decode(std::string_view reply) {
  // An oversized reply is refused before any parsing.
  if (reply.size() > maxReplyBytes) return std::nullopt;
  const auto json =
      nlohmann::json::parse(reply.begin(), reply.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  HRXTransfer t;
  try {
    // from_json's std::invalid_argument, and any other std::exception, become an empty result.
    from_json(json, t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // from_json checks only kinds, so ranges and session length are checked here; a count of 2^53 is
  // refused.
  if (t.rx > maxCount || t.tx > maxCount || !validSession(t.session)) return std::nullopt;
  return t;
}

std::string HRXTransfer::encodedText() const {
  // ordered_json keeps rx, tx and session in insertion order, which the header's stated member
  // order relies on.
  nlohmann::ordered_json j;
  to_json(j, *this);
  // The session is an identifier the extension made; replacing an invalid
  // byte keeps encoding total rather than throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HRXTransfer::Bytes HRXTransfer::encoded() const {
  const std::string text = encodedText();
  return Bytes(text.begin(), text.end());
}

void to_json(nlohmann::ordered_json& j, const HRXTransfer& t) {
  encodeInto(j, t);
}
void to_json(nlohmann::json& j, const HRXTransfer& t) {
  encodeInto(j, t);
}

void from_json(const nlohmann::json& j, HRXTransfer& t) {
  // Anything other than an object, such as an array, is refused before any lookup.
  if (!j.is_object()) throw std::invalid_argument("HRXTransfer: not an object");
  const auto rx = j.find("rx");
  const auto tx = j.find("tx");
  const auto session = j.find("session");
  // Only unsigned integers: a negative number, a fraction or an exponent form
  // is a different JSON kind in nlohmann-json and is refused here.
  if (rx == j.end() || !rx->is_number_unsigned()) throw std::invalid_argument("HRXTransfer: rx");
  if (tx == j.end() || !tx->is_number_unsigned()) throw std::invalid_argument("HRXTransfer: tx");
  if (session == j.end() || !session->is_string())
    throw std::invalid_argument("HRXTransfer: session");
  t.rx = rx->get<std::uint64_t>();
  t.tx = tx->get<std::uint64_t>();
  t.session = session->get<std::string>();
}

}  // namespace harbrix
