#include "portal_test_service.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "portal_test_state.h"
#include "test_certificates.h"

namespace harbrix {
namespace {

// Every state endpoint lives under this prefix, and it is stripped before PortalTestState sees the
// path, so "/client-portal/servers" reaches it as "/servers".
constexpr std::string_view apiPrefix = "/client-portal";

// Compares ASCII letters without regard to case, as HTTP header names need; unequal lengths fail
// before any character is compared.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The opening is 11 bytes and the closing 2, so 20 bytes gives {"status":"…"} with 7 x's. Below 13
// bytes the JSON shell cannot fit, so plain x's are returned.
std::string bodyOfBytes(std::size_t bytes) {
  constexpr std::string_view open = R"({"status":")";
  constexpr std::string_view close = R"("})";
  if (bytes < open.size() + close.size()) return std::string(bytes, 'x');
  std::string body(open);
  body.append(bytes - open.size() - close.size(), 'x');
  body.append(close);
  return body;
}

}  // namespace

// Scans in arrival order and returns the first match, so when a header is repeated the earliest
// value wins.
std::optional<std::string> PortalTestService::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

// The handler lambdas hold a reference to this object, so it must outlive the server thread; the
// destructor joins that thread before the object goes.
struct PortalTestService::Impl {
  TestCertificates certificates;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  // Stays -1 until the constructor binds.
  int port = -1;

  mutable std::mutex mutex;          // guards everything below
  std::condition_variable stopping;  // also told of every release()
  bool stopped = false;
  // Counts release() calls not yet used up by a held reply; a release that comes before any held
  // request is kept for the next one.
  std::size_t releases = 0;
  std::deque<Script> scripts;
  std::vector<Request> requests;
  PortalTestState state;

  // Waits up to `duration`, less when the service stops; returns whether it stopped.
  bool waitFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return stopping.wait_for(lock, duration, [this] { return stopped; });
  }

  // Copies the request, then under one lock records it and takes the first script whose path is
  // empty or a suffix of the request path. A script that does not match stays queued, so a later
  // one can be taken before it.
  void handle(const httplib::Request& request, httplib::Response& response) {
    Request seen{request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) seen.headers.emplace_back(name, value);
    std::optional<Script> scripted;
    {
      std::lock_guard lock(mutex);
      requests.push_back(seen);
      const auto next = std::find_if(scripts.begin(), scripts.end(), [&](const Script& s) {
        return s.path.empty() || seen.path.ends_with(s.path);
      });
      if (next != scripts.end()) {
        scripted = std::move(*next);
        scripts.erase(next);
      }
    }
    // The script plays outside the lock, so a silent or held reply does not stall other requests
    // or test calls.
    if (scripted) {
      play(*scripted, response);
      return;
    }
    PortalTestState::Reply reply;
    if (!seen.path.starts_with(apiPrefix)) {
      reply = {404, R"({"detail":"not found"})"};
    } else {
      // The state has no lock of its own, so every call into it holds the mutex.
      std::lock_guard lock(mutex);
      reply = state.handle(seen.method, seen.path.substr(apiPrefix.size()), seen);
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
  }

  // Applies the script's modes in order: silence ends everything; held waits for a release; then
  // the delay; then headers; then a redirect or a plain, chunked or trickled body.
  void play(const Script& script, httplib::Response& response) {
    if (script.silence) {
      // Long enough for any client limit; the destructor ends it early.
      waitFor(std::chrono::minutes(10));
      response.status = 503;
      return;
    }
    if (script.held) {
      std::unique_lock lock(mutex);
      // All waiters wake on each notify_all and recheck the predicate, so releases are shared by
      // count rather than aimed at one reply.
      stopping.wait(lock, [this] { return stopped || releases > 0; });
      if (stopped) return;
      // Uses up one release, so each release() frees exactly one held reply.
      --releases;
    }
    // A delay cut short by the stop returns without filling in the reply.
    if (script.delay.count() > 0 && waitFor(script.delay)) return;
    for (const auto& [name, value] : script.headers) response.set_header(name, value);
    std::string body = script.bodyBytes ? bodyOfBytes(*script.bodyBytes) : script.body;
    if (script.redirectTo) {
      // A status of 200 is read as unset and becomes 302; any other status, such as 307, is kept.
      response.set_redirect(*script.redirectTo, script.status == 200 ? 302 : script.status);
      if (!body.empty()) response.set_content(body, script.contentType);
      return;
    }
    response.status = script.status;
    if (script.chunked) {
      // Sends 64 KiB chunks with no Content-Length; once the offset reaches the size, done() ends
      // the stream, so an empty body sends only the closing chunk.
      response.set_chunked_content_provider(
          script.contentType,
          [body = std::move(body)](std::size_t offset, httplib::DataSink& sink) {
            constexpr std::size_t chunk = 64 * 1024;
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            return sink.write(body.data() + offset, std::min(chunk, body.size() - offset));
          });
      return;
    }
    if (script.tricklePieces <= 0) {
      response.set_content(body, script.contentType);
      return;
    }
    const std::size_t total = body.size();
    // Uses ceiling division so the pieces cover the whole body: 10 bytes in 3 pieces gives pieces
    // of 4, 4 and 2. The floor of 1 keeps an empty body from giving a size of zero.
    const std::size_t piece =
        std::max<std::size_t>(1, (total + static_cast<std::size_t>(script.tricklePieces) - 1) /
                                     static_cast<std::size_t>(script.tricklePieces));
    const auto interval = script.trickleInterval;
    response.set_content_provider(total, script.contentType,
                                  [this, body = std::move(body), piece, interval](
                                      std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // There is no wait before the first piece. A stop during a
                                    // later wait returns false, which aborts the reply.
                                    if (offset > 0 && waitFor(interval)) return false;
                                    if (!sink.is_writable()) return false;
                                    const std::size_t size = std::min(piece, body.size() - offset);
                                    return sink.write(body.data() + offset, size);
                                  });
  }
};

// Once TLS is set up from the generated files and a catch-all handler is registered for each
// method, it binds and listens on a new thread. It then polls until the server runs, so
// connections are accepted as soon as construction returns.
PortalTestService::PortalTestService(int port) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.server = std::make_unique<httplib::SSLServer>(impl.certificates.certificatePath().c_str(),
                                                     impl.certificates.keyPath().c_str());
  if (!impl.server->is_valid()) throw std::runtime_error("test service: TLS set-up failed");
  // Silent and trickling requests hold a thread each.
  impl.server->new_task_queue = [] { return new httplib::ThreadPool(48); };
  impl.server->set_payload_max_length(16 * 1024 * 1024);
  const auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
    impl.handle(request, response);
  };
  impl.server->Get(".*", handler);
  impl.server->Post(".*", handler);
  impl.server->Put(".*", handler);
  impl.server->Patch(".*", handler);
  impl.server->Delete(".*", handler);
  if (port != 0) {
    // The library's default shares the port with any other listener
    // (SO_REUSEPORT); a fixed port must fail while another service holds it.
    impl.server->set_socket_options([](int sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Ports above 65535 are refused before the library sees them.
    if (port > 65535 || !impl.server->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("test service: cannot bind 127.0.0.1:" + std::to_string(port));
    }
    impl.port = port;
  } else {
    // Returns the chosen port, or a value of zero or below on failure.
    impl.port = impl.server->bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) throw std::runtime_error("test service: cannot bind 127.0.0.1");
  }
  impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
  while (!impl.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sets the flag under the lock and wakes every waiting reply before stopping the server, so no
// handler thread is left waiting when the listening thread is joined.
PortalTestService::~PortalTestService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->stopping.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// If no held reply is waiting, the count lets the next one to arrive pass straight through.
void PortalTestService::release() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
  }
  impl_->stopping.notify_all();
}

std::string PortalTestService::origin() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

int PortalTestService::port() const {
  return impl_->port;
}

const std::string& PortalTestService::caPem() const {
  return impl_->certificates.caPem();
}

std::string PortalTestService::caPath() const {
  return impl_->certificates.caPath();
}

// Requests that are already past script selection are not affected.
void PortalTestService::script(Script reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(reply));
}

std::size_t PortalTestService::pendingScripts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scripts.size();
}

std::vector<PortalTestService::Request> PortalTestService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so callers can inspect it while the server keeps recording.
  return impl_->requests;
}

void PortalTestService::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// Each state call holds the same mutex as the handler, so tests read or change state between
// requests, never in the middle of one.
std::vector<PortalTestService::Account> PortalTestService::accounts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.accounts();
}

std::vector<PortalTestService::Device> PortalTestService::devices() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.devices();
}

PortalTestService::Account PortalTestService::createAccount(const std::string& deviceID) {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.createAccount(deviceID);
}

void PortalTestService::setServers(nlohmann::json servers) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.setServers(std::move(servers));
}

nlohmann::json PortalTestService::servers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.servers();
}

void PortalTestService::setConfiguration(std::int64_t serverID, std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.setConfiguration(serverID, std::move(text));
}

void PortalTestService::setCapabilities(nlohmann::json capabilities) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.setCapabilities(std::move(capabilities));
}

void PortalTestService::addSupportReply(std::int64_t accountID, std::int64_t ticketID,
                                        const std::string& message,
                                        std::optional<std::string> jpeg) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.addSupportReply(accountID, ticketID, message, std::move(jpeg));
}

nlohmann::json PortalTestService::tickets(std::int64_t accountID) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.tickets(accountID);
}

}  // namespace harbrix
