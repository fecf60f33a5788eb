// netextd under attack from local accounts: who may change the network, what
// a client can make the daemon hold or wait for, damaged state, privileges.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "netextd_test.h"

namespace harbrix::testing {
namespace {

// Runs `checks` in a forked child as uid 65534 with `groups`; the child's exit
// code (0 when every check held, else the number of the one that failed).
int runAsNobody(const std::vector<gid_t>& groups, const std::function<int()>& checks) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Never back into the test runner: an exception ends the child too.
    try {
      ::_exit(becomeNobody(groups) ? checks() : 100);
    } catch (...) {
      ::_exit(101);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool notPermitted(const std::optional<json>& reply) {
  return reply && reply->contains("error") && (*reply)["error"]["domain"] == "HarbrixNetextProtocol" &&
         (*reply)["error"]["code"] == 3;
}

using SecurityTest = NetextdTest;

TEST_F(SecurityTest, OnlyRootAndMembersOfTheGroupChangeTheNetwork) {
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  const auto appBundle = bundle();
  const json ownProfile = profileRecord();

  // The requests that change the network, each naming something that exists.
  auto mutating = [&](RawClient& c, const std::string& own) {
    return std::vector<std::pair<std::string, std::optional<json>>>{
        {"save", c.request({{"type", "save"}, {"profile", ownProfile}})},
        {"start", c.request({{"type", "start"}, {"identifier", own}, {"options", json::object()}})},
        {"stop", c.request({{"type", "stop"}, {"identifier", own}})},
        {"remove", c.request({{"type", "remove"}, {"identifier", own}})},
        {"activate", c.request({{"type", "activate"}, {"identifier", kTestExtensionId},
                                {"bundle", appBundle.string()}}, std::chrono::milliseconds(500))},
        {"deactivate", c.request({{"type", "deactivate"}, {"identifier", kTestExtensionId}})},
    };
  };

  // A member saved a profile beforehand, so that a non-member of the same uid names one it owns.
  std::string memberProfile;
  EXPECT_EQ(runAsNobody({permittedGid()}, [&] {
              RawClient member(daemon_->socketPath());
              if (!member.hello()) return 1;
              auto saved = member.request({{"type", "save"}, {"profile", ownProfile}});
              if (!saved || saved->contains("error")) return 2;
              // Allowed: the answers are the requests' own (another tunnel runs, the
              // extension is not the member's to remove), never "not permitted".
              for (const auto& [type, reply] : mutating(member, (*saved)["profile"]["identifier"])) {
                if (type == "activate") {
                  if (!member.waitEvent("replacement")) return 3;
                } else if (!reply || notPermitted(reply)) {
                  return 4;
                }
              }
              return 0;
            }),
            0);

  // Not a member: refused, and reading its own stays open.
  EXPECT_EQ(runAsNobody({}, [&] {
              RawClient other(daemon_->socketPath());
              if (!other.hello()) return 1;
              auto all = other.request({{"type", "loadAll"}});
              if (!all || all->contains("error")) return 2;
              const std::string own = (*all)["profiles"].empty() ? id : (*all)["profiles"][0].value("identifier", id);
              for (const auto& [type, reply] : mutating(other, own)) {
                if (!notPermitted(reply)) return 10;
              }
              // Not even a tunnel it names by another's identifier.
              if (!notPermitted(other.request({{"type", "stop"}, {"identifier", id}}))) return 11;
              return 0;
            }),
            0);

  // Nothing changed: the tunnel runs, the extension and root's profile are there.
  EXPECT_EQ(message(id, "echo:still"), json("still"));
  auto mine = client_->request({{"type", "load"}, {"identifier", id}});
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["profile"]["status"], kConnected);
  EXPECT_TRUE(std::filesystem::exists(daemon_->registryDir() /
                                      (std::string(kTestExtensionId) + ".systemextension")));
}

}  // namespace
}  // namespace harbrix::testing
