// netextd under attack from local accounts: who may change the network,
// damaged state, privileges.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "netextd_test.h"

namespace harbrix::testing {
namespace {

bool notPermitted(const std::optional<json>& reply) {
  return reply && reply->contains("error") &&
         (*reply)["error"]["domain"] == "HarbrixNetextProtocol" && (*reply)["error"]["code"] == 3;
}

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
        {"activate", c.request({{"type", "activate"},
                                {"identifier", kTestExtensionId},
                                {"bundle", appBundle.string()}},
                               std::chrono::milliseconds(500))},
        {"deactivate", c.request({{"type", "deactivate"}, {"identifier", kTestExtensionId}})},
    };
  };

  // A member saved a profile beforehand, so that a non-member of the same uid names one it owns.
  std::string memberProfile;
  EXPECT_EQ(runAsNobody({permittedGid()},
                        [&] {
                          RawClient member(daemon_->socketPath());
                          if (!member.hello()) return 1;
                          auto saved = member.request({{"type", "save"}, {"profile", ownProfile}});
                          if (!saved || saved->contains("error")) return 2;
                          // Allowed: the answers are the requests' own (another tunnel runs, the
                          // extension is not the member's to remove), never "not permitted".
                          for (const auto& [type, reply] :
                               mutating(member, (*saved)["profile"]["identifier"])) {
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
  EXPECT_EQ(runAsNobody({},
                        [&] {
                          RawClient other(daemon_->socketPath());
                          if (!other.hello()) return 1;
                          auto all = other.request({{"type", "loadAll"}});
                          if (!all || all->contains("error")) return 2;
                          const std::string own =
                              (*all)["profiles"].empty()
                                  ? id
                                  : (*all)["profiles"][0].value("identifier", id);
                          for (const auto& [type, reply] : mutating(other, own)) {
                            if (!notPermitted(reply)) return 10;
                          }
                          // Not even a tunnel it names by another's identifier.
                          if (!notPermitted(other.request({{"type", "stop"}, {"identifier", id}})))
                            return 11;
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

// Starts a daemon on `dir` with its standard error in `errors`.
std::unique_ptr<NetextdProcess> startWithErrorsIn(const std::filesystem::path& dir,
                                                  const std::filesystem::path& errors) {
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  auto daemon = std::make_unique<NetextdProcess>(dir, NetextdTest::daemonOptions());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return daemon;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SecurityTest, ADamagedProfileStoreIsSetAsideAndTheDaemonServes) {
  namespace fs = std::filesystem;
  const json good = {{"uid", 0},
                     {"appIdentifier", kTestAppId},
                     {"identifier", std::string(32, 'a')},
                     {"profile", profileRecord()}};
  struct Case {
    const char* name;
    std::function<void(const fs::path& store, const fs::path& elsewhere)> make;
    std::size_t profiles;  // readable ones that are served
    bool setAside = true;
    // As the daemon finds the folder: once open to all, anyone could have
    // put a store there before the daemon tightened it.
    mode_t folder = 0700;
  };
  // As the daemon writes its store: 0600.
  auto write = [](const fs::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  };
  const std::string wellFormed = json::array({good}).dump();
  const Case cases[] = {
      {"truncated",
       [&](const fs::path& p, const fs::path&) {
         write(p, json::array({good}).dump().substr(0, 40));
       },
       0},
      {"empty", [&](const fs::path& p, const fs::path&) { write(p, ""); }, 0},
      {"binary",
       [&](const fs::path& p, const fs::path&) {
         write(p, std::string("\x00\xff\x1f\x8b\x08", 5));
       },
       0},
      {"wrongly typed", [&](const fs::path& p, const fs::path&) { write(p, good.dump()); }, 0},
      {"a link",
       [&](const fs::path& p, const fs::path& elsewhere) {
         write(elsewhere, json::array({good}).dump());
         fs::create_symlink(elsewhere, p);
       },
       0},
      {"a folder", [&](const fs::path& p, const fs::path&) { fs::create_directory(p); }, 0},
      // One entry it cannot read among readable ones: served, and the whole kept.
      {"an unreadable entry",
       [&](const fs::path& p, const fs::path&) {
         json bad = good;
         bad["identifier"] = "not-an-identifier";
         write(p, json::array({good, bad}).dump());
       },
       1},
      // Well formed, but not the daemon's alone: planted in the open folder.
      {"planted by nobody",
       [&](const fs::path& p, const fs::path&) {
         write(p, wellFormed);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       0, true, 0777},
      {"writable by the group",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed, 0620); }, 0, true, 0777},
      {"writable by others",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed, 0602); }, 0, true, 0777},
      {"readable by others",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed, 0644); }, 0, true, 0777},
      // Root's alone, but a second name of another root-only file.
      {"a hard link to another file",
       [&](const fs::path& p, const fs::path& elsewhere) {
         write(elsewhere, wellFormed);
         fs::create_hard_link(elsewhere, p);
       },
       0, true, 0777},
      // The control: the same store as root's alone is served as it is.
      {"root's alone in a folder once open to all",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed); }, 1, false, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    const fs::path state = other.path() / "state";
    fs::create_directory(state);
    ::chmod(state.c_str(), c.folder);
    const fs::path store = state / "profiles.json";
    c.make(store, other.path() / "elsewhere.json");
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = fs::symlink_status(store).type();
    const std::string original =
        fs::is_regular_file(fs::symlink_status(store)) ? readAll(store) : "";

    auto daemon = startWithErrorsIn(other.path(), other.path() / "stderr");
    ASSERT_TRUE(daemon->running());
    RawClient client(daemon->socketPath());
    ASSERT_TRUE(client.hello());
    auto all = client.request({{"type", "loadAll"}});
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["profiles"].size(), c.profiles);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(state)) {
      if (entry.path().filename().string().rfind("profiles.json.damaged-", 0) == 0)
        aside.push_back(entry.path());
    }
    // Closed to others, whatever was found in it.
    EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
    const std::string reported = readAll(other.path() / "stderr");
    if (!c.setAside) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(readAll(store), original);
      EXPECT_EQ(reported, "");
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), before);
      if (!original.empty()) {
        EXPECT_EQ(readAll(aside[0]), original);
      }
      // Reported on one line, before the daemon listened.
      EXPECT_EQ(reported.rfind("netextd: ", 0), 0u) << reported;
      EXPECT_NE(reported.find(aside[0].filename().string()), std::string::npos) << reported;
      EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    }

    // Saving works again, and what was set aside stays as it was.
    auto saved = client.request({{"type", "save"}, {"profile", profileRecord()}});
    ASSERT_TRUE(saved && !saved->contains("error"));
    EXPECT_EQ((*client.request({{"type", "loadAll"}}))["profiles"].size(), c.profiles + 1);
    if (!aside.empty() && !original.empty()) {
      EXPECT_EQ(readAll(aside[0]), original);
    }
    // The file the store was a link to or another name of stays as it was.
    const fs::path elsewhere = other.path() / "elsewhere.json";
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(readAll(elsewhere), wellFormed);
    }
  }
}

TEST_F(SecurityTest, AStoreWithADamagedEntryLeavesOneCopyPerContentHoweverOftenItIsRead) {
  namespace fs = std::filesystem;
  TempDir other;
  const fs::path state = other.path() / "state";
  fs::create_directory(state);
  ::chmod(state.c_str(), 0700);
  const fs::path store = state / "profiles.json";
  const json good = {{"uid", 0},
                     {"appIdentifier", kTestAppId},
                     {"identifier", std::string(32, 'a')},
                     {"profile", profileRecord()}};
  auto withBadIdentifier = [&](const std::string& identifier) {
    json bad = good;
    bad["identifier"] = identifier;
    return json::array({good, bad}).dump();
  };
  auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), 0600);
  };
  // The copies, by content.
  auto copies = [&] {
    std::multiset<std::string> found;
    for (const auto& entry : fs::directory_iterator(state)) {
      if (entry.path().filename().string().rfind("profiles.json.damaged-", 0) == 0)
        found.insert(readAll(entry.path()));
    }
    return found;
  };
  // Starts and stops a daemon on the store as it is (nothing saved, which
  // would drop the damaged entry); what it reported.
  auto startOnce = [&] {
    auto daemon = startWithErrorsIn(other.path(), other.path() / "stderr");
    EXPECT_TRUE(daemon->running());
    RawClient client(daemon->socketPath());
    EXPECT_TRUE(client.hello());
    auto all = client.request({{"type", "loadAll"}});
    EXPECT_TRUE(all && (*all)["profiles"].size() == 1u);
    return readAll(other.path() / "stderr");
  };

  const std::string first = withBadIdentifier("not-an-identifier");
  write(store, first);
  std::string firstCopy;
  for (int start = 1; start <= 8; ++start) {
    SCOPED_TRACE(start);
    const std::string reported = startOnce();
    ASSERT_EQ(copies(), std::multiset<std::string>{first});
    // Each start names the one copy.
    for (const auto& entry : fs::directory_iterator(state)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("profiles.json.damaged-", 0) != 0) continue;
      if (firstCopy.empty()) firstCopy = name;
      EXPECT_EQ(name, firstCopy);
      EXPECT_NE(reported.find(name), std::string::npos) << reported;
    }
  }

  // The control: other damaged content gets a copy of its own, once.
  const std::string second = withBadIdentifier("another-bad-one");
  write(store, second);
  startOnce();
  startOnce();
  EXPECT_EQ(copies(), (std::multiset<std::string>{first, second}));

  // A lookalike copy that someone else could have written is no copy: the
  // content still gets one of the daemon's own.
  const std::string third = withBadIdentifier("a-third-bad-one");
  const fs::path planted = state / "profiles.json.damaged-20000101T000000Z";
  write(planted, third);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  write(store, third);
  startOnce();
  startOnce();
  EXPECT_EQ(copies(), (std::multiset<std::string>{first, second, third, third}));
}

TEST_F(SecurityTest, TheProviderKeepsOnlyLowPortBindingAndNoDaemonSocketIsInherited) {
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  auto caps = message(id, "caps");
  ASSERT_TRUE(caps);
  const json sets = json::parse(caps->get<std::string>());
  // Binding a low port; provider_confinement_test shows the rest of what it
  // runs with.
  const std::uint64_t kept = 1ULL << CAP_NET_BIND_SERVICE;
  for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapInh", "CapAmb"})
    EXPECT_EQ(std::stoull(sets.value(set, "x"), nullptr, 16), kept) << set;

  // Every socket of the daemon (the listening one, its clients') closes on exec,
  // so no helper it runs inherits one.
  const std::filesystem::path fds = "/proc/" + std::to_string(daemon_->pid()) + "/fd";
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:", 0) != 0) continue;
    std::ifstream info("/proc/" + std::to_string(daemon_->pid()) + "/fdinfo/" +
                       entry.path().filename().string());
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    ++sockets;
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << entry.path() << " flags " << flags;
  }
  EXPECT_GE(sockets, 2);  // at least the listening socket and this client's
}

// A daemon whose standard error, its log, goes to a file.
class ProviderLogTest : public NetextdTest {
 protected:
  NetextdOptions options() const override {
    NetextdOptions options = daemonOptions();
    options.captureLog = true;
    return options;
  }
};

TEST_F(ProviderLogTest, TheProvidersLinesAreMarkedAsItsOwnAndNoneReadsAsTheDaemons) {
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  // Lines that would read as the daemon's: plain, behind a carriage return
  // or a terminal escape, behind a run longer than a line, and one left
  // unfinished when the provider ends.
  const std::string run(3000, 'x');
  const auto pid =
      message(id, "stderr:netextd: forged\nok\rnetextd: carriage\n\x1b[2Knetextd: escape\n" + run +
                      "netextd: run\nnetextd: unfinished");
  ASSERT_TRUE(pid && pid->is_string());
  // The stop ends the provider; the daemon relays what it wrote before it
  // reports the tunnel down.
  client_->request({{"type", "stop"}, {"identifier", id}});
  ASSERT_TRUE(waitStatus(*client_, id, kDisconnected));

  const std::string mark = "harbrix-provider[" + pid->get<std::string>() + "]: ";
  const std::size_t line = 1024;
  const std::vector<std::string> expected = {
      mark + "netextd: forged",         mark + "ok\\x0dnetextd: carriage",
      mark + "\\x1b[2Knetextd: escape", mark + run.substr(0, line),
      mark + run.substr(line, line),    mark + run.substr(2 * line) + "netextd: run",
      mark + "netextd: unfinished"};
  std::vector<std::string> providers;
  std::istringstream log(daemon_->log());
  for (std::string text; std::getline(log, text);) {
    if (text.rfind(mark, 0) == 0) {
      providers.push_back(text);
    } else {
      for (const char* written : {"forged", "carriage", "escape", "xxxxxxxx", "unfinished"})
        EXPECT_EQ(text.find(written), std::string::npos) << text;
    }
  }
  EXPECT_EQ(providers, expected);
}

TEST_F(SecurityTest, TheServiceEnforcesTheActivationRules) {
  namespace fs = std::filesystem;
  auto activateFrom = [](RawClient& c, const fs::path& app, int id) {
    c.send({{"type", "activate"},
            {"id", id},
            {"identifier", kTestExtensionId},
            {"bundle", app.string()}});
    std::optional<json> m;
    while ((m = c.read()) && m->value("event", "") != "replacement" && !m->contains("reply")) {
    }
    if (m && m->value("event", "") == "replacement") {
      c.send({{"type", "replaceAnswer"}, {"request", id}, {"replace", true}});
      m = c.read();
    }
    return m && m->contains("error") ? (*m)["error"].value("code", -1) : (m ? 0 : -2);
  };
  // Only directly in the applications folder (here the test's folder).
  const fs::path nested = dir_->path() / "Sub";
  fs::create_directory(nested);
  EXPECT_EQ(activateFrom(*client_, makeAppBundle(nested, "Harbrix App", kTestExtensionId, "5"), 1),
            3);
  TempDir outside;
  const auto away = makeAppBundle(outside.path(), "Away", kTestExtensionId, "5");
  fs::create_directory_symlink(away, dir_->path() / "Linked.app");
  EXPECT_EQ(activateFrom(*client_, dir_->path() / "Linked.app", 2), 3);
  EXPECT_FALSE(registry().has_value());

  // Activated by root at version 5.
  ASSERT_EQ(activateFrom(*client_, bundle("5", 0755, "Five"), 3), 0);
  const auto older = bundle("4", 0755, "Four");
  const auto dotted = bundle("6.1", 0755, "Dotted");
  const auto newer = bundle("6", 0755, "Six");
  EXPECT_EQ(
      runAsNobody(
          {permittedGid()},
          [&] {
            RawClient member(daemon_->socketPath());
            if (!member.hello()) return 1;
            // Lower, or not a number: refused to a member.
            if (activateFrom(member, older, 10) != 13) return 2;
            if (activateFrom(member, dotted, 11) != 13) return 3;
            // Newer: replaced, and root stays the activator.
            if (activateFrom(member, newer, 12) != 0) return 4;
            auto r = member.request({{"type", "deactivate"}, {"identifier", kTestExtensionId}});
            if (!r || !r->contains("error") || (*r)["error"]["code"] != 13) return 5;
            return 0;
          }),
      0);
  EXPECT_EQ(registry().value_or(""), "6");
  // Root may go back.
  EXPECT_EQ(activateFrom(*client_, older, 20), 0);
  EXPECT_EQ(registry().value_or(""), "4");
  auto r = client_->request({{"type", "deactivate"}, {"identifier", kTestExtensionId}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("error")) << r->dump();
}

}  // namespace
}  // namespace harbrix::testing
