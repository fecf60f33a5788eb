#include "engine/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>

namespace harbrix::engine {
namespace {

// A deliberately simple reference: scan every entry, keep the longest match.
struct NaiveTable {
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
    int best = 0, bestLength = -1;
    for (const auto& [p, v] : entries) {
      if (p.v6 != v6) continue;
      bool match = true;
      for (unsigned bit = 0; bit < p.length && match; ++bit) {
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
  for (const char* bad : {"", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "x/1", "10.0.0.0/-1"})
    EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
}

TEST(AllowedIps, MatchesANaiveListOnRandomTables) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    AllowedIps<int> table;
    NaiveTable naive;
    for (int k = 0; k < 60; ++k) {
      IpPrefix p;
      p.v6 = rng() % 3 == 0;
      for (auto& b : p.address) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 10);
      p.length = static_cast<std::uint8_t>(rng() % ((p.v6 ? 128 : 32) + 1));
      auto text = p.toString();
      p = *IpPrefix::parse(text.substr(0, text.find('/')) + "/" + std::to_string(p.length));
      const int value = 1 + static_cast<int>(rng() % 5);
      table.insert(p, value);
      naive.insert(p, value);
    }
    if (round % 2 == 0) {
      table.removeValue(3);
      std::erase_if(naive.entries, [](const auto& e) { return e.second == 3; });
    }
    for (int k = 0; k < 2000; ++k) {
      const bool v6 = rng() % 3 == 0;
      std::uint8_t a[16];
      for (auto& b : a) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 10);
      ASSERT_EQ(table.lookup(v6, a), naive.lookup(v6, a)) << round << "/" << k;
    }
  }
}

}  // namespace
}  // namespace harbrix::engine
