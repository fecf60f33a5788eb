/*
 * Implements the provider base class. Work that touches the host is posted onto the main loop
 * first, and the host's completions update an atomic TUN descriptor that any thread may read.
 * udpSocket goes the other way: it blocks a foreign thread on a condition variable until the loop
 * has asked the host for a socket. The base owns the TUN descriptor, closing each one it replaces
 * and the last one when destroyed.
 */
#include "platform/netext/ne_packet_tunnel_provider.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>

namespace harbrix::platform {

// The default for hosts with no sockets to give fails at once, inside the call, with an empty
// descriptor.
void ProviderHost::makeUdpSocket(
    bool, std::function<void(std::optional<PlatformError>, UniqueFd)> completion) {
  completion(makeError(NetextProtocolError::unknownRequest, "no sockets from this host"),
             UniqueFd());
}

NEPacketTunnelProvider::NEPacketTunnelProvider(asio::io_context& mainLoop) : loop_(mainLoop) {}

NEPacketTunnelProvider::~NEPacketTunnelProvider() {
  // Closes whatever TUN descriptor is still held; -1 means none, and it is never closed.
  replaceTunFd(-1);
}

void NEPacketTunnelProvider::handleAppMessage(Bytes, MessageCompletion completion) {
  // Replies nothing; an empty completion, meaning the app wanted no reply, is skipped.
  if (completion) completion(std::nullopt);
}

void NEPacketTunnelProvider::replaceTunFd(int fd) {
  // The exchange swaps the value in one step, so a concurrent tunnelFileDescriptor() sees either
  // the old or the new value. Passing the descriptor already held leaves it open.
  const int old = tunFd_.exchange(fd);
  if (old >= 0 && old != fd) ::close(old);
}

void NEPacketTunnelProvider::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                                      SettingsCompletion completion) {
  // Moving to the loop keeps every use of host_ on the main loop, as ProviderHost requires, even
  // when an engine thread calls this.
  dispatchMain([this, settings = std::move(settings),
                completion = std::move(completion)]() mutable {
    if (!host_) {
      if (completion) {
        completion(makeError(NEVPNError::configurationInvalid, "no service to apply the settings"));
      }
      return;
    }
    // Taken before settings is moved into the host.
    const bool clearing = !settings.has_value();
    host_->applyNetworkSettings(std::move(settings),
                                [this, clearing, completion = std::move(completion)](
                                    std::optional<PlatformError> error, UniqueFd fd) {
                                  // A new descriptor replaces and closes the previous one, and a
                                  // successful clear (nullopt) closes it with nothing in its
                                  // place. On error the current descriptor stays.
                                  if (!error && fd) replaceTunFd(fd.release());
                                  if (!error && clearing) replaceTunFd(-1);
                                  if (completion) completion(std::move(error));
                                });
  });
}

UniqueFd NEPacketTunnelProvider::udpSocket(bool ipv6, std::chrono::milliseconds bound) {
  // The request below can only run on this loop, so waiting here would always time out; fail at
  // once instead.
  if (loop_.get_executor().running_in_this_thread()) return {};
  // Shared with the completion, which may come after the wait gave up: the
  // socket then closes with the last reference.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    UniqueFd socket;
  };
  auto answer = std::make_shared<Answer>();
  dispatchMain([this, ipv6, answer] {
    auto deliver = [answer](std::optional<PlatformError>, UniqueFd socket) {
      const std::lock_guard lock(answer->mutex);
      answer->answered = true;
      answer->socket = std::move(socket);
      answer->done.notify_all();
    };
    if (host_)
      host_->makeUdpSocket(ipv6, deliver);
    else
      deliver(std::nullopt, UniqueFd());
  });
  std::unique_lock lock(answer->mutex);
  // A host error also counts as answered, with an empty socket, so the caller gets an invalid
  // descriptor either way. With the default 2 s bound and no answer, this returns an empty one
  // after 2 s.
  if (!answer->done.wait_for(lock, bound, [&] { return answer->answered; })) return {};
  return std::move(answer->socket);
}

void NEPacketTunnelProvider::dispatchMain(std::function<void()> work) {
  asio::post(loop_, std::move(work));
}

void NEPacketTunnelProvider::dispatchMainAfter(std::chrono::steady_clock::duration delay,
                                               std::function<void()> work) {
  // Timers must be created and armed on the loop's thread.
  asio::post(loop_, [this, delay, work = std::move(work)]() mutable {
    // The timer's handler captures the shared_ptr that holds it, which keeps the timer alive until
    // it fires. A nonzero ec, as on cancellation, skips work.
    auto timer = std::make_shared<asio::steady_timer>(loop_, delay);
    timer->async_wait([timer, work = std::move(work)](const asio::error_code& ec) {
      if (!ec) work();
    });
  });
}

}  // namespace harbrix::platform
