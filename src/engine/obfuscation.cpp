#include "engine/obfuscation.h"

#include "engine/crypto.h"
#include "engine/messages.h"
#include "shared/decimal.h"
#include "shared/hex.h"

namespace harbrix::engine {
namespace {

constexpr std::size_t kMaxSpecialPacketSize = kMaxDatagramSize;

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

std::size_t wireSize(MessageKind kind) {
  switch (kind) {
    case MessageKind::initiation:
      return kInitiationSize;
    case MessageKind::response:
      return kResponseSize;
    case MessageKind::cookieReply:
      return kCookieReplySize;
    default:
      return kTransportMinSize;
  }
}

}  // namespace

std::uint32_t HeaderRange::pick() const {
  if (low == high) return low;
  // The range is counted in 64 bits, so 0..0xffffffff gives 2^32 without wrapping, and then any
  // 32-bit value is valid. For example, 10..14 gives span 5 and returns 10 plus a value below 5.
  const std::uint64_t span = std::uint64_t(high) - low + 1;
  if (span > 0xffffffffull) return randomU32();
  return low + randomUniform(static_cast<std::uint32_t>(span));
}

std::optional<HeaderRange> HeaderRange::parse(std::string_view text) {
  auto dash = text.find('-');
  // A single number N means the range N..N. Text like "3-9" gives 3..9, and "9-3" is rejected.
  if (dash == std::string_view::npos) {
    auto v = parseDecimal<std::uint32_t>(text);
    if (!v) return std::nullopt;
    return HeaderRange{*v, *v};
  }
  auto lo = parseDecimal<std::uint32_t>(text.substr(0, dash));
  auto hi = parseDecimal<std::uint32_t>(text.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return HeaderRange{*lo, *hi};
}

std::optional<SpecialPacket> SpecialPacket::parse(std::string_view text, std::string& error) {
  SpecialPacket packet;
  std::size_t total = 0;
  std::size_t pos = 0;
  // Text outside `<...>` tags is skipped, including any after the last tag, so only the tags shape
  // the packet.
  while (pos < text.size()) {
    auto open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    auto close = text.find('>', open);
    if (close == std::string_view::npos) {
      error = "unterminated tag";
      return std::nullopt;
    }
    std::string_view body = text.substr(open + 1, close - open - 1);
    pos = close + 1;
    // The tag body is a name, at most one value and optional spaces or tabs. Anything further is
    // the error below.
    std::size_t i = 0;
    while (i < body.size() && isSpace(body[i])) ++i;
    std::size_t nameStart = i;
    while (i < body.size() && !isSpace(body[i])) ++i;
    std::string_view name = body.substr(nameStart, i - nameStart);
    while (i < body.size() && isSpace(body[i])) ++i;
    std::size_t argStart = i;
    while (i < body.size() && !isSpace(body[i])) ++i;
    std::string_view arg = body.substr(argStart, i - argStart);
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i != body.size()) {
      error = "tag <" + std::string(name) + "> has too many values";
      return std::nullopt;
    }
    Tag tag{};
    if (name == "b") {
      if (arg.size() >= 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X'))
        arg.remove_prefix(2);
      if (arg.empty() || arg.size() % 2 != 0) {
        error = "tag <b> needs an even number of hex digits";
        return std::nullopt;
      }
      tag.kind = Tag::Kind::bytes;
      tag.bytes.resize(arg.size() / 2);
      if (!hexDecode(arg, tag.bytes)) {
        error = "tag <b> holds a character that is no hex digit";
        return std::nullopt;
      }
      total += tag.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      // A count may be anything from 0 to 65535.
      auto n = parseDecimal<std::size_t>(arg, 0, kMaxSpecialPacketSize);
      if (!n) {
        error = "tag <" + std::string(name) + "> needs a byte count up to 65535";
        return std::nullopt;
      }
      tag.kind = name == "r"    ? Tag::Kind::random
                 : name == "rc" ? Tag::Kind::randomLetters
                                : Tag::Kind::randomDigits;
      tag.count = *n;
      total += tag.count;
    } else if (name == "t") {
      if (!arg.empty()) {
        error = "tag <t> takes no value";
        return std::nullopt;
      }
      tag.kind = Tag::Kind::timestamp;
      total += 4;
    } else {
      // The unknown name is cut to 16 characters so the error message stays short.
      error = "unknown tag <" + std::string(name.substr(0, 16)) + ">";
      return std::nullopt;
    }
    // The running total is checked after every tag. For example, `<b 0xdead><r 4><t>` totals 2 + 4
    // + 4 = 10. Because each tag adds at most 65535 to a total that is still at or under 65535,
    // the sum cannot overflow.
    if (total > kMaxSpecialPacketSize) {
      error = "special packet longer than 65535 bytes";
      return std::nullopt;
    }
    packet.tags_.push_back(std::move(tag));
  }
  return packet;
}

// Adds up the same per-tag sizes that parse counted, with a timestamp as 4 bytes.
std::size_t SpecialPacket::size() const {
  std::size_t total = 0;
  for (const auto& t : tags_) {
    switch (t.kind) {
      case Tag::Kind::bytes:
        total += t.bytes.size();
        break;
      case Tag::Kind::timestamp:
        total += 4;
        break;
      default:
        total += t.count;
    }
  }
  return total;
}

// Appends to `out` without clearing it, so callers that reuse a buffer must clear it first.
void SpecialPacket::build(std::vector<std::uint8_t>& out, std::uint64_t wallSeconds) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const auto& t : tags_) {
    switch (t.kind) {
      case Tag::Kind::bytes:
        out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        break;
      case Tag::Kind::random: {
        auto at = out.size();
        out.resize(at + t.count);
        randomBytes({out.data() + at, t.count});
        break;
      }
      case Tag::Kind::randomLetters:
        for (std::size_t k = 0; k < t.count; ++k)
          out.push_back(std::uint8_t(kLetters[randomUniform(52)]));
        break;
      case Tag::Kind::randomDigits:
        for (std::size_t k = 0; k < t.count; ++k)
          out.push_back(std::uint8_t('0' + randomUniform(10)));
        break;
      case Tag::Kind::timestamp: {
        auto v = static_cast<std::uint32_t>(wallSeconds);
        // Writes the low 32 bits of wallSeconds big-endian. For example, 0x01020304 becomes the
        // bytes 01 02 03 04.
        for (int k = 3; k >= 0; --k) out.push_back(std::uint8_t(v >> (8 * k)));
        break;
      }
    }
  }
}

std::optional<std::string> Obfuscation::validate() const {
  if (jmin > jmax) return "jmin is greater than jmax";
  // With junk packets enabled, a zero bound would allow empty junk datagrams.
  if (jc > 0 && (jmin == 0 || jmax == 0)) return "jc needs jmin and jmax greater than 0";
  if (jmax > kMaxDatagramSize) return "jmax is larger than a datagram";
  static const char* const kNames[] = {"h1", "h2", "h3", "h4"};
  static const char* const kSizes[] = {"s1", "s2", "s3", "s4"};
  // The ranges must not overlap, so the value read by classify names at most one message kind.
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = a + 1; b < 4; ++b)
      if (h[a].overlaps(h[b])) return std::string(kNames[a]) + " and " + kNames[b] + " overlap";
  const MessageKind kinds[] = {MessageKind::initiation, MessageKind::response,
                               MessageKind::cookieReply, MessageKind::transport};
  std::array<std::uint64_t, 4> sizes{};
  for (std::size_t k = 0; k < 4; ++k) {
    // Sizes are summed in 64 bits to rule out wraparound. For example, s1 = 0 gives 148, and s2 =
    // 56 gives 92 + 56 = 148. That equal pair is rejected below.
    sizes[k] = std::uint64_t(s[k]) + wireSize(kinds[k]);
    if (sizes[k] > kMaxDatagramSize) return std::string(kSizes[k]) + " is too large";
  }
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = a + 1; b < 4; ++b)
      if (sizes[a] == sizes[b])
        return std::string(kSizes[a]) + " and " + kSizes[b] + " give equal message sizes";
  return std::nullopt;
}

Obfuscation::Classified Obfuscation::classify(std::span<const std::uint8_t> d) const {
  const MessageKind kinds[] = {MessageKind::initiation, MessageKind::response,
                               MessageKind::cookieReply};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t at = s[k];
    // The length test runs first, so the 4-byte load always lies inside `d`.
    if (d.size() == at + wireSize(kinds[k]) && h[k].contains(loadLe32(d.data() + at)))
      return {kinds[k], at};
  }
  const std::size_t at = s[3];
  // A transport message's length varies, so only a minimum is checked: the prefix s[3] plus 32
  // bytes.
  if (d.size() >= at + kTransportMinSize && h[3].contains(loadLe32(d.data() + at)))
    return {MessageKind::transport, at};
  // An empty result means no kind matched.
  return {};
}

void Obfuscation::forEachPrelude(
    std::uint64_t wallSeconds,
    const std::function<void(std::span<const std::uint8_t>)>& emit) const {
  std::vector<std::uint8_t> buffer;
  // Special packets go out first, in order, and null or empty entries are skipped. The buffer is
  // reused, so `emit` must copy the bytes if it keeps them.
  for (const auto& special : i) {
    if (!special || special->empty()) continue;
    buffer.clear();
    special->build(buffer, wallSeconds);
    emit(buffer);
  }
  for (std::uint32_t k = 0; k < jc; ++k) {
    // The length is jmin + randomUniform(jmax - jmin + 1), so jmin = 40 and jmax = 70 give 40 to
    // 70 random bytes.
    buffer.resize(jmin + randomUniform(jmax - jmin + 1));
    randomBytes(buffer);
    emit(buffer);
  }
}

}  // namespace harbrix::engine
