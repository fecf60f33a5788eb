/*
 * Makes sure the account named by kProviderAccount exists. It returns at once when getpwnam finds
 * the account. When the process is not root, or no systemd-sysusers binary is found, it reports a
 * problem of the machine. Otherwise it runs systemd-sysusers on HARBRIX_SYSUSERS_FILE in a child
 * and checks for the account again.
 */
#include "provider_account.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harbrix::testing {

namespace {

bool accountExists() {
  return ::getpwnam(kProviderAccount) != nullptr;
}

}  // namespace

std::optional<AccountProblem> ensureProviderAccount() {
  if (accountExists()) return std::nullopt;
  if (::geteuid() != 0)
    return AccountProblem{true,
                          std::string("the account ") + kProviderAccount + " needs root to make"};
  const char* tool = nullptr;
  // The first executable of the two usual locations wins.
  for (const char* candidate : {"/usr/bin/systemd-sysusers", "/bin/systemd-sysusers"}) {
    if (::access(candidate, X_OK) == 0) {
      tool = candidate;
      break;
    }
  }
  if (!tool)
    return AccountProblem{true, "systemd-sysusers is not installed (scripts/install-deps)"};
  // Several test programs may do this at once: systemd-sysusers takes the
  // user database's lock, and the second finds the account made.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(tool, tool, HARBRIX_SYSUSERS_FILE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A failed fork, a failed wait, an abnormal end, a non-zero status or a still-missing account is
  // reported with machine false.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !accountExists()) {
    return AccountProblem{false, std::string("systemd-sysusers ") + HARBRIX_SYSUSERS_FILE +
                                     " did not make the account " + kProviderAccount};
  }
  return std::nullopt;
}

}  // namespace harbrix::testing
