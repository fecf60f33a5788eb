#pragma once
// The obfuscation parameters: junk datagrams (jc, jmin, jmax), random
// prefixes of each message kind (s1..s4), replaced message-type values
// (h1..h4, a value or an inclusive range) and special packets (i1..i5) built
// from tags. With everything at its default the wire format is WireGuard's.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbrix::engine {

struct HeaderRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool contains(std::uint32_t v) const { return v >= low && v <= high; }
  bool overlaps(const HeaderRange& o) const { return low <= o.high && o.low <= high; }
  // A fresh value of the range (the value itself when low == high).
  std::uint32_t pick() const;
  // "N" or "A-B" in decimal; nothing when malformed or A > B.
  static std::optional<HeaderRange> parse(std::string_view text);
  friend bool operator==(const HeaderRange&, const HeaderRange&) = default;
};

// One special packet: the parsed tags of an i1..i5 value.
class SpecialPacket {
 public:
  struct Tag {
    enum class Kind { bytes, random, randomLetters, randomDigits, timestamp };
    Kind kind;
    std::vector<std::uint8_t> bytes;  // Kind::bytes
    std::size_t count = 0;            // Kind::random*, in bytes
  };
  // Tags: <b 0xHEX> <r N> <rc N> <rd N> <t>; text outside tags is ignored.
  // On error returns nothing and explains in `error`.
  static std::optional<SpecialPacket> parse(std::string_view text, std::string& error);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Appends the packet's bytes, drawing fresh random values; `wallSeconds` is
  // the Unix time for <t>.
  void build(std::vector<std::uint8_t>& out, std::uint64_t wallSeconds) const;
  const std::vector<Tag>& tags() const { return tags_; }

 private:
  std::vector<Tag> tags_;
};

enum class MessageKind { initiation, response, cookieReply, transport, unknown };

struct Obfuscation {
  std::uint32_t jc = 0, jmin = 0, jmax = 0;
  std::array<std::uint32_t, 4> s{};  // prefix lengths of the four kinds
  std::array<HeaderRange, 4> h{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<std::optional<SpecialPacket>, 5> i;

  // Nothing when consistent, else the reason.
  std::optional<std::string> validate() const;

  struct Classified {
    MessageKind kind = MessageKind::unknown;
    std::size_t offset = 0;  // where the WireGuard message starts
  };
  // Tries the four kinds in order: initiation, response, cookie reply,
  // transport; everything else (junk, special packets) is Unknown.
  Classified classify(std::span<const std::uint8_t> datagram) const;

  std::size_t prefix(MessageKind kind) const { return s[static_cast<std::size_t>(kind)]; }
  const HeaderRange& header(MessageKind kind) const { return h[static_cast<std::size_t>(kind)]; }

  // Calls `emit` with each datagram to send just before an initiation, in
  // order: the special packets, then the junk. One buffer is reused, so the
  // span is valid only during the call (jc junk datagrams of up to jmax
  // bytes are never all held at once).
  void forEachPrelude(std::uint64_t wallSeconds,
                      const std::function<void(std::span<const std::uint8_t>)>& emit) const;
};

}  // namespace harbrix::engine
