// The provider's standard error as lines of netextd's log: each marked as the
// provider's, none longer than a line, no control character left to end one
// early or to move a terminal's cursor.

#include "platform/service/provider_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbrix::platform {
namespace {

TEST(ProviderLogLines, EveryLineIsMarkedBoundedAndFreeOfControlCharacters) {
  using Lines = std::vector<std::string>;
  const std::string mark = "harbrix-provider[42]: ";
  const std::string full(ProviderLogLines::kMaxLine, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // as the provider's reads come
    Lines lines;                      // what the log gets, the unfinished line last
  };
  const Case cases[] = {
      {"one line", {"netextd: up\n"}, {mark + "netextd: up\n"}},
      {"split across reads",
       {"net", "extd: ", "up\nnext"},
       {mark + "netextd: up\n", mark + "next\n"}},
      {"an empty line", {"\n"}, {mark + "\n"}},
      {"a carriage return", {"a\rnetextd: b\n"}, {mark + "a\\x0dnetextd: b\n"}},
      {"an escape, a tab, a NUL, DEL",
       {std::string("\x1b[2K\t\0\x7f", 7) + "\n"},
       {mark + "\\x1b[2K\\x09\\x00\\x7f\n"}},
      {"bytes above ASCII pass", {"caf\xc3\xa9\n"}, {mark + "caf\xc3\xa9\n"}},
      {"a line of the longest length", {full + "\n"}, {mark + full + "\n"}},
      {"unfinished at the longest length", {full}, {mark + full + "\n"}},
      {"a longer line goes on in the next", {full + "bc\n"}, {mark + full + "\n", mark + "bc\n"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderLogLines log(42);
    Lines got;
    for (const std::string& write : c.writes) {
      for (std::string& line : log.add(write)) got.push_back(std::move(line));
    }
    if (auto last = log.finish()) got.push_back(std::move(*last));
    EXPECT_EQ(got, c.lines);
    EXPECT_FALSE(log.finish()) << "finished once";
  }
}

}  // namespace
}  // namespace harbrix::platform
