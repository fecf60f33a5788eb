#pragma once

// The standard userspace control socket of a WireGuard interface:
// /var/run/wireguard/IFNAME.sock, a Unix stream socket that `wg` and any
// other controller speak to with
//
//     set=1\n key=value\n ... \n        ->  errno=N\n \n
//     get=1\n \n                        ->  key=value\n ... errno=N\n \n
//
// where N is 0 or a negative errno, as in the engine's own results.
//
// Several clients are served at once, each on its own thread (up to
// kMaxClients; more wait in the listen backlog); each may send several
// requests on one connection. A request that is malformed (unknown
// operation, a line without '=', a line or request too long, a NUL byte, a
// stray line after get=1) is answered with a negative errno and the
// connection is closed. Every client has a deadline: a request must arrive
// whole, and a reply be read, within it (counted from the connection or
// the previous reply, however the bytes trickle in), or the client is
// dropped, so that a slow client never holds `wg show` back.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shared/secret.h"
#include "shared/unique_fd.h"

namespace harbrix::engine {

class UapiSocket {
 public:
  struct Handlers {
    // Applies the key=value lines of a set request (without the "set=1"
    // line and the final empty line, each line ending in '\n').
    // Returns 0 or a negative errno.
    std::function<int(std::string_view)> set;
    // The runtime text, key=value lines ending with an "errno=N" line. It
    // holds the private and preshared keys.
    std::function<Secret()> get;
  };

  enum class Error {
    none = 0,
    invalidName,  // empty, longer than 15 bytes, or holding '/'
    directory,    // /var/run/wireguard cannot be created
    inUse,        // another process serves this interface
    socket,       // socket(), bind() or listen() failed, or the path holds
                  // something other than a socket (EEXIST)
  };

  // The folder of the sockets; `socketDirectory()` + "/" + name + ".sock".
  static std::string socketDirectory();
  static std::string socketPath(const std::string& interfaceName);

  // Creates the socket file (mode 0700 by umask 077; the folder, when
  // missing, 0755 less the process umask).
  // A stale socket file with no listener is replaced; anything else at the
  // path is left alone. `sysErrno` receives
  // the negative errno of a failed system call.
  static std::unique_ptr<UapiSocket> open(const std::string& interfaceName, Handlers handlers,
                                          Error& error, int& sysErrno);

  static constexpr std::chrono::milliseconds kDefaultDeadline{5000};
  static constexpr int kMaxClients = 16;

  // Same, on an already listening socket `fd` (owned from now on) whose
  // file is `path` (removed by close(); may be empty). `deadline` is each
  // client's time for one request and for reading its reply.
  UapiSocket(UniqueFd fd, std::string path, Handlers handlers,
             std::chrono::milliseconds deadline = kDefaultDeadline);
  ~UapiSocket();
  UapiSocket(const UapiSocket&) = delete;
  UapiSocket& operator=(const UapiSocket&) = delete;

  // Accepts and serves clients until close() is called; returns once every
  // client's thread has ended. Call from one thread only.
  void serve();
  // Stops serve() (from any thread, also from a signal-handling thread),
  // dropping a client in the middle of a request, and removes the socket
  // file. Idempotent.
  void close();

  // Serves one connected client (non-blocking `fd`) until it hangs up,
  // misbehaves, misses its deadline or close() is called. Does not close
  // `fd`.
  void serveConnection(int fd);

 private:
  using Clock = std::chrono::steady_clock;
  // The bytes received and not yet taken as lines: `buffer` from `start`.
  // They hold keys.
  struct Input {
    Secret buffer;
    std::size_t start = 0;
  };
  enum class Read { line, hangUp, malformed };
  // On Read::line, `line` (without its '\n') points into `input` and stays
  // valid until the next readLine().
  Read readLine(int fd, Input& input, std::string_view& line, Clock::time_point deadline);
  bool writeAll(int fd, std::string_view text, Clock::time_point deadline);
  // Waits for `events` on `fd` until the deadline or close(); false then.
  bool waitFor(int fd, short events, Clock::time_point deadline);
  // Joins the threads of clients that have finished (all when `all`).
  void reapClients(bool all);

  UniqueFd listenFd_;
  UniqueFd wakeFd_;
  std::string path_;
  Handlers handlers_;
  const std::chrono::milliseconds deadline_;
  std::atomic<bool> closed_{false};

  // The clients' threads (serve()'s thread only). A thread sets `done` as
  // its last step and then signals doneFd_, so that serve() joins it and,
  // when all places were taken, accepts again.
  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Client> clients_;
  UniqueFd doneFd_;
};

}  // namespace harbrix::engine
