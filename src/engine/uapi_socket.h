#pragma once

// The standard userspace control socket of a WireGuard interface:
// /var/run/wireguard/IFNAME.sock, a Unix stream socket that `wg` and any
// other controller speak to with
//
//     set=1\n key=value\n ... \n        ->  errno=N\n \n
//     get=1\n \n                        ->  key=value\n ... errno=N\n \n
//
// Clients are served one after another; each may send several requests on
// one connection. A request that is malformed (unknown operation, a line
// without '=', a line or request too long, a NUL byte, a stray line after
// get=1) is answered with a negative errno and the connection is closed.
// A client that stalls in the middle of a request is dropped after a few
// seconds so it cannot lock out the next one.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace harbrix::engine {

class UapiSocket {
 public:
  struct Handlers {
    // Applies the key=value lines of a set request (without the "set=1"
    // line and the final empty line, each line ending in '\n').
    // Returns 0 or a negative errno.
    std::function<int(std::string_view)> set;
    // The runtime text, key=value lines ending with an "errno=N" line.
    std::function<std::string()> get;
  };

  enum class Error {
    none = 0,
    invalidName,    // empty, longer than 15 bytes, or holding '/'
    directory,      // /var/run/wireguard cannot be created
    inUse,          // another process serves this interface
    socket,         // socket(), bind() or listen() failed, or the path holds
                    // something other than a socket (EEXIST)
  };

  // The folder of the sockets; `socketDirectory()` + "/" + name + ".sock".
  static std::string socketDirectory();
  static std::string socketPath(const std::string& interfaceName);

  // Creates the socket file (mode 0700 by umask 077; the folder, when
  // missing, 0755 less the process umask).
  // A stale socket file with no listener is replaced; anything else at the
  // path is left alone. `sysErrno` receives
  // the errno of a failed system call.
  static std::unique_ptr<UapiSocket> open(const std::string& interfaceName, Handlers handlers,
                      Error& error, int& sysErrno);

  // Same, on an already listening socket `fd` (owned from now on) whose
  // file is `path` (removed by close(); may be empty).
  UapiSocket(int fd, std::string path, Handlers handlers);
  ~UapiSocket();
  UapiSocket(const UapiSocket&) = delete;
  UapiSocket& operator=(const UapiSocket&) = delete;

  // Accepts and serves clients until close() is called. Call from one
  // thread only.
  void serve();
  // Stops serve() (from any thread, also from a signal-handling thread),
  // dropping a client in the middle of a request, and removes the socket
  // file. Idempotent.
  void close();

  // Serves one connected client until it hangs up, misbehaves or close()
  // is called. Does not close `fd`.
  void serveConnection(int fd);

 private:
  enum class Read { line, hangUp, malformed };
  Read readLine(int fd, std::string& buffer, std::string& line);
  bool writeAll(int fd, std::string_view text);

  int listenFd_;
  int wakeFd_;
  std::string path_;
  Handlers handlers_;
  std::atomic<bool> closed_{false};
};

}  // namespace harbrix::engine
