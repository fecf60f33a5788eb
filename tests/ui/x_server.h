#pragma once
// A private X server (Xvfb on a free display) with, on request, a system-tray
// host (trayer), for the tests that need a real tray, and a window manager
// (openbox), for the tests that see where windows go with one. The server and
// the tray host are started once per process and ended with it; the window
// manager runs while a test holds it. Every wait is for an event: Xvfb names
// its display on a pipe when it accepts clients; the tray host and the window
// manager announce themselves with the MANAGER message of the selection they
// take (the tray protocol's, ICCCM's WM_S0); a child that exits instead ends
// the wait with a failure.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harbrix::testing {

// A child process with a pidfd, so that its exit is an event to poll for.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int stderrFd = -1;  // read end of its standard error, when captured
};

// Starts `argv` with `environment` added to (or, for empty values, removed
// from) this process's environment. Throws std::runtime_error.
Child spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& environment,
            bool captureStderr = false);
// Waits for the child to end; its exit status, or 128 + signal.
int reap(Child& child);
// Reads a captured standard error to its end.
std::string readAll(int fd);

class XServer {
 public:
  // The process's server, started on first use. When it cannot start,
  // `failure()` says why and tests skip.
  static XServer& shared();
  ~XServer();

  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  // A connection of the test's own to the server.
  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return root_; }

  // Starts the tray host once and waits until it owns the tray selection.
  // An empty text on success, else why it could not.
  std::string startTrayHost();

  // Runs a window manager until the holder goes: managed windows then return
  // to the root as they were. Empty when it could not start (`why` says why).
  class WindowManager {
   public:
    ~WindowManager();
    WindowManager(WindowManager&& other) noexcept;
    WindowManager& operator=(WindowManager&&) = delete;
    explicit operator bool() const { return child_.pid > 0; }
    const std::string& why() const { return why_; }

   private:
    friend class XServer;
    WindowManager() = default;
    Child child_;
    std::string why_;
  };
  WindowManager startWindowManager();

  // Reads events until `done` says so for one of them, or `child` (when
  // given) exits. True when `done` matched.
  bool waitForEvent(const std::function<bool(xcb_generic_event_t*)>& done,
                    const Child* child = nullptr);

  xcb_atom_t atom(const char* name) const;
  // The window's _NET_WM_NAME (UTF-8), else its WM_NAME.
  std::string windowName(xcb_window_t window) const;
  xcb_window_t parentOf(xcb_window_t window) const;
  // The window's rectangle in root coordinates, without its frame.
  xcb_rectangle_t rootGeometry(xcb_window_t window) const;
  // A 32-bit property as its values (none when unset).
  std::vector<uint32_t> cardinals(xcb_window_t window, const char* property, xcb_atom_t type) const;

 private:
  XServer();
  bool waitForManager(const char* selection, const Child& child);

  std::string failure_;
  std::string display_;
  Child server_;
  std::optional<Child> tray_;
  std::string trayFailure_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace harbrix::testing
