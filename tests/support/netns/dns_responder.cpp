/*
 * Serves DNS on one UDP socket inside a namespace. The constructor creates the socket while
 * EnterNetns holds the thread in the namespace, binds it afterwards, then starts serve() on its
 * own thread. serve() polls the socket together with an eventfd, and the destructor writes to that
 * eventfd to end the loop before closing both descriptors. Each parsed question is appended to
 * queries_ under mutex_ and announced on asked_, which waitForQuery() waits on. records_ is only
 * read after construction.
 */
#include "dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "enter_netns.h"

namespace harbrix::netns {
namespace {

struct Question {
  std::string name;     // lower case, without the final dot
  std::size_t end = 0;  // offset just past QTYPE and QCLASS
  std::uint16_t type = 0;
};

std::optional<Question> parseQuestion(const std::uint8_t* data, std::size_t size) {
  // Rejects packets shorter than the 12-byte header, packets with the response bit set in byte 2,
  // and any query whose question count is not exactly one.
  if (size < 12 || (data[2] & 0x80) != 0 || (data[4] << 8 | data[5]) != 1) return std::nullopt;
  Question q;
  std::size_t at = 12;
  for (;;) {
    if (at >= size) return std::nullopt;
    const std::size_t length = data[at++];
    if (length == 0) break;
    if (length > 63 || at + length > size) return std::nullopt;  // no compression in a question
    if (!q.name.empty()) q.name += '.';
    for (std::size_t i = 0; i < length; ++i)
      q.name += static_cast<char>(std::tolower(static_cast<unsigned char>(data[at + i])));
    at += length;
  }
  // QTYPE and QCLASS take four bytes after the name; only QTYPE is kept, and end marks where the
  // reply's copy of the query stops.
  if (at + 4 > size) return std::nullopt;
  q.type = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
  q.end = at + 4;
  return q;
}

}  // namespace

DnsResponder::DnsResponder(const std::string& netns, const std::string& address,
                           std::map<std::string, std::string> records)
    : records_(std::move(records)) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  {
    EnterNetns inside(netns);
    if (!inside.entered()) throw std::runtime_error("cannot enter namespace " + netns);
    // The socket stays in the namespace it was created in after the scope restores the thread, so
    // the bind() below, outside the scope, still binds inside the namespace.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const std::string error =
        std::string("cannot listen on ") + address + ":53: " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(error);
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, so serve() sees fd_, wakeFd_ and records_ fully set.
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

std::vector<std::string> DnsResponder::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

bool DnsResponder::waitForQuery(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return asked_.wait_for(lock, timeout, [&] {
    return std::find(queries_.begin(), queries_.end(), name) != queries_.end();
  });
}

void DnsResponder::serve() {
  std::uint8_t query[512];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Any readiness on the eventfd ends the loop, even when queries are still waiting on the
    // socket.
    if (fds[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    const auto question = parseQuestion(query, static_cast<std::size_t>(n));
    if (!question) continue;
    {
      std::lock_guard lock(mutex_);
      queries_.push_back(question->name);
    }
    asked_.notify_all();

    const auto record = records_.find(question->name);
    const bool answer = record != records_.end() && question->type == 1;  // A
    // The reply begins as a copy of the query up to the end of its question, which keeps the ID
    // and the question section. Header bytes 2 to 11 are then rewritten.
    std::vector<std::uint8_t> reply(query, query + question->end);
    reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // a response; RD copied
    reply[3] =
        static_cast<std::uint8_t>(0x80 | (record == records_.end() ? 3 : 0));  // RA; NXDOMAIN
    // The answer count is 1 only for an A query of a known name; the authority and additional
    // counts are zeroed.
    reply[6] = 0;
    reply[7] = answer ? 1 : 0;
    std::fill(reply.begin() + 8, reply.begin() + 12, 0);
    if (answer) {
      in_addr address{};
      ::inet_pton(AF_INET, record->second.c_str(), &address);
      const std::uint8_t fixed[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      // The fixed part of the answer record is followed by the four address bytes, already in
      // network order from inet_pton.
      reply.insert(reply.end(), std::begin(fixed), std::end(fixed));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
      reply.insert(reply.end(), bytes, bytes + 4);
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             fromLength);
  }
}

}  // namespace harbrix::netns
