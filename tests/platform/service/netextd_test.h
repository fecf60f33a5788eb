#pragma once
// The fixture of netextd's end-to-end tests: a daemon on a private socket,
// whose permitted group is an existing one the test processes join at will,
// and a root client that said hello.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netextd_fixture.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::testing {

namespace wire = platform::wire;

// Any group will do: membership is what the connecting process holds.
inline constexpr const char* kPermittedGroup = "users";

inline gid_t permittedGid() {
  const group* g = ::getgrnam(kPermittedGroup);
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// For a forked child: uid and gid 65534 with exactly `groups` beside.
inline bool becomeNobody(const std::vector<gid_t>& groups) {
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(65534) == 0 &&
         ::setuid(65534) == 0;
}

// Runs `checks` in a forked child as `uid` (and gid) with `groups`; the
// child's exit code (0 when every check held, else the number of the one
// that failed).
inline int runAs(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& checks) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Never back into the test runner: an exception ends the child too.
    try {
      const bool become = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(uid) == 0 &&
                          ::setuid(uid) == 0;
      ::_exit(become ? checks() : 100);
    } catch (...) {
      ::_exit(101);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same as uid 65534.
inline int runAsNobody(const std::vector<gid_t>& groups, const std::function<int()>& checks) {
  return runAs(65534, groups, checks);
}

constexpr int kDisconnected = 1, kConnecting = 2, kConnected = 3, kDisconnecting = 5;

using nlohmann::json;

class NetextdTest : public ::testing::Test {
 public:
  static NetextdOptions daemonOptions() {
    NetextdOptions options;
    options.group = kPermittedGroup;
    return options;
  }

 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "netextd runs only root-owned providers; needs root";
    if (!::getgrnam(kPermittedGroup)) GTEST_SKIP() << "needs the group " << kPermittedGroup;
    dir_ = std::make_unique<TempDir>();
    daemon_ = std::make_unique<NetextdProcess>(dir_->path(), options());
    ASSERT_TRUE(daemon_->running());
    client_ = std::make_unique<RawClient>(daemon_->socketPath());
    ASSERT_TRUE(client_->connected());
    ASSERT_TRUE(client_->hello());
  }

  // What the fixture's daemon is started with.
  virtual NetextdOptions options() const { return daemonOptions(); }

  // The installed extension's bundle version, when one is installed.
  std::optional<std::string> registry() const {
    std::ifstream in(daemon_->registryDir() / (std::string(kTestExtensionId) + ".systemextension") /
                     "Info.json");
    if (!in) return std::nullopt;
    const json info = json::parse(in, nullptr, false);
    if (!info.is_object() || !info.contains("CFBundleVersion") ||
        !info["CFBundleVersion"].is_string()) {
      return std::nullopt;
    }
    return info["CFBundleVersion"].get<std::string>();
  }

  std::filesystem::path bundle(const json& version = "1", mode_t mode = 0755,
                               const std::string& name = "Harbrix App") {
    return makeAppBundle(dir_->path(), name, kTestExtensionId, version, mode);
  }

  void activate() {
    auto r = client_->request(
        {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", bundle().string()}});
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->contains("error")) << r->dump();
    ASSERT_EQ((*r)["result"], "completed");
  }

  std::string save(bool enabled = true) {
    auto r =
        client_->request({{"type", "save"}, {"profile", profileRecord(kTestExtensionId, enabled)}});
    EXPECT_TRUE(r && !r->contains("error"));
    return r ? (*r)["profile"].value("identifier", "") : "";
  }

  // Starts the profile with `options` and waits for connecting.
  void start(const std::string& id, const json& options) {
    auto r = client_->request({{"type", "start"}, {"identifier", id}, {"options", options}});
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->contains("error")) << r->dump();
    ASSERT_TRUE(waitStatus(*client_, id, kConnecting));
  }

  std::optional<json> message(const std::string& id, const std::string& text) {
    auto r = client_->request(
        {{"type", "sendMessage"}, {"identifier", id}, {"data", wire::encodeBase64(text)}});
    if (!r || r->contains("error")) return std::nullopt;
    if ((*r)["data"].is_null()) return json(nullptr);
    return json(*wire::decodeBase64((*r)["data"].get<std::string>()));
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<NetextdProcess> daemon_;
  std::unique_ptr<RawClient> client_;
};

// netextd under attack from local accounts: one suite, in files by concern.
using SecurityTest = NetextdTest;

}  // namespace harbrix::testing
