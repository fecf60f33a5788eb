/*
 * Checks MacPolicy: its identity constants, validateEnvelope, ownedProfileIndex and the Failure
 * type. validateEnvelope throws Failure::invalidConfiguration for refused configuration text.
 * ownedProfileIndex finds the single profile whose provider matches exactly, and Failure is a
 * comparable, hashable error value with a Case kind. Text is refused when it is empty, holds a NUL
 * byte or invalid UTF-8, or exceeds 65536 bytes. It is also refused when any line's key, in any
 * case, is PostUp, PreUp, PreDown, PostDown, SaveConfig or Table.
 */
#include "shared/mac_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace harbrix {
namespace {

// Turns the throwing check into a bool. A Failure other than invalidConfiguration fails the test,
// and any other exception type escapes and fails it too.
bool passes(std::string_view text) {
  try {
    MacPolicy::validateEnvelope(text);
    return true;
  } catch (const MacPolicy::Failure& failure) {
    EXPECT_EQ(failure, MacPolicy::Failure::invalidConfiguration());
    return false;
  }
}

TEST(MacPolicyTest, Constants) {
  EXPECT_EQ(MacPolicy::appID, "us.zemlo.harbrix.macos");
  EXPECT_EQ(MacPolicy::providerID, "us.zemlo.harbrix.macos.tunnel");
  EXPECT_EQ(MacPolicy::keychainService, "us.zemlo.harbrix.macos.credentials");
  EXPECT_EQ(MacPolicy::platform, "macos");
  // This is the byte limit that the size test below probes at its edge.
  EXPECT_EQ(MacPolicy::maxConfigurationBytes, 65536);
}

struct EnvelopeCase {
  const char* name;
  std::string text;
  bool passes;
};

TEST(MacPolicyTest, EnvelopeKeys) {
  // A minimal valid prefix, so each row tests only the line appended to it.
  const std::string base = "[Interface]\nPrivateKey = x\n";
  // The key is the text before the first =, after trimming whitespace including no-break space and
  // skipping leading = signs. It is compared case-insensitively and must equal a forbidden name
  // exactly, so PostUpX, comments and section headers pass. Every Unicode line break, CR, VT, FF
  // and U+0085 among them, starts a new line. That is why Post, a break, then Up=x passes: neither
  // part is a forbidden key.
  const EnvelopeCase cases[] = {
      {"plain config", base + "[Peer]\nEndpoint = a:1\n", true},
      {"empty", "", false},
      {"NUL byte", base + std::string(1, '\0'), false},
      {"NUL mid-line",
       std::string("MTU = 1\0"
                   "2\n",
                   9),
       false},
      {"PostUp", base + "PostUp = echo hi\n", false},
      {"postup lower", base + "postup=x\n", false},
      {"POSTUP upper", base + "POSTUP=x\n", false},
      {"tab before key", base + "\tPostUp = x\n", false},
      {"blanks around =", base + "  PostUp   =   x\n", false},
      {"no-break space before key", base + "\u00a0PostUp=x\n", false},
      {"PreUp", base + "PreUp=x", false},
      {"PreDown", base + "PreDown=x", false},
      {"PostDown", base + "PostDown=x", false},
      {"SaveConfig", base + "SaveConfig = true\n", false},
      {"bare Table", base + "Table\n", false},
      {"Table = off", base + "Table = off\n", false},
      {"leading = skipped", base + "=PostUp=x\n", false},
      {"several leading =", base + "===PostUp", false},
      {"PostUpX", base + "PostUpX = 1\n", true},
      {"comment PostUp", base + "# PostUp = x\n", true},
      {"section header", "[PostUp]\n", true},
      {"only =", "===\n", true},
      {"after U+2028", base + "MTU=1\u2028PostUp=x", false},
      {"after U+2029", base + "MTU=1\u2029PostUp=x", false},
      {"after U+0085", base + "MTU=1\u0085PostUp=x", false},
      {"after VT", base + "MTU=1\vPostUp=x", false},
      {"after FF", base + "MTU=1\fPostUp=x", false},
      {"after CR", base + "MTU=1\rPostUp=x", false},
      {"after CR LF", base + "MTU=1\r\nPostUp=x", false},
      {"U+2028 inside key is a break", "Post\u2028Up=x", true},
      {"invalid UTF-8", base + "DNS = \xff\xfe\n", false},
      {"truncated UTF-8", base + "DNS = \xe2\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(c.text), c.passes) << c.name;
}

TEST(MacPolicyTest, EnvelopeCountsBytesNotCharacters) {
  const std::string head = "[Interface]\n# ";
  // Builds text of exactly the given byte count: whole fillers while they fit, then ASCII a bytes
  // for the rest, all inside a comment line so only the size matters.
  auto padded = [&](std::size_t bytes, const std::string& filler) {
    std::string text = head;
    while (text.size() + filler.size() <= bytes) text += filler;
    while (text.size() < bytes) text += 'a';
    return text;
  };
  EXPECT_TRUE(passes(padded(65536, "a")));
  EXPECT_FALSE(passes(padded(65537, "a")));
  // 65,537 bytes but far fewer characters: still too long.
  const std::string wide = padded(65537, "\u00e9");
  ASSERT_EQ(wide.size(), 65537u);
  EXPECT_FALSE(passes(wide));
  // € is three bytes, and 65536 bytes of them passes, so a multibyte text exactly at the limit is
  // accepted.
  EXPECT_TRUE(passes(padded(65536, "\u20ac")));
  // A forbidden key as the very last line of a full-size text is still found.
  std::string last = padded(65536 - 7, "a") + "\nTable=";
  ASSERT_EQ(last.size(), 65536u);
  EXPECT_FALSE(passes(last));
}

TEST(MacPolicyTest, OwnedProfileIndex) {
  const std::string provider(MacPolicy::providerID);
  using List = std::vector<std::optional<std::string>>;
  EXPECT_EQ(MacPolicy::ownedProfileIndex({}), std::nullopt);
  // Matching is exact and case-sensitive on the whole string, so a trailing space or capitals
  // miss; absent entries are skipped, and the index counts them.
  EXPECT_EQ(MacPolicy::ownedProfileIndex(List{std::nullopt, "other", provider + " "}),
            std::nullopt);
  EXPECT_EQ(MacPolicy::ownedProfileIndex(List{"US.ZEMLO.HARBRIX.MACOS.TUNNEL"}), std::nullopt);
  EXPECT_EQ(MacPolicy::ownedProfileIndex(List{"other", provider}), 1u);
  EXPECT_EQ(MacPolicy::ownedProfileIndex(List{provider, std::nullopt}), 0u);
  // Two exact matches, even with an absent entry between them, throw ambiguousProfile instead of
  // picking one.
  try {
    MacPolicy::ownedProfileIndex(List{provider, std::nullopt, provider});
    FAIL() << "expected ambiguousProfile";
  } catch (const MacPolicy::Failure& failure) {
    EXPECT_EQ(failure, MacPolicy::Failure::ambiguousProfile());
    EXPECT_EQ(failure.kind(), MacPolicy::Failure::Case::ambiguousProfile);
  }
}

TEST(MacPolicyTest, FailureIsEquatableAndHashable) {
  const auto a = MacPolicy::Failure::invalidConfiguration();
  const auto b = MacPolicy::Failure::ambiguousProfile();
  // A Failure built from its Case equals the factory result, and the set holds two entries after
  // three inserts, so equality and the hash both follow the case.
  EXPECT_EQ(a, MacPolicy::Failure(MacPolicy::Failure::Case::invalidConfiguration));
  EXPECT_NE(a, b);
  const std::unordered_set<MacPolicy::Failure> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace harbrix
