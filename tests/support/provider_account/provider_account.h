#pragma once
// The account netextd runs providers as (netextd --provider-user, default
// harbrix-tunnel), made the way an installation makes it.

#include <optional>
#include <string>

namespace harbrix::testing {

inline constexpr const char* kProviderAccount = "harbrix-tunnel";

struct AccountProblem {
  bool machine = false;  // the machine cannot make it (a skip), not a fault
  std::string why;
};

// Runs systemd-sysusers with the repository's sysusers file (which also makes
// the group harbrix) unless the account exists. Nothing when the account is
// there afterwards, else why not: not root or no systemd-sysusers (the
// machine), or systemd-sysusers did not make it.
std::optional<AccountProblem> ensureProviderAccount();

}  // namespace harbrix::testing
