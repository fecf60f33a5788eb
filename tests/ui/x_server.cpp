/*
 * Starts and stops the helper processes for the X-based widget tests and talks to the private X
 * server through xcb. spawn builds a child's environment from this process's plus overrides,
 * starts it with posix_spawnp and opens a pidfd so that its exit can be polled; reap and the local
 * stop end it. XServer's constructor launches Xvfb, reads its display number from a pipe, connects
 * and listens on the root window. startTrayHost and startWindowManager then run trayer and openbox
 * on that display and block until each says it is ready, with waitForEvent polling the xcb socket
 * and the child's pidfd together.
 */
#include "x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

// The process environment, which spawn copies as the base of every child's environment.
extern char** environ;

namespace harbrix::testing {

namespace {

// Returns -1 when the call fails; pidfd then stays -1, reap skips closing it, and poll ignores
// that negative descriptor.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Checks each PATH entry for an executable `program`, using "/usr/bin:/bin" when PATH is unset.
// For "a::b" the entries are "a", "" and "b", and the empty one tests "/program"; the `<=` also
// lets a trailing colon yield a last empty entry.
bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Does nothing when pid <= 0, which covers a Child that never started and one already reaped (reap
// sets pid to -1), so a second stop is harmless. It leaves stderrFd open for the owner to close.
void stop(Child& child) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  reap(child);
}

}  // namespace

Child spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& environment,
            bool captureStderr) {
  // The map orders the variables by name, and a name repeated in environ keeps its last value;
  // entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : environment) {
    // An empty value removes the variable, so a variable cannot be passed through this as empty.
    if (value.empty()) {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
  // envp and argp point into the buffers of envText and args, so those must live until
  // posix_spawnp returns; args is copied because data() must not be const.
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int errPipe[2] = {-1, -1};
  if (captureStderr) {
    // Both ends are close-on-exec; dup2 onto standard error gives the child a copy without that
    // flag, so only that copy is inherited.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  }
  Child child;
  const int rc = posix_spawnp(&child.pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that reading hits EOF once the child, and whatever inherited
  // its standard error, closes it.
  if (captureStderr) ::close(errPipe[1]);
  if (rc != 0) {
    if (captureStderr) ::close(errPipe[0]);
    // posix_spawnp reports its error as the return value rather than in errno.
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  child.pidfd = pidfdOpen(child.pid);
  child.stderrFd = captureStderr ? errPipe[0] : -1;
  return child;
}

int reap(Child& child) {
  int status = 0;
  // Retries only on EINTR; after any other error status stays 0 and the result is 0.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (child.pidfd >= 0) ::close(child.pidfd);
  child.pid = -1;
  child.pidfd = -1;
  // A child killed by SIGTERM (15) gives 128 + 15 = 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // Stops at EOF or at an error other than EINTR, returning what was read up to then.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

// Built on the first call and destroyed at process exit, when the destructor ends the tray host
// and Xvfb.
XServer& XServer::shared() {
  static XServer server;
  return server;
}

XServer::XServer() {
  if (!onPath("Xvfb")) {
    failure_ = "Xvfb is not installed (package xvfb)";
    return;
  }
  // Xvfb writes the display number it chose to this pipe once it accepts
  // clients; the read ends with EOF if it dies first.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  ::fcntl(ready[1], F_SETFD, 0);
  try {
    server_ = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp", "-noreset"},
                    {});
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
  ::close(ready[1]);
  std::string number;
  char c;
  while (failure_.empty() && ::read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(ready[0]);
  if (failure_.empty() && number.empty()) failure_ = "Xvfb exited before it named its display";
  if (!failure_.empty()) {
    // Safe after a failed spawn: server_ is then a default Child and stop does nothing.
    stop(server_);
    return;
  }
  display_ = ":" + number;
  int screen = 0;
  connection_ = xcb_connect(display_.c_str(), &screen);
  // xcb_connect returns a connection object even when it fails, so connection_ is non-null here
  // and the destructor still disconnects it.
  if (xcb_connection_has_error(connection_)) {
    failure_ = "cannot connect to Xvfb on " + display_;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  // Top-level windows appearing and the tray's MANAGER announcement both
  // arrive through the root window.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection_);
}

XServer::~XServer() {
  if (tray_) stop(*tray_);
  if (connection_ != nullptr) xcb_disconnect(connection_);
  stop(server_);
}

// Interns the name, creating the atom if needed, and blocks for the reply; XCB_ATOM_NONE when
// there is none.
xcb_atom_t XServer::atom(const char* name) const {
  auto reply = std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)>(
      xcb_intern_atom_reply(
          connection_,
          xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::string XServer::windowName(xcb_window_t window) const {
  // Asks for up to 1024 32-bit units of each property; the first non-empty one wins, and an empty
  // string means neither is set.
  for (auto [property, type] :
       {std::pair{atom("_NET_WM_NAME"), atom("UTF8_STRING")},
        std::pair{xcb_atom_t(XCB_ATOM_WM_NAME), xcb_atom_t(XCB_ATOM_STRING)}}) {
    auto reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>(
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, 0, window, property, type, 0, 1024),
                               nullptr),
        &std::free);
    if (reply && xcb_get_property_value_length(reply.get()) > 0) {
      return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<size_t>(xcb_get_property_value_length(reply.get())));
    }
  }
  return {};
}

xcb_window_t XServer::parentOf(xcb_window_t window) const {
  auto reply = std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)>(
      xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr), &std::free);
  return reply ? reply->parent : xcb_window_t(XCB_WINDOW_NONE);
}

bool XServer::waitForEvent(const std::function<bool(xcb_generic_event_t*)>& done,
                           const Child* child) {
  // Sends the requests queued so far, so that replies and events they cause can arrive while this
  // waits.
  xcb_flush(connection_);
  for (;;) {
    // Drains the events xcb has already buffered first: poll on the socket does not report those.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const bool matched = done(event);
      std::free(event);
      if (matched) return true;
    }
    if (xcb_connection_has_error(connection_)) return false;
    // With no child the second slot is -1, which poll ignores.
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0},
                     {child != nullptr ? child->pidfd : -1, POLLIN, 0}};
    // EINTR falls through to another round.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    // A pidfd becomes readable when its process exits.
    if (fds[1].revents != 0) {
      // The child ended; events it caused before are still queued.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const bool matched = done(event);
        std::free(event);
        if (matched) return true;
      }
      return false;
    }
  }
}

// Waits for the MANAGER message that announces a new owner of `selection`,
// unless it has one already.
bool XServer::waitForManager(const char* selectionName, const Child& child) {
  const xcb_atom_t selection = atom(selectionName);
  const xcb_atom_t manager = atom("MANAGER");
  auto owner = std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)>(
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection),
                                    nullptr),
      &std::free);
  // A selection that already has an owner counts as announced, so an owner started earlier needs
  // no wait.
  if (owner && owner->owner != XCB_WINDOW_NONE) return true;
  return waitForEvent(
      [&](xcb_generic_event_t* event) {
        // The mask strips the bit set on events delivered by SendEvent, which is how MANAGER
        // messages arrive.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        // In a MANAGER message data32[1] holds the selection atom.
        return message->type == manager && message->data.data32[1] == selection;
      },
      &child);
}

XServer::WindowManager XServer::startWindowManager() {
  WindowManager wm;
  if (!failure_.empty()) {
    wm.why_ = failure_;
    return wm;
  }
  if (!onPath("openbox")) {
    wm.why_ = "openbox is not installed (package openbox)";
    return wm;
  }
  // Openbox takes the screen's selection before it manages the windows that
  // are there and listens for new ones; it runs its startup command once it
  // does both. That command's word on openbox's standard error is the event.
  constexpr std::string_view kReady = "harbrix-window-manager-ready\n";
  try {
    wm.child_ = spawn({"openbox", "--sm-disable", "--startup",
                       "sh -c 'echo " + std::string(kReady.substr(0, kReady.size() - 1)) + " >&2'"},
                      {{"DISPLAY", display_}}, true);
  } catch (const std::exception& e) {
    wm.why_ = e.what();
    return wm;
  }
  std::string said;
  char c;
  // Reads standard error one byte at a time until the marker appears, keeping everything openbox
  // wrote before it.
  while (said.find(kReady) == std::string::npos) {
    const ssize_t n = ::read(wm.child_.stderrFd, &c, 1);
    if (n == 1) {
      said.push_back(c);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // EOF or a read error came before the marker; the text gathered so far goes into the reason.
  if (said.find(kReady) == std::string::npos) {
    stop(wm.child_);
    wm.why_ = "openbox exited before it was ready: " + said;
  }
  return wm;
}

XServer::WindowManager::~WindowManager() {
  // Its standard error stays open while it runs: it may still write there.
  stop(child_);
  if (child_.stderrFd >= 0) ::close(child_.stderrFd);
}

// Leaves `other` with a default Child, so its destructor neither signals nor closes anything.
XServer::WindowManager::WindowManager(WindowManager&& other) noexcept
    : child_(std::exchange(other.child_, Child{})), why_(std::move(other.why_)) {}

// Two round trips: the geometry reply gives the inner size, and translating (0,0) to the root
// gives the origin. On any failure the result is all zero.
xcb_rectangle_t XServer::rootGeometry(xcb_window_t window) const {
  auto geometry = std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)>(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr),
      &std::free);
  auto origin = std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)>(
      xcb_translate_coordinates_reply(
          connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr),
      &std::free);
  if (!geometry || !origin) return {};
  return {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

// Reads up to 1 << 20 units; only format 32 is accepted. The value length counts bytes, so 16
// bytes give 4 values.
std::vector<uint32_t> XServer::cardinals(xcb_window_t window, const char* property,
                                         xcb_atom_t type) const {
  auto reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>(
      xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, window, atom(property), type, 0, 1 << 20),
          nullptr),
      &std::free);
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

// tray_ is set even on failure, so later calls return the stored trayFailure_ instead of trying
// again; success leaves that text empty.
std::string XServer::startTrayHost() {
  if (!failure_.empty()) return failure_;
  if (tray_) return trayFailure_;
  if (!onPath("trayer")) {
    trayFailure_ = "trayer is not installed (package trayer)";
    tray_ = Child{};
    return trayFailure_;
  }
  try {
    tray_ =
        spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
               "24", "--SetDockType", "true", "--transparent", "false", "--tint", "0x202020"},
              {{"DISPLAY", display_}});
  } catch (const std::exception& e) {
    trayFailure_ = e.what();
    tray_ = Child{};
    return trayFailure_;
  }
  // The host announces that it owns the selection with a MANAGER client
  // message on the root window.
  if (!waitForManager("_NET_SYSTEM_TRAY_S0", *tray_)) {
    trayFailure_ = "trayer exited before it took the tray";
  }
  return trayFailure_;
}

}  // namespace harbrix::testing
