#include "x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace harbrix::testing {

namespace {

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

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

void stop(Child& child) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  reap(child);
}

}  // namespace

Child spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& environment,
            bool captureStderr) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : environment) {
    if (value.empty()) {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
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
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  }
  Child child;
  const int rc = posix_spawnp(&child.pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (captureStderr) ::close(errPipe[1]);
  if (rc != 0) {
    if (captureStderr) ::close(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  child.pidfd = pidfdOpen(child.pid);
  child.stderrFd = captureStderr ? errPipe[0] : -1;
  return child;
}

int reap(Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (child.pidfd >= 0) ::close(child.pidfd);
  child.pid = -1;
  child.pidfd = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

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
    stop(server_);
    return;
  }
  display_ = ":" + number;
  int screen = 0;
  connection_ = xcb_connect(display_.c_str(), &screen);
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

xcb_atom_t XServer::atom(const char* name) const {
  auto reply = std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)>(
      xcb_intern_atom_reply(
          connection_,
          xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::string XServer::windowName(xcb_window_t window) const {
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
  xcb_flush(connection_);
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const bool matched = done(event);
      std::free(event);
      if (matched) return true;
    }
    if (xcb_connection_has_error(connection_)) return false;
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0},
                     {child != nullptr ? child->pidfd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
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

std::string XServer::startTrayHost() {
  if (!failure_.empty()) return failure_;
  if (tray_) return trayFailure_;
  if (!onPath("trayer")) {
    trayFailure_ = "trayer is not installed (package trayer)";
    tray_ = Child{};
    return trayFailure_;
  }
  const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
  const xcb_atom_t manager = atom("MANAGER");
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
  // message on the root window; an owner already there needs no message.
  auto owner = std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)>(
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection),
                                    nullptr),
      &std::free);
  if (owner && owner->owner != XCB_WINDOW_NONE) return {};
  const bool announced = waitForEvent(
      [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        return message->type == manager && message->data.data32[1] == selection;
      },
      &*tray_);
  if (!announced) trayFailure_ = "trayer exited before it took the tray";
  return trayFailure_;
}

}  // namespace harbrix::testing
