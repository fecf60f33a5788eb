// netextd end to end: a real daemon on a private socket, the test provider as
// the activated extension, clients speaking the framed protocol.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "netextd_test.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::testing {
namespace {

using nlohmann::json;
namespace wire = platform::wire;

TEST_F(NetextdTest, ProfilesAreSavedLoadedRemovedAndSurviveARestart) {
  const std::string id = save();
  ASSERT_EQ(id.size(), 32u);
  auto all = client_->request({{"type", "loadAll"}});
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)["profiles"].size(), 1u);
  EXPECT_EQ((*all)["profiles"][0]["protocol"]["providerBundleIdentifier"], kTestExtensionId);
  EXPECT_EQ((*all)["profiles"][0]["status"], kDisconnected);

  // Saving under its identifier rewrites it instead of adding one.
  json record = profileRecord();
  record["identifier"] = id;
  record["localizedDescription"] = "Renamed";
  ASSERT_TRUE(client_->request({{"type", "save"}, {"profile", record}}));

  client_.reset();
  ASSERT_EQ(daemon_->terminate(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((daemon_->stateDir() / "profiles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  daemon_ = std::make_unique<NetextdProcess>(dir_->path());
  client_ = std::make_unique<RawClient>(daemon_->socketPath());
  ASSERT_TRUE(client_->hello());
  auto loaded = client_->request({{"type", "load"}, {"identifier", id}});
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["profile"]["localizedDescription"], "Renamed");

  // Profiles belong to the app identifier too.
  RawClient other(daemon_->socketPath());
  ASSERT_TRUE(other.hello("org.example.other"));
  EXPECT_TRUE((*other.request({{"type", "loadAll"}}))["profiles"].empty());

  ASSERT_FALSE(client_->request({{"type", "remove"}, {"identifier", id}})->contains("error"));
  EXPECT_TRUE((*client_->request({{"type", "loadAll"}}))["profiles"].empty());
  EXPECT_TRUE(client_->request({{"type", "load"}, {"identifier", id}})->contains("error"));
}

TEST_F(NetextdTest, AStateFolderThatIsALinkIsRefused) {
  TempDir other;
  std::filesystem::create_directory(other.path() / "elsewhere");
  std::filesystem::create_directory_symlink(other.path() / "elsewhere", other.path() / "state");
  NetextdProcess refused(other.path());
  EXPECT_FALSE(refused.running());
  EXPECT_TRUE(std::filesystem::is_empty(other.path() / "elsewhere"));
}

TEST_F(NetextdTest, ADamagedNetworkJournalIsReportedOnOneLineAndSetAsideAndTheDaemonServes) {
  TempDir other;
  const auto state = other.path() / "state";
  std::filesystem::create_directory(state);
  ::chmod(state.c_str(), 0700);
  const std::string damaged = "{\"version\":1,\"device\":{\"name\":\"harb";  // cut short
  std::ofstream(state / "network-journal.json") << damaged;
  ::chmod((state / "network-journal.json").c_str(), 0600);
  // The daemon's standard error is a file while it is started.
  const auto errors = other.path() / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  NetextdProcess daemon(other.path(), daemonOptions());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_TRUE(daemon.running());
  RawClient client(daemon.socketPath());
  EXPECT_TRUE(client.hello());
  EXPECT_FALSE(std::filesystem::exists(state / "network-journal.json"));

  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    const std::string name = entry.path().filename();
    if (name.rfind("network-journal.json.damaged-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(state / aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
  // Written before the daemon listened, so complete by now.
  std::ifstream in(errors);
  const std::string reported(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(reported.rfind("netextd: the network journal was damaged", 0), 0u) << reported;
  EXPECT_NE(reported.find(aside[0]), std::string::npos) << reported;
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
  EXPECT_TRUE(!reported.empty() && reported.back() == '\n');
}

TEST_F(NetextdTest, TemporaryJournalsOfAKilledRunAreRemovedByTheNextStart) {
  TempDir other;
  const auto state = other.path() / "state";
  std::filesystem::create_directory(state);
  ::chmod(state.c_str(), 0700);
  // What a run killed while it wrote its journal leaves, beside a link of
  // the same form, which is not followed and stays.
  const auto leftover = state / "network-journal.json.harbrix-Q7xk2P";
  std::ofstream(leftover) << "{\"version\":1,\"dev";
  ::chmod(leftover.c_str(), 0600);
  const auto link = state / "network-journal.json.harbrix-L1nk00";
  std::filesystem::create_symlink(other.path() / "elsewhere", link);
  NetextdProcess daemon(other.path(), daemonOptions());
  ASSERT_TRUE(daemon.running());
  // Removed before the daemon listened.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftover)));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(NetextdTest, MalformedProfilesAreRefused) {
  const json bad[] = {
      json::array(),
      {{"enabled", "yes"}},
      {{"protocol", {{"serverAddress", 5}}}},
      {{"protocol", {{"providerConfiguration", {{"nested", {{"a", 1}}}}}}}},
      {{"localizedDescription", std::string(5000, 'x')}},
      // Each value within its own limit, the whole record not.
      {{"protocol",
        {{"providerConfiguration",
          [] {
            json c = json::object();
            for (int i = 0; i < 20; ++i) c["k" + std::to_string(i)] = std::string(4000, 'v');
            return c;
          }()}}}},
  };
  for (const auto& profile : bad) {
    auto r = client_->request({{"type", "save"}, {"profile", profile}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->contains("error")) << profile.dump();
    EXPECT_EQ((*r)["error"]["domain"], "NEVPNErrorDomain");
  }
}

TEST_F(NetextdTest, AUidsProfilesAreBoundedWhateverAppIdentifiersItNames) {
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(save().empty()) << i;
  RawClient other(daemon_->socketPath());
  ASSERT_TRUE(other.hello("org.example.other"));
  auto r = other.request({{"type", "save"}, {"profile", profileRecord()}});
  ASSERT_TRUE(r && r->contains("error"));
  EXPECT_EQ((*r)["error"]["code"], 5);
  // Rewriting one that exists is still allowed.
  const std::string id = (*client_->request({{"type", "loadAll"}}))["profiles"][0]["identifier"];
  json record = profileRecord();
  record["identifier"] = id;
  r = client_->request({{"type", "save"}, {"profile", record}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("error"));
}

TEST_F(NetextdTest, StartDeliversOptionsRelaysMessagesAndStops) {
  activate();
  const std::string id = save();
  const json options = {
      {"configuration-v1", "[Interface]\nPrivateKey = secret\n"}, {"count", 5}, {"flag", true}};
  start(id, options);
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  EXPECT_EQ((*client_->request({{"type", "load"}, {"identifier", id}}))["profile"]["status"],
            kConnected);

  auto delivered = message(id, "options");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(json::parse(delivered->get<std::string>()), options);
  EXPECT_EQ(message(id, "echo:hello"), json("hello"));
  EXPECT_EQ(message(id, "none"), json(nullptr));
  // A message the app wants no reply to reaches the provider without a completion handler.
  auto r = client_->request({{"type", "sendMessage"},
                             {"identifier", id},
                             {"data", wire::encodeBase64("echo:x")},
                             {"wantsReply", false}});
  ASSERT_TRUE(r && (*r)["data"].is_null());
  EXPECT_EQ(message(id, "last-had-completion"), json("0"));
  EXPECT_EQ(message(id, "echo:y"), json("y"));
  EXPECT_EQ(message(id, "last-had-completion"), json("1"));

  // The provider runs with a fixed name, a minimal environment, /dev/null on
  // stdin and stdout, its control socket on 3, and none of netextd's other
  // descriptors (its clients' sockets among them).
  auto process = message(id, "process");
  ASSERT_TRUE(process);
  const json started = json::parse(process->get<std::string>());
  EXPECT_EQ(started["argv0"], "harbrix-provider");
  json environment = json::array({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
#ifdef __SANITIZE_ADDRESS__
  // A sanitizer build hands on its options and nothing else.
  for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(variable))
      environment.push_back(std::string(variable) + "=" + value);
  }
#endif
  EXPECT_EQ(started["env"], environment);
  EXPECT_EQ(started["fds"]["0"], "/dev/null");
  EXPECT_EQ(started["fds"]["1"], "/dev/null");
  EXPECT_EQ(started["fds"]["3"].get<std::string>().rfind("socket:", 0), 0u);
  for (const auto& [fd, target] : started["fds"].items()) {
    if (std::stoi(fd) > 3) {
      EXPECT_EQ(target.get<std::string>().rfind("anon_inode:", 0), 0u) << fd << " " << target;
    }
  }

  // Starting again while up is accepted and changes nothing.
  auto again = client_->request({{"type", "start"}, {"identifier", id}, {"options", options}});
  EXPECT_FALSE(again->contains("error"));

  ASSERT_FALSE(client_->request({{"type", "stop"}, {"identifier", id}})->contains("error"));
  EXPECT_TRUE(waitStatus(*client_, id, kDisconnecting));
  EXPECT_TRUE(waitStatus(*client_, id, kDisconnected));
  EXPECT_EQ(message(id, "echo:late"), json(nullptr));

  // The secret went to the provider only: nothing on disk holds it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_->path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "harbrix-tunnel") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.find("PrivateKey = secret"), std::string::npos) << entry.path();
  }
}

TEST_F(NetextdTest, TheStartOptionsLeaveNoCopyInTheDaemonsMemory) {
  activate();
  const std::string id = save();
  // Unique to this run, so that no other copy (the test's own) is in netextd.
  const std::string mark = std::to_string(::getpid()) + "-mark-" + std::to_string(::time(nullptr));
  const std::string secret = "PrivateKey = " + mark;
  // As long as a real configuration, so that its buffers are not all reused at once.
  const std::string configuration = "[Interface]\n" + secret + "\nAddress = 10.0.0.2/32\n" +
                                    "[Peer]\nPublicKey = " + std::string(44, 'p') +
                                    "\nAllowedIPs = 0.0.0.0/0\n" + "Endpoint = 192.0.2.1:51820\n";
  const auto ownCopies = countInMemory(::getpid(), mark);
  if (!ownCopies || *ownCopies == 0) GTEST_SKIP() << "cannot read process memory here";
  start(id, {{"configuration-v1", configuration}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  // Looked for without its start: a freed block's first bytes hold the allocator's links.
  auto found = countInMemory(daemon_->pid(), mark);
  if (!found) GTEST_SKIP() << "cannot read netextd's memory here";
  EXPECT_EQ(*found, 0);
}

TEST_F(NetextdTest, ProviderOutcomesEndInTheRightStatus) {
  activate();
  const std::string id = save();
  struct Case {
    const char* start;
    const char* then;  // app message sent once connected, or nullptr
    bool connects;
  };
  const Case cases[] = {
      {"fail", nullptr, false},       // start error: back to disconnected
      {"crash", nullptr, false},      // crash during start
      {"exit", nullptr, false},       // exit during start
      {"garbage", nullptr, false},    // garbage on the control socket
      {"complete", "crash", true},    // crash while connected
      {"complete", "garbage", true},  // garbage while connected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "/" + (c.then ? c.then : "-"));
    start(id, {{"start", c.start}});
    if (c.connects) {
      ASSERT_TRUE(waitStatus(*client_, id, kConnected));
      EXPECT_EQ(message(id, c.then), json(nullptr));
    }
    ASSERT_TRUE(waitStatus(*client_, id, kDisconnected));
  }
  // The daemon keeps serving, and a new start works.
  start(id, {{"start", "complete"}});
  EXPECT_TRUE(waitStatus(*client_, id, kConnected));
}

TEST_F(NetextdTest, RemovingARunningProfileEndsItsTunnelAndLeavesItInvalid) {
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  auto r = client_->request({{"type", "remove"}, {"identifier", id}});
  ASSERT_TRUE(r && !r->contains("error"));
  ASSERT_TRUE(waitStatus(*client_, id, 0));
  // The tunnel's end is not reported afterwards as a plain disconnect.
  EXPECT_FALSE(client_->waitEvent("status", "identifier", id, std::chrono::milliseconds(500)));
  // And the one tunnel slot is free again.
  const std::string next = save();
  start(next, {{"start", "complete"}});
  EXPECT_TRUE(waitStatus(*client_, next, kConnected));
}

TEST_F(NetextdTest, StopIsBoundedForAStalledProvider) {
  activate();
  const std::string id = save();
  for (const char* mode : {"stall", "complete"}) {
    SCOPED_TRACE(mode);
    // "stall" at start leaves it connecting; "complete" with a stalling stop.
    start(id, {{"start", mode}, {"stop", "stall"}});
    if (std::string(mode) == "complete") {
      ASSERT_TRUE(waitStatus(*client_, id, kConnected));
    }
    client_->request({{"type", "stop"}, {"identifier", id}});
    EXPECT_TRUE(waitStatus(*client_, id, kDisconnecting));
    EXPECT_TRUE(waitStatus(*client_, id, kDisconnected, std::chrono::seconds(3)));
  }
}

TEST_F(NetextdTest, OneTunnelAtATimeAndDisabledProfilesDoNotStart) {
  activate();
  const std::string first = save();
  const std::string second = save();
  const std::string disabled = save(false);
  start(first, {{"start", "complete"}});
  auto r =
      client_->request({{"type", "start"}, {"identifier", second}, {"options", json::object()}});
  ASSERT_TRUE(r->contains("error"));
  EXPECT_EQ((*r)["error"]["code"], 3);
  client_->request({{"type", "stop"}, {"identifier", first}});
  ASSERT_TRUE(waitStatus(*client_, first, kDisconnected));
  r = client_->request({{"type", "start"}, {"identifier", disabled}, {"options", json::object()}});
  ASSERT_TRUE(r->contains("error"));
  EXPECT_EQ((*r)["error"]["code"], 2);
}

TEST_F(NetextdTest, ProvidersMustBeOwnedByRootAndNotWritableByOthers) {
  // A group-writable source is refused at activation.
  auto loose = makeAppBundle(dir_->path(), "Loose", kTestExtensionId, "1", 0775);
  auto r = client_->request(
      {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", loose.string()}});
  ASSERT_TRUE(r->contains("error"));
  EXPECT_EQ((*r)["error"]["domain"], "OSSystemExtensionErrorDomain");
  EXPECT_EQ((*r)["error"]["code"], 8);

  // A copy in the registry made group-writable afterwards is never run.
  activate();
  const std::string id = save();
  const auto copy = daemon_->registryDir() / (std::string(kTestExtensionId) + ".systemextension") /
                    "harbrix-tunnel";
  ASSERT_EQ(::chmod(copy.c_str(), 0775), 0);
  r = client_->request({{"type", "start"}, {"identifier", id}, {"options", json::object()}});
  ASSERT_TRUE(r->contains("error"));
  EXPECT_EQ((*r)["error"]["code"], 1);
  EXPECT_FALSE(client_->waitEvent("status", "identifier", id, std::chrono::milliseconds(200)));
}

TEST_F(NetextdTest, AnotherUidCanNeitherSeeNorTouchAProfile) {
  activate();
  const auto appBundle = bundle();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));

  const pid_t child = ::fork();
  if (child == 0) {
    // Never back into the test runner: an exception ends the child too.
    try {
      // Checks run in the child under uid 65534, a member of the permitted
      // group; its exit code says which failed.
      if (!becomeNobody({permittedGid()})) ::_exit(10);
      RawClient other(daemon_->socketPath());
      if (!other.connected() || !other.hello()) ::_exit(11);
      if (!other.request({{"type", "loadAll"}}).value()["profiles"].empty()) ::_exit(12);
      for (const char* type : {"load", "start", "stop", "remove", "sendMessage"}) {
        auto r = other.request(
            {{"type", type}, {"identifier", id}, {"data", ""}, {"options", json::object()}});
        if (!r || !r->contains("error")) ::_exit(13);
      }
      // No status events of the other user's tunnel reach it either.
      if (other.waitEvent("status", "", nullptr, std::chrono::milliseconds(100))) ::_exit(14);
      // Having activated the extension (replacing the copy) does not let it end
      // the tunnel by removing the extension.
      other.send({{"type", "activate"},
                  {"id", 1},
                  {"identifier", kTestExtensionId},
                  {"bundle", appBundle.string()}});
      if (!other.waitEvent("replacement", "request", 1)) ::_exit(15);
      other.send({{"type", "replaceAnswer"}, {"request", 1}, {"replace", true}});
      auto activated = other.read();
      if (!activated || activated->contains("error")) ::_exit(16);
      auto r = other.request({{"type", "deactivate"}, {"identifier", kTestExtensionId}});
      if (!r || !r->contains("error") || (*r)["error"]["code"] != 13) ::_exit(17);
      ::_exit(0);
    } catch (...) {
      ::_exit(20);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(message(id, "echo:still"), json("still"));
}

TEST_F(NetextdTest, BadInputGetsAnErrorOrAClosedConnectionAndOthersAreServed) {
  // Answered with an error, connection kept.
  auto r = client_->request({{"type", "frobnicate"}});
  ASSERT_TRUE(r && r->contains("error"));
  EXPECT_EQ((*r)["error"]["code"], 2);
  r = client_->request({{"identifier", "x"}});
  ASSERT_TRUE(r && r->contains("error"));
  r = client_->request({{"type", "sendMessage"}, {"identifier", "nope"}, {"data", "!!"}});
  ASSERT_TRUE(r && r->contains("error"));

  // A client that has not said hello may not touch profiles.
  RawClient anonymous(daemon_->socketPath());
  r = anonymous.request({{"type", "loadAll"}});
  ASSERT_TRUE(r && r->contains("error"));

  // Closed: each breaks the stream.
  const std::string frames[] = {
      std::string("\x00\x00\x00\x03{{{", 7),                      // not JSON
      std::string("\x00\x00\x00\x02[]", 6),                       // not an object
      std::string("\xff\xff\xff\xff", 4),                         // oversized length
      std::string("\x00\x00\x00\x40", 4) + std::string(64, '['),  // nested too deep
  };
  for (const auto& frame : frames) {
    RawClient bad(daemon_->socketPath());
    bad.sendRaw(frame);
    EXPECT_TRUE(bad.closedByPeer());
  }
  // Gone mid-request: half a frame, then close.
  {
    RawClient leaving(daemon_->socketPath());
    leaving.sendRaw(std::string("\x00\x00\x01\x00{\"type\":", 12));
  }
  // Others are still served.
  EXPECT_TRUE(client_->request({{"type", "loadAll"}}));
  RawClient fresh(daemon_->socketPath());
  EXPECT_TRUE(fresh.hello());
}

TEST_F(NetextdTest, ManyConnectionsOfOneUserDoNotLockOthersOut) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Never back into the test runner: an exception ends the child too.
    try {
      ::close(ready[0]);
      ::close(done[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      std::vector<std::unique_ptr<RawClient>> held;
      for (int i = 0; i < 160; ++i)
        held.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
      // Every connection reached the daemon before the parent looks.
      if (!held.back()->connected()) ::_exit(11);
      held.front()->hello();
      [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
      char c;
      [[maybe_unused]] auto n = ::read(done[0], &c, 1);  // holds them until the parent is done
      ::_exit(0);
    } catch (...) {
      ::_exit(20);
    }
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // No ASSERT before the child is released: it would hold its connections on.
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  RawClient fresh(daemon_->socketPath());
  EXPECT_TRUE(fresh.hello());
  EXPECT_TRUE(client_->request({{"type", "loadAll"}}));
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(NetextdTest, AClientThatNeverReadsIsDroppedAndOthersAreServed) {
  // Replies of about 60 KiB each, far more of them than the daemon queues.
  json record = profileRecord();
  json configuration = json::object();
  for (int i = 0; i < 15; ++i) configuration["k" + std::to_string(i)] = std::string(4000, 'v');
  record["protocol"]["providerConfiguration"] = configuration;
  ASSERT_FALSE(client_->request({{"type", "save"}, {"profile", record}})->contains("error"));
  RawClient slow(daemon_->socketPath());
  slow.send({{"type", "hello"}, {"appIdentifier", kTestAppId}});
  for (int i = 0; i < 200; ++i) slow.send({{"type", "loadAll"}, {"id", i + 1}});
  EXPECT_TRUE(client_->request({{"type", "loadAll"}}));
  EXPECT_TRUE(slow.hungUpUnread());
  RawClient fresh(daemon_->socketPath());
  EXPECT_TRUE(fresh.hello());
}

TEST_F(NetextdTest, AnUnansweredReplacementQuestionLeavesWithItsClient) {
  activate();
  const auto newer = makeAppBundle(dir_->path(), "Newer", kTestExtensionId, "2");
  {
    RawClient leaving(daemon_->socketPath());
    leaving.send({{"type", "activate"},
                  {"id", 1},
                  {"identifier", kTestExtensionId},
                  {"bundle", newer.string()}});
    auto question = leaving.waitEvent("replacement", "request", 1);
    ASSERT_TRUE(question);
    EXPECT_EQ((*question)["existing"]["bundleVersion"], "1");
    EXPECT_EQ((*question)["replacement"]["bundleVersion"], "2");
  }
  // The question went with its client; another client's request is asked afresh and answered.
  RawClient next(daemon_->socketPath());
  next.send({{"type", "activate"},
             {"id", 7},
             {"identifier", kTestExtensionId},
             {"bundle", newer.string()}});
  ASSERT_TRUE(next.waitEvent("replacement", "request", 7));
  next.send({{"type", "replaceAnswer"}, {"request", 7}, {"replace", true}});
  auto reply = next.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["reply"], 7);
  EXPECT_EQ((*reply)["result"], "completed");
  // An answer to a question never asked changes nothing.
  next.send({{"type", "replaceAnswer"}, {"request", 99}, {"replace", true}});
  EXPECT_TRUE(next.request({{"type", "loadAll"}}));
}

}  // namespace
}  // namespace harbrix::testing
