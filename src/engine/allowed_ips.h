#pragma once
// Longest-prefix match from IP prefixes to peers: one path-compressed binary
// trie per address family. A node stands for a prefix; a node without a
// value only joins two subtrees that part at its bit. Inserting, removing
// one prefix and looking an address up each visit at most one node per bit
// of the address; a value's prefixes are chained through their nodes, so
// removing a peer costs its own prefixes only. Not thread-safe: the device
// guards it.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    const Key key = keyOf(prefix.address.data(), prefix.v6);
    const std::int32_t n = placeNode(prefix.v6, key, prefix.length);
    Node& node = at(n);
    if (node.has) {
      if (node.value == value) return;
      unchain(n);
    }
    node.has = true;
    node.value = value;
    chain(n);
  }
  // Takes the memory for `prefixes` more prefixes ahead (and touches it),
  // so that the inserts that follow allocate nothing. It changes nothing a
  // lookup reads: the caller may hold only the lock that orders changes,
  // letting lookups run meanwhile.
  void reserve(std::size_t prefixes) {
    // A prefix adds at most two nodes: its own and one joining node.
    const std::size_t room =
        free_.size() + chunks_.size() * kChunkNodes - used_ + spare_.size() * kChunkNodes;
    for (std::size_t have = room; have < 2 * prefixes; have += kChunkNodes)
      spare_.push_back(std::make_unique<Node[]>(kChunkNodes));
  }
  void removeValue(Value value) {
    auto it = chains_.find(value);
    if (it == chains_.end()) return;
    std::int32_t n = it->second.head;
    chains_.erase(it);
    while (n >= 0) {
      const std::int32_t next = at(n).next;
      at(n).has = false;
      at(n).value = Value{};
      prune(n);
      n = next;
    }
  }
  void clear() {
    chunks_.clear();
    spare_.clear();
    used_ = 0;
    free_.clear();
    chains_.clear();
    root_[0] = root_[1] = -1;
  }
  // In the order they were given to this value.
  std::vector<IpPrefix> prefixesOf(Value value) const {
    std::vector<IpPrefix> out;
    auto it = chains_.find(value);
    if (it == chains_.end()) return out;
    for (std::int32_t n = it->second.head; n >= 0; n = at(n).next) {
      const Node& node = at(n);
      IpPrefix p;
      p.v6 = node.v6;
      p.length = node.bits;
      for (std::size_t k = 0; k < 16; ++k)
        p.address[k] = static_cast<std::uint8_t>(node.key[k / 8] >> (56 - 8 * (k % 8)));
      out.push_back(p);
    }
    return out;
  }
  // The value of the longest prefix holding the address (4 or 16 bytes),
  // or Value{} when none does.
  Value lookup(bool v6, const std::uint8_t* address) const {
    const Key key = keyOf(address, v6);
    const unsigned maxBits = v6 ? 128 : 32;
    Value best{};
    std::int32_t n = root_[v6];
    while (n >= 0) {
      const Node& node = at(n);
      if (commonBits(node.key, key) < node.bits) break;
      if (node.has) best = node.value;
      if (node.bits >= maxBits) break;
      n = node.child[bitAt(key, node.bits)];
    }
    return best;
  }

 private:
  // The address as two big-endian words (an IPv4 address in the top 32
  // bits of the first), so that prefixes compare a word at a time.
  using Key = std::array<std::uint64_t, 2>;

  struct Node {
    Key key{};  // masked to `bits`
    std::int32_t child[2] = {-1, -1};
    std::int32_t parent = -1;
    // The value's chain of prefixes.
    std::int32_t prev = -1, next = -1;
    std::uint8_t bits = 0;
    bool v6 = false;
    bool has = false;
    Value value{};
  };
  struct Chain {
    std::int32_t head = -1, tail = -1;
  };

  static Key keyOf(const std::uint8_t* address, bool v6) {
    Key key{};
    for (std::size_t k = 0; k < (v6 ? 16u : 4u); ++k)
      key[k / 8] |= std::uint64_t(address[k]) << (56 - 8 * (k % 8));
    return key;
  }
  static unsigned bitAt(const Key& key, unsigned bit) {
    return static_cast<unsigned>(key[bit / 64] >> (63 - bit % 64)) & 1u;
  }
  // How many leading bits the two keys share.
  static unsigned commonBits(const Key& a, const Key& b) {
    if (a[0] != b[0]) return static_cast<unsigned>(std::countl_zero(a[0] ^ b[0]));
    if (a[1] != b[1]) return 64 + static_cast<unsigned>(std::countl_zero(a[1] ^ b[1]));
    return 128;
  }
  static Key masked(Key key, unsigned bits) {
    for (unsigned w = 0; w < 2; ++w) {
      const unsigned keep = bits > 64 * w ? bits - 64 * w : 0;
      if (keep == 0)
        key[w] = 0;
      else if (keep < 64)
        key[w] &= ~std::uint64_t(0) << (64 - keep);
    }
    return key;
  }

  std::int32_t newNode(bool v6, const Key& key, unsigned bits) {
    std::int32_t n;
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
      at(n) = Node{};
    } else {
      if (used_ == chunks_.size() * kChunkNodes) {
        if (spare_.empty()) spare_.push_back(std::make_unique<Node[]>(kChunkNodes));
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
      n = static_cast<std::int32_t>(used_++);
    }
    at(n).key = masked(key, bits);
    at(n).bits = static_cast<std::uint8_t>(bits);
    at(n).v6 = v6;
    return n;
  }
  // Points whatever pointed at `from` (its parent's child, or the root) at `to`.
  void replaceIn(std::int32_t from, std::int32_t to) {
    const std::int32_t parent = at(from).parent;
    if (parent < 0)
      root_[at(from).v6] = to;
    else
      at(parent).child[at(parent).child[1] == from] = to;
    if (to >= 0) at(to).parent = parent;
  }
  void attach(std::int32_t parent, std::int32_t n) {
    at(parent).child[bitAt(at(n).key, at(parent).bits)] = n;
    at(n).parent = parent;
  }

  // The node for exactly this prefix, created (with the joining node it
  // may need) when missing.
  std::int32_t placeNode(bool v6, const Key& rawKey, unsigned bits) {
    const Key key = masked(rawKey, bits);
    std::int32_t n = root_[v6];
    if (n < 0) return root_[v6] = newNode(v6, key, bits);
    for (;;) {
      const unsigned nodeBits = at(n).bits;
      const unsigned common = std::min({commonBits(at(n).key, key), nodeBits, bits});
      if (common == nodeBits) {
        if (nodeBits == bits) return n;
        // The prefix lies below this node.
        const std::int32_t next = at(n).child[bitAt(key, nodeBits)];
        if (next >= 0) {
          n = next;
          continue;
        }
        const std::int32_t leaf = newNode(v6, key, bits);
        attach(n, leaf);
        return leaf;
      }
      if (common == bits) {
        // The prefix holds this node: it takes the node's place above it.
        const std::int32_t above = newNode(v6, key, bits);
        replaceIn(n, above);
        attach(above, n);
        return above;
      }
      // They part below both: a joining node at the first differing bit.
      const std::int32_t join = newNode(v6, key, common);
      const std::int32_t leaf = newNode(v6, key, bits);
      replaceIn(n, join);
      attach(join, n);
      attach(join, leaf);
      return leaf;
    }
  }

  void chain(std::int32_t n) {
    Chain& c = chains_[at(n).value];
    at(n).prev = c.tail;
    at(n).next = -1;
    if (c.tail >= 0)
      at(c.tail).next = n;
    else
      c.head = n;
    c.tail = n;
  }
  void unchain(std::int32_t n) {
    auto it = chains_.find(at(n).value);
    Node& node = at(n);
    if (node.prev >= 0)
      at(node.prev).next = node.next;
    else
      it->second.head = node.next;
    if (node.next >= 0)
      at(node.next).prev = node.prev;
    else
      it->second.tail = node.prev;
    if (it->second.head < 0) chains_.erase(it);
    node.prev = node.next = -1;
  }

  // Frees a node that lost its value when it no longer joins two subtrees,
  // and its parent when that, in turn, is left joining nothing.
  void prune(std::int32_t n) {
    for (int round = 0; round < 2 && n >= 0; ++round) {
      Node& node = at(n);
      if (node.has || (node.child[0] >= 0 && node.child[1] >= 0)) return;
      const std::int32_t only = node.child[0] >= 0 ? node.child[0] : node.child[1];
      const std::int32_t parent = node.parent;
      replaceIn(n, only);
      free_.push_back(n);
      // A parent without a value had two children; with one left it goes too.
      n = only < 0 ? parent : -1;
    }
  }

  // Nodes live in chunks that never move: growing the table copies no node
  // and touches only the new chunk's memory.
  static constexpr std::size_t kChunkShift = 10, kChunkNodes = std::size_t(1) << kChunkShift;
  Node& at(std::int32_t n) {
    return chunks_[std::size_t(n) >> kChunkShift][std::size_t(n) & (kChunkNodes - 1)];
  }
  const Node& at(std::int32_t n) const {
    return chunks_[std::size_t(n) >> kChunkShift][std::size_t(n) & (kChunkNodes - 1)];
  }

  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::vector<std::unique_ptr<Node[]>> spare_;  // reserved, not yet in use
  std::size_t used_ = 0;
  std::vector<std::int32_t> free_;
  std::int32_t root_[2] = {-1, -1};  // IPv4, IPv6
  std::unordered_map<Value, Chain> chains_;
};

}  // namespace harbrix::engine
