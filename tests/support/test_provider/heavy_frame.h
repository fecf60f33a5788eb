#pragma once
// Frames of the largest messages a peer of netextd may send it: what the
// clients of the flood send, and the test provider when told to.

#include <cstddef>
#include <string>
#include <string_view>

namespace harbrix::testing {

// The frame (header included) of a message of `bytes` (its body) that holds
// `members` (JSON members, without braces), as many JSON values as `values`
// allows (numbers) and a text that fills the rest: of all the messages of
// that size and count, about the costliest to read.
std::string heavyFrame(std::size_t bytes, std::size_t values, std::string_view members);

// A request netextd answers ("loadAll"), so made.
inline std::string heavyRequestFrame(std::size_t bytes, std::size_t values) {
  return heavyFrame(bytes, values, R"("type":"loadAll","id":1)");
}

}  // namespace harbrix::testing
