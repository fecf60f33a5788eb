/*
 * Checks Secret, a move-only byte container. Copies are made only through clone, moves leave the
 * source empty, and adopt takes over a std::string and zeroes what it held. wipe zeroes a string's
 * whole capacity in place. Appending, resize and equals must keep the contents and compare both
 * size and every byte.
 */
#include "shared/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace harbrix {
namespace {

// Copying is ruled out at compile time, so every duplicate must go through clone(); the move
// constructor must also be noexcept.
static_assert(!std::is_copy_constructible_v<Secret>);
static_assert(!std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret>);

// Whatever a moved-from secret or a wiped string still holds must be zeros:
// the bytes a later allocation or a core dump could show.
bool allZero(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

TEST(SecretTest, MovesLeaveNothingBehindAndCopiesAreExplicit) {
  // Two sizes, so both a short and a long content go through each move.
  for (const std::string& text : {std::string("short"), std::string(300, 'k')}) {
    SCOPED_TRACE(text.size());
    Secret original(text);
    Secret copy = original.clone();
    EXPECT_TRUE(copy.equals(original));

    Secret moved(std::move(original));
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(original.empty());

    Secret assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), text);
    EXPECT_TRUE(moved.empty());

    std::string source = text;
    Secret adopted = Secret::adopt(std::move(source));
    EXPECT_EQ(adopted.view(), text);
    EXPECT_TRUE(source.empty());
    // The whole capacity of the moved-from source, not just its size, must be zero after adopt.
    EXPECT_TRUE(allZero(source.data(), source.capacity()));
  }
}

TEST(SecretTest, GrowingAndResizingKeepTheContents) {
  Secret secret;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    secret.append(static_cast<char>('a' + i % 26));
    expected += static_cast<char>('a' + i % 26);
  }
  secret.append(std::string_view("tail"));
  expected += "tail";
  EXPECT_EQ(secret.view(), expected);

  // Shrinking keeps the first bytes, and growing again pads with NUL, not with the bytes that were
  // cut off.
  secret.resize(4);
  EXPECT_EQ(secret.view(), "abcd");
  secret.resize(6);
  EXPECT_EQ(secret.view(), std::string_view("abcd\0\0", 6));
  secret.clear();
  EXPECT_TRUE(secret.empty());
}

TEST(SecretTest, WipeZeroesTheWholeBuffer) {
  std::string text(100, 'x');
  text.resize(10);  // capacity keeps the other 90 bytes of the key
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  Secret::wipe(text);
  EXPECT_TRUE(text.empty());
  // wipe keeps the same buffer, so the zeros checked are in the memory that held the key.
  EXPECT_EQ(text.data(), buffer);
  EXPECT_TRUE(allZero(buffer, capacity));
}

TEST(SecretTest, EqualsComparesSizeAndEveryByte) {
  const Secret secret(std::string_view("abc"));
  EXPECT_TRUE(secret.equals("abc"));
  EXPECT_FALSE(secret.equals("abd"));
  EXPECT_FALSE(secret.equals("ab"));
  EXPECT_FALSE(secret.equals("abcd"));
  EXPECT_TRUE(Secret().equals(""));
}

}  // namespace
}  // namespace harbrix
