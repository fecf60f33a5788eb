#pragma once
// The provider's standard error, relayed into netextd's own. netextd's log
// is where a provider's lines belong, but a provider runs code netextd does
// not trust: none of its lines may read as netextd's, nor end early, nor
// carry a terminal's escapes.

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/unique_fd.h"

namespace harbrix::platform {

// Turns what a provider writes into whole lines of netextd's log, each
// starting with "harbrix-provider[<pid>]: " and ending with a line break. A
// line ends at the provider's line break or after kMaxLine of its bytes;
// control characters (those below 0x20, tab among them, and 0x7f) are
// written as \xNN.
class ProviderLogLines {
 public:
  static constexpr std::size_t kMaxLine = 1024;

  explicit ProviderLogLines(pid_t pid);
  // The lines that `bytes` completes.
  std::vector<std::string> add(std::string_view bytes);
  // The unfinished line, as a line of its own, when there is one.
  std::optional<std::string> finish();

 private:
  std::string line(std::string_view bytes) const;

  std::string prefix_;
  std::string pending_;  // the provider's bytes of the unfinished line
};

// Reads the provider's end of the pipe on the service loop, one read per
// wake-up, and writes each line to netextd's standard error until the
// provider's end closes. Lives on the service loop.
class ProviderLogRelay : public std::enable_shared_from_this<ProviderLogRelay> {
 public:
  static std::shared_ptr<ProviderLogRelay> start(asio::io_context& loop, UniqueFd readEnd,
                                                 pid_t pid);
  ProviderLogRelay(asio::io_context& loop, UniqueFd readEnd, pid_t pid);
  // Relays what the pipe still holds (a provider that has just ended may
  // have written its last lines), then stops. Idempotent.
  void close();

 private:
  enum class Read { data, none, closed };

  void wait();
  // One read, its lines written.
  Read relay();
  void write(const std::vector<std::string>& lines);

  asio::posix::stream_descriptor pipe_;
  ProviderLogLines lines_;
};

}  // namespace harbrix::platform
