/*
 * Checks AllowedIps<int> against NaiveTable, a brute-force longest-prefix list. Random prefixes
 * and addresses are built mostly from the byte 10, so prefixes nest and overlap at many depths.
 * Both tables get the same inserts and value removals, then random lookups and each value's prefix
 * list must agree. Values always start at 1, because 0 is what the reference returns when no
 * prefix matches. Prefix text parsing, which clears host bits and rejects malformed input, is
 * checked on its own.
 */
#include "engine/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

namespace harbrix::engine {
namespace {

// A deliberately simple reference: scan every entry, keep the longest match.
struct NaiveTable {
  // Kept unordered and scanned in full; inserting an equal prefix replaces its value in place, so
  // each prefix appears at most once, as when a prefix is taken over by another value.
  std::vector<std::pair<IpPrefix, int>> entries;
  void insert(const IpPrefix& p, int v) {
    for (auto& e : entries)
      if (e.first == p) {
        e.second = v;
        return;
      }
    entries.emplace_back(p, v);
  }
  int lookup(bool v6, const std::uint8_t* a) const {
    // bestLength starts at -1 so that a /0 prefix (length 0) still counts as a match; with no
    // match at all the result stays 0.
    int best = 0, bestLength = -1;
    for (const auto& [p, v] : entries) {
      if (p.v6 != v6) continue;
      bool match = true;
      for (unsigned bit = 0; bit < p.length && match; ++bit) {
        // Bits are numbered from the most significant bit of byte 0; for example, bit 9 tests byte
        // 1 with mask 0x40.
        const unsigned mask = 0x80u >> (bit % 8);
        match = (a[bit / 8] & mask) == (p.address[bit / 8] & mask);
      }
      if (match && p.length > bestLength) best = v, bestLength = p.length;
    }
    return best;
  }
};

TEST(AllowedIps, PrefixText) {
  EXPECT_EQ(IpPrefix::parse("10.1.2.3/8")->toString(), "10.0.0.0/8");
  EXPECT_EQ(IpPrefix::parse("10.1.2.3")->toString(), "10.1.2.3/32");
  EXPECT_EQ(IpPrefix::parse("fd00::1/64")->toString(), "fd00::/64");
  EXPECT_EQ(IpPrefix::parse("::/0")->toString(), "::/0");
  // Each refused text has one flaw: it is empty, has no address, has a length past 32 or 128, has
  // an empty or negative length, has a three-part address, or has a non-address.
  for (const char* bad :
       {"", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "x/1", "10.0.0.0/-1"})
    EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
}

// Addresses that cluster (most bytes 10) so that prefixes nest, share long
// runs and part at every depth.
IpPrefix randomPrefix(std::mt19937& rng) {
  IpPrefix p;
  p.v6 = rng() % 3 == 0;
  // Each byte is 10 with probability 3/4 and a random byte otherwise, so many prefixes share long
  // common runs.
  for (auto& b : p.address) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 10);
  // The length is uniform over 0..32 for IPv4 or 0..128 for IPv6, so /0 and full-length prefixes
  // both occur.
  p.length = static_cast<std::uint8_t>(rng() % ((p.v6 ? 128 : 32) + 1));
  auto text = p.toString();
  // Passing the text back through parse gives the prefix in the form parse produces, with host
  // bits cleared.
  return *IpPrefix::parse(text.substr(0, text.find('/')) + "/" + std::to_string(p.length));
}

void expectSameLookups(const AllowedIps<int>& table, const NaiveTable& naive, std::mt19937& rng,
                       int count, const std::string& where) {
  for (int k = 0; k < count; ++k) {
    const bool v6 = rng() % 3 == 0;
    std::uint8_t a[16];
    // All 16 bytes are filled even for IPv4; the reference reads no more than length bits, and for
    // IPv4 those fit in the first 4 bytes.
    for (auto& b : a) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 10);
    // ASSERT stops at the first mismatch; the message names the round or step and the lookup
    // index.
    ASSERT_EQ(table.lookup(v6, a), naive.lookup(v6, a)) << where << "/" << k;
  }
}

void expectSamePrefixes(const AllowedIps<int>& table, const NaiveTable& naive, int values) {
  for (int v = 1; v <= values; ++v) {
    std::vector<std::string> got, want;
    // Both lists are compared as sorted text, so the order prefixesOf returns them in does not
    // matter.
    for (const auto& p : table.prefixesOf(v)) got.push_back(p.toString());
    for (const auto& [p, owner] : naive.entries)
      if (owner == v) want.push_back(p.toString());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "value " << v;
  }
}

TEST(AllowedIps, MatchesANaiveListOnRandomTables) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    AllowedIps<int> table;
    NaiveTable naive;
    for (int k = 0; k < 60; ++k) {
      const IpPrefix p = randomPrefix(rng);
      const int value = 1 + static_cast<int>(rng() % 5);
      table.insert(p, value);
      naive.insert(p, value);
    }
    // Removal runs on even rounds only, so half the rounds test plain inserts and half test
    // inserts followed by a removal.
    if (round % 2 == 0) {
      table.removeValue(3);
      std::erase_if(naive.entries, [](const auto& e) { return e.second == 3; });
    }
    expectSameLookups(table, naive, rng, 2000, std::to_string(round));
  }
}

// Large tables changed in every way a configuration changes them: prefixes
// added, taken over by another value, values removed while others stay, a
// value removed and given prefixes again, all removed. After each step the
// table answers as the list does, and lists each value's own prefixes.
TEST(AllowedIps, MatchesANaiveListThroughLargeChanges) {
  std::mt19937 rng(777);
  // Values are drawn from 1..40.
  constexpr int kValues = 40;
  AllowedIps<int> table;
  NaiveTable naive;
  auto add = [&](int count) {
    for (int k = 0; k < count; ++k) {
      const IpPrefix p = randomPrefix(rng);
      const int value = 1 + static_cast<int>(rng() % kValues);
      table.insert(p, value);
      naive.insert(p, value);
    }
  };
  auto remove = [&](int value) {
    table.removeValue(value);
    std::erase_if(naive.entries, [&](const auto& e) { return e.second == value; });
  };
  const struct Step {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"5000 added", [&] { add(5000); }},
      {"half the values removed",
       [&] {
         // Removes the odd values and keeps the even ones.
         for (int v = 1; v <= kValues; v += 2) remove(v);
       }},
      {"2000 more, some taking prefixes over", [&] { add(2000); }},
      {"a value removed twice", [&] { remove(4), remove(4); }},
      {"every value removed",
       [&] {
         for (int v = 1; v <= kValues; ++v) remove(v);
       }},
      {"filled again after emptying", [&] { add(3000); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    expectSameLookups(table, naive, rng, 3000, step.what);
    expectSamePrefixes(table, naive, kValues);
  }
  // Only the first 4 bytes matter for the IPv4 lookup below.
  std::uint8_t any[16] = {10, 10, 10, 10};
  // After clear, any lookup gives 0 and no value has prefixes.
  table.clear();
  EXPECT_EQ(table.lookup(false, any), 0);
  EXPECT_TRUE(table.prefixesOf(1).empty());
}

}  // namespace
}  // namespace harbrix::engine
