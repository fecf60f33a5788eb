/*
 * The app-side client of netextd. It connects to a Unix socket on first use, greets the service
 * with a hello naming the app, then exchanges length-prefixed JSON frames through Qt socket
 * notifiers on the owner's thread. Each request gets an id and waits in a map until a frame with a
 * matching reply field arrives; events go to every registered handler. Outgoing frames queue as
 * Secrets and are written as far as the socket allows, and the write notifier resumes the rest. A
 * read, write or framing failure drops the connection and fails pending requests, and the next
 * send reconnects.
 */
#include "platform/netext/ne_service_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "platform/bundle/bundle.h"
#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

struct NEServiceConnection::Impl {
  // The Qt context for the notifiers and deferred callbacks; the constructor sets it right after
  // creating this object.
  NEServiceConnection* owner;
  QString socketPath;
  UniqueFd fd;
  std::unique_ptr<QSocketNotifier> readNotifier;
  std::unique_ptr<QSocketNotifier> writeNotifier;
  std::unique_ptr<FrameDecoder> decoder;
  // Frames not yet written, each kept in its own buffer (a growing one would
  // leave freed copies of secrets behind) and wiped once sent.
  std::deque<Secret> outgoing;
  std::size_t outgoingOffset = 0;  // bytes of outgoing.front() already sent
  // Callbacks waiting for replies, by request id. Each is removed before it is called, so it runs
  // at most once, from dispatch or drop.
  std::map<std::uint64_t, Reply> pending;
  std::map<std::uint64_t, EventHandler> eventHandlers;
  std::uint64_t nextId = 0;
  std::uint64_t nextToken = 0;

  // By the time this runs, the owner's destructor has emptied pending and eventHandlers, so drop
  // queues nothing onto the dying owner.
  ~Impl() { drop(); }

  static PlatformError unavailable() {
    return makeError(NEVPNError::configurationReadWriteFailed, "the VPN service is not available");
  }

  bool ensureConnected() {
    if (fd) return true;
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    // An empty path fails, and so does one with no room left for the terminating zero that the
    // zero-filled address supplies.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
      return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // SOCK_CLOEXEC keeps the socket out of child processes.
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    // A local connect completes at once; only afterwards go non-blocking.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return false;
    ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
    fd = std::move(s);
    // Each connection gets a fresh decoder, so a previous stream's partial frame or sticky error
    // does not carry over.
    decoder = std::make_unique<FrameDecoder>();
    readNotifier = std::make_unique<QSocketNotifier>(fd.get(), QSocketNotifier::Read);
    QObject::connect(readNotifier.get(), &QSocketNotifier::activated, owner,
                     [this] { readAvailable(); });
    writeNotifier = std::make_unique<QSocketNotifier>(fd.get(), QSocketNotifier::Write);
    // Write readiness is watched only while a frame waits on EAGAIN; enabled all the time, the
    // notifier would fire constantly.
    writeNotifier->setEnabled(false);
    QObject::connect(writeNotifier.get(), &QSocketNotifier::activated, owner,
                     [this] { writeQueued(); });
    auto hello = encodeFrame(wire::notification(
        wire::kHello, wire::HelloRequest{owner->appIdentifier_.toStdString()}.encode()));
    // The hello is queued before any frame the caller adds, so it goes out first. If it cannot be
    // encoded, the connection goes on without it.
    if (hello) outgoing.push_back(std::move(*hello));
    return true;
  }

  // Closes the socket and fails every outstanding request, later, on the loop.
  // Handlers then hear that the service is gone: whatever it ran ended with it.
  void drop() {
    // Read before fd.reset, so a service-lost event is sent only when a connection was actually
    // open.
    const bool wasOpen = static_cast<bool>(fd);
    readNotifier.reset();
    writeNotifier.reset();
    fd.reset();
    decoder.reset();
    outgoing.clear();
    outgoingOffset = 0;
    // Moved out and cleared so later requests start from an empty map; the failed replies run on a
    // later loop turn, never inside drop.
    auto failed = std::move(pending);
    pending.clear();
    for (auto& [id, reply] : failed) {
      QTimer::singleShot(
          0, owner, [reply = std::move(reply)] { reply(unavailable(), nlohmann::json::object()); });
    }
    if (wasOpen && !eventHandlers.empty()) {
      // The service-lost event goes through dispatch like any event from the service.
      QTimer::singleShot(0, owner, [this] { dispatch({{"event", wire::kServiceLostEvent}}); });
    }
  }

  void writeQueued() {
    while (fd && !outgoing.empty()) {
      Secret& frame = outgoing.front();
      // MSG_NOSIGNAL makes a closed peer an EPIPE error, which leads to drop, rather than a
      // SIGPIPE.
      const ssize_t n = ::send(fd.get(), frame.data() + outgoingOffset,
                               frame.size() - outgoingOffset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The socket is full: the offset is kept, and sending resumes when the write notifier
        // fires.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          writeNotifier->setEnabled(true);
          return;
        }
        drop();
        return;
      }
      outgoingOffset += static_cast<std::size_t>(n);
      // A partial send only advances the offset. For example, a 100-byte frame sent as 60 then 40
      // bytes is popped after the second send.
      if (outgoingOffset == frame.size()) {
        outgoing.pop_front();
        outgoingOffset = 0;
      }
    }
    // writeNotifier is null when a failed send above has dropped the connection.
    if (writeNotifier) writeNotifier->setEnabled(false);
  }

  void readAvailable() {
    char buffer[16384];
    for (;;) {
      if (!fd) return;
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Zero bytes means the peer closed the connection; any other error also drops it.
      if (n <= 0) {
        drop();
        return;
      }
      decoder->feed(buffer, static_cast<std::size_t>(n));
      // The stack copy is wiped as soon as the decoder holds it, since frames may carry secrets.
      Secret::wipe(buffer, static_cast<std::size_t>(n));
      for (;;) {
        // dispatch runs callers' handlers, after which the decoder may be gone, so it is checked
        // before each frame.
        if (!decoder) return;
        auto result = decoder->next();
        if (result.status == FrameDecoder::Status::needMore) break;
        if (result.status == FrameDecoder::Status::error) {
          drop();
          return;
        }
        dispatch(result.message);
        // The message is wiped once the handlers return, so a handler must copy anything it keeps.
        wipeJson(result.message);
      }
    }
  }

  void dispatch(const nlohmann::json& message) {
    auto envelope = wire::Envelope::decode(message);
    if (envelope.reply) {
      auto it = pending.find(*envelope.reply);
      // A reply with an unknown id, such as one already failed by drop, is ignored.
      if (it == pending.end()) return;
      auto reply = std::move(it->second);
      pending.erase(it);
      // The whole message is passed so the caller can read the reply's own fields.
      reply(std::move(envelope.error), message);
      return;
    }
    if (envelope.event) {
      // Handlers may remove themselves; iterate over a copy of the tokens.
      std::vector<std::uint64_t> tokens;
      for (const auto& [token, handler] : eventHandlers) tokens.push_back(token);
      for (auto token : tokens) {
        auto it = eventHandlers.find(token);
        if (it != eventHandlers.end()) {
          // The handler is copied so it survives removing itself during the call.
          auto handler = it->second;
          handler(message);
        }
      }
    }
  }
};

NEServiceConnection::NEServiceConnection(QString socketPath, QString appIdentifier, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()), appIdentifier_(std::move(appIdentifier)) {
  impl_->owner = this;
  impl_->socketPath = std::move(socketPath);
}

NEServiceConnection::~NEServiceConnection() {
  // Outstanding replies and events would be posted to a dying object; drop them quietly.
  impl_->pending.clear();
  impl_->eventHandlers.clear();
}

std::shared_ptr<NEServiceConnection> NEServiceConnection::shared() {
  // Created on first use with the default socket path and the bundle identifier, or an empty one
  // when the bundle has none; every caller then shares it.
  static std::shared_ptr<NEServiceConnection> connection = [] {
    QString path(kDefaultNetextdSocket);
    QString app = QString::fromStdString(Bundle::main().bundleIdentifier().value_or(""));
    return std::make_shared<NEServiceConnection>(path, app);
  }();
  return connection;
}

std::uint64_t NEServiceConnection::send(nlohmann::json request, Reply reply, RawMember raw) {
  // Ids start at 1, so the 0 returned on failure never names a request.
  const std::uint64_t id = ++impl_->nextId;
  request["id"] = id;
  auto frame = encodeFrame(request, raw);
  // The tree is wiped once encoded, leaving its texts only in the frame.
  wipeJson(request);
  // An oversized request fails without trying to connect. Either failure reaches reply on a later
  // loop turn, never inside send.
  if (!frame || !impl_->ensureConnected()) {
    PlatformError error =
        frame ? Impl::unavailable()
              : makeError(NetextProtocolError::malformedMessage, "request too large");
    QTimer::singleShot(
        0, this, [reply = std::move(reply), error] { reply(error, nlohmann::json::object()); });
    return 0;
  }
  impl_->pending.emplace(id, std::move(reply));
  impl_->outgoing.push_back(std::move(*frame));
  // Writes at once as far as the socket allows; any rest follows through the write notifier.
  impl_->writeQueued();
  return id;
}

void NEServiceConnection::notify(nlohmann::json message) {
  auto frame = encodeFrame(message);
  wipeJson(message);
  // A notification that cannot be encoded or sent is dropped silently.
  if (!frame || !impl_->ensureConnected()) return;
  impl_->outgoing.push_back(std::move(*frame));
  impl_->writeQueued();
}

std::uint64_t NEServiceConnection::addEventHandler(EventHandler handler) {
  const std::uint64_t token = ++impl_->nextToken;
  impl_->eventHandlers.emplace(token, std::move(handler));
  // Events only arrive on an open connection.
  impl_->ensureConnected();
  return token;
}

void NEServiceConnection::removeEventHandler(std::uint64_t token) {
  // Removing an unknown token does nothing.
  impl_->eventHandlers.erase(token);
}

}  // namespace harbrix::platform
