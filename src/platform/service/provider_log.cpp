#include "platform/service/provider_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace harbrix::platform {

namespace {

// One pipe's worth at the most: what close() relays of a provider that has
// ended, and what one wake-up reads.
constexpr std::size_t kPipeCapacity = 65536;
constexpr std::size_t kReadSize = 4096;

}  // namespace

ProviderLogLines::ProviderLogLines(pid_t pid)
    : prefix_("harbrix-provider[" + std::to_string(pid) + "]: ") {}

std::string ProviderLogLines::line(std::string_view bytes) const {
  std::string out = prefix_;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

std::vector<std::string> ProviderLogLines::add(std::string_view bytes) {
  std::vector<std::string> out;
  for (const char c : bytes) {
    if (c == '\n') {
      out.push_back(line(pending_));
      pending_.clear();
      continue;
    }
    // A full line goes on in the next, unless its own break comes now.
    if (pending_.size() == kMaxLine) {
      out.push_back(line(pending_));
      pending_.clear();
    }
    pending_ += c;
  }
  return out;
}

std::optional<std::string> ProviderLogLines::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string out = line(pending_);
  pending_.clear();
  return out;
}

std::shared_ptr<ProviderLogRelay> ProviderLogRelay::start(asio::io_context& loop, UniqueFd readEnd,
                                                          pid_t pid) {
  auto relay = std::make_shared<ProviderLogRelay>(loop, std::move(readEnd), pid);
  relay->wait();
  return relay;
}

ProviderLogRelay::ProviderLogRelay(asio::io_context& loop, UniqueFd readEnd, pid_t pid)
    : pipe_(loop), lines_(pid) {
  // Its own reads never wait: the loop only reads what is there.
  const int fd = readEnd.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pipe_.assign(fd);
}

void ProviderLogRelay::wait() {
  pipe_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [self = shared_from_this()](const asio::error_code& ec) {
                     if (ec || !self->pipe_.is_open()) return;
                     if (self->relay() == Read::closed) {
                       self->close();
                     } else {
                       self->wait();
                     }
                   });
}

ProviderLogRelay::Read ProviderLogRelay::relay() {
  char buffer[kReadSize];
  const ssize_t n = ::read(pipe_.native_handle(), buffer, sizeof buffer);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Read::none : Read::closed;
  if (n == 0) return Read::closed;
  write(lines_.add(std::string_view(buffer, static_cast<std::size_t>(n))));
  return Read::data;
}

void ProviderLogRelay::write(const std::vector<std::string>& lines) {
  // One write a line (standard error is unbuffered), so that a line of
  // netextd's own cannot land inside one.
  for (const std::string& line : lines) std::fwrite(line.data(), 1, line.size(), stderr);
}

void ProviderLogRelay::close() {
  if (!pipe_.is_open()) return;
  // Whatever else the provider does, this ends.
  for (std::size_t drained = 0; drained < kPipeCapacity; drained += kReadSize) {
    if (relay() != Read::data) break;
  }
  if (auto last = lines_.finish()) write({*last});
  asio::error_code ignored;
  pipe_.close(ignored);
}

}  // namespace harbrix::platform
