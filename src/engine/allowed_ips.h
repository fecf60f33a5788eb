#pragma once
// Longest-prefix match from IP prefixes to peers: a binary trie per address
// family, rebuilt from the entry list on every change (changes are rare,
// lookups are per packet). Not thread-safe: the device guards it.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbrix::engine {

struct IpPrefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // masked to the prefix length
  std::uint8_t length = 0;

  // "10.0.0.0/8", "fd00::/64"; host bits are cleared.
  static std::optional<IpPrefix> parse(std::string_view text);
  std::string toString() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

template <typename Value>
class AllowedIps {
 public:
  // Maps the prefix to `value`, replacing an earlier owner of the same prefix.
  void insert(const IpPrefix& prefix, Value value) {
    for (auto& e : entries_)
      if (e.prefix == prefix) {
        e.value = value;
        rebuild();
        return;
      }
    entries_.push_back({prefix, value});
    rebuild();
  }
  void removeValue(Value value) {
    std::erase_if(entries_, [&](const Entry& e) { return e.value == value; });
    rebuild();
  }
  void clear() {
    entries_.clear();
    rebuild();
  }
  std::vector<IpPrefix> prefixesOf(Value value) const {
    std::vector<IpPrefix> out;
    for (const auto& e : entries_)
      if (e.value == value) out.push_back(e.prefix);
    return out;
  }
  // The value of the longest prefix holding the address (4 or 16 bytes),
  // or Value{} when none does.
  Value lookup(bool v6, const std::uint8_t* address) const {
    const auto& nodes = v6 ? v6_ : v4_;
    if (nodes.empty()) return Value{};
    const unsigned bits = v6 ? 128 : 32;
    Value best = nodes[0].has ? nodes[0].value : Value{};
    std::int32_t n = 0;
    for (unsigned bit = 0; bit < bits; ++bit) {
      n = nodes[n].child[(address[bit / 8] >> (7 - bit % 8)) & 1];
      if (n < 0) break;
      if (nodes[n].has) best = nodes[n].value;
    }
    return best;
  }

 private:
  struct Entry {
    IpPrefix prefix;
    Value value;
  };
  struct Node {
    std::int32_t child[2] = {-1, -1};
    bool has = false;
    Value value{};
  };
  void rebuild() {
    v4_.clear();
    v6_.clear();
    for (const auto& e : entries_) {
      auto& nodes = e.prefix.v6 ? v6_ : v4_;
      if (nodes.empty()) nodes.emplace_back();
      std::int32_t n = 0;
      for (unsigned bit = 0; bit < e.prefix.length; ++bit) {
        const int b = (e.prefix.address[bit / 8] >> (7 - bit % 8)) & 1;
        if (nodes[n].child[b] < 0) {
          nodes[n].child[b] = static_cast<std::int32_t>(nodes.size());
          nodes.emplace_back();
        }
        n = nodes[n].child[b];
      }
      nodes[n].has = true;
      nodes[n].value = e.value;
    }
  }

  std::vector<Entry> entries_;
  std::vector<Node> v4_, v6_;
};

}  // namespace harbrix::engine
