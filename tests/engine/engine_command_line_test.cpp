// harbrix-engine's command line: help and usage errors, which it answers
// before it touches any interface (so this needs no root).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "shared/unique_fd.h"

#ifndef HARBRIX_ENGINE_PATH
// An empty path marks an engine that was not built: runEngine then records a test failure instead
// of trying execv.
#define HARBRIX_ENGINE_PATH ""
#endif

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Takes ownership so the descriptor closes on return. It reads until end of file, retrying reads
// interrupted by a signal and stopping at any other error, so a failed read returns only the text
// gathered so far.
std::string drain(harbrix::UniqueFd fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Outcome runEngine(const std::vector<std::string>& args) {
  if (std::string_view(HARBRIX_ENGINE_PATH).empty()) {
    ADD_FAILURE() << "built without harbrix-engine";
    // The default Outcome has status -1, which no test expects, so every status check on it fails
    // as well.
    return {};
  }
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program. dup2's copies onto descriptors 1
  // and 2 do not carry the flag, so only those survive execv.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  harbrix::UniqueFd outRead(fds[0]), outWrite(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  harbrix::UniqueFd errRead(fds[0]), errWrite(fds[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(HARBRIX_ENGINE_PATH));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outWrite.get(), STDOUT_FILENO);
    ::dup2(errWrite.get(), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent's write ends must close before draining: while any copy stays open, read never
  // returns 0 and drain would block forever.
  outWrite.reset();
  errWrite.reset();
  Outcome outcome;
  // The texts are far smaller than a pipe's buffer: reading one after the
  // other cannot block the child.
  outcome.out = drain(std::move(outRead));
  outcome.err = drain(std::move(errRead));
  int status = 0;
  // Retries only when a signal interrupts waitpid; any other error leaves status 0, which reads as
  // a clean exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1, the same value as the default Outcome.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(EngineCommandLine, HelpExplainsForegroundTheSocketAndRootOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome o = runEngine({flag});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.err, "") << flag;
    EXPECT_NE(o.out.find("Usage: harbrix-engine [-f] IFNAME"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("-f, --foreground"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("/var/run/wireguard/IFNAME.sock"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Needs root"), std::string::npos) << o.out;
  }
  // Help wins over whatever else is on the line, a valid interface included.
  EXPECT_EQ(runEngine({"-f", "hx-help0", "--help"}).status, 0);
}

TEST(EngineCommandLine, UsageErrorsNameTheWrongArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "harbrix-engine: missing IFNAME\n"},
      {{"-f"}, "harbrix-engine: missing IFNAME\n"},
      {{"-x", "hx0"}, "harbrix-engine: unknown option -x\n"},
      {{"hx0", "--forground"}, "harbrix-engine: unknown option --forground\n"},
      {{"hx0", "hx1"}, "harbrix-engine: unexpected argument hx1 (the interface is hx0)\n"},
      {{""}, "harbrix-engine: empty interface name\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = runEngine(c.args);
    // Every usage error must exit with status 2 and print nothing on standard output. Standard
    // error must hold the one error line followed by the usage line.
    EXPECT_EQ(o.status, 2) << c.error;
    EXPECT_EQ(o.out, "") << c.error;
    EXPECT_EQ(o.err, c.error + "Usage: harbrix-engine [-f] IFNAME\n");
  }
}

}  // namespace
