// netextd under attack from local accounts: the bounds on what a client or
// the provider can make the daemon take in, hold or wait for: frames,
// requests, connections, starts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "netextd_flood.h"
#include "netextd_test.h"
#include "platform/netext/message_codec.h"
#include "platform/service/netext_service.h"
#include "process_watch.h"

namespace harbrix::testing {
namespace {

TEST_F(SecurityTest, WhatDoesNotFitAFrameIsAnsweredWithAnError) {
  // 32 profiles of about 60 KiB: their list does not fit one frame.
  json record = profileRecord();
  json configuration = json::object();
  for (int i = 0; i < 15; ++i) configuration["k" + std::to_string(i)] = std::string(4000, 'v');
  record["protocol"]["providerConfiguration"] = configuration;
  std::string id;
  for (int i = 0; i < 32; ++i) {
    auto saved = client_->request({{"type", "save"}, {"profile", record}});
    ASSERT_TRUE(saved && !saved->contains("error"));
    id = (*saved)["profile"]["identifier"];
  }
  auto all = client_->request({{"type", "loadAll"}});
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->contains("error")) << all->dump().substr(0, 200);
  EXPECT_EQ((*all)["error"]["domain"], "HarbrixNetextProtocol");
  EXPECT_EQ((*all)["error"]["code"], 5);
  // One of them alone is answered.
  ASSERT_FALSE(client_->request({{"type", "load"}, {"identifier", id}})->contains("error"));

  // Start options that fit the client's frame but not the provider's: numbers
  // written short that the daemon writes out in full ("1e9" is
  // "1000000000.0"). The start fails instead of waiting for ever.
  activate();
  std::string numbers = "1e9";
  for (int i = 0; i < 100000; ++i) numbers += ",1e9";
  const std::string text =
      R"({"type":"start","id":77,"identifier":")" + id + R"(","options":{"p":[)" + numbers + "]}}";
  ASSERT_LT(text.size(), platform::kMaxFrameBytes);
  const std::string frame =
      std::string{static_cast<char>(text.size() >> 24), static_cast<char>(text.size() >> 16),
                  static_cast<char>(text.size() >> 8), static_cast<char>(text.size())} +
      text;
  client_->sendRaw(frame);
  std::optional<json> r;
  while ((r = client_->read()) && !r->contains("reply")) {
  }
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reply"], 77);
  ASSERT_TRUE(r->contains("error")) << r->dump().substr(0, 200);
  EXPECT_EQ((*r)["error"]["code"], 3);
  // And the slot is free: a start that fits connects.
  start(id, {{"start", "complete"}});
  EXPECT_TRUE(waitStatus(*client_, id, kConnected));
}

TEST_F(SecurityTest, StartsAndSilentConnectionsAreBoundedAndRootIsNeverCappedOut) {
  TempDir other;
  NetextdOptions options = daemonOptions();
  options.helloTimeoutMs = 300;
  options.startTimeoutMs = 300;
  NetextdProcess daemon(other.path(), options);
  ASSERT_TRUE(daemon.running());
  RawClient root(daemon.socketPath());
  ASSERT_TRUE(root.hello());
  // Silent: closed; the one that said hello stays served.
  RawClient silent(daemon.socketPath());
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(root.request({{"type", "loadAll"}}));

  // A provider that never completes its start ends disconnected.
  const auto app = makeAppBundle(other.path(), "Harbrix App", kTestExtensionId, "1");
  ASSERT_FALSE(
      root.request(
              {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", app.string()}})
          ->contains("error"));
  auto saved = root.request({{"type", "save"}, {"profile", profileRecord()}});
  const std::string id = (*saved)["profile"]["identifier"];
  ASSERT_FALSE(
      root.request({{"type", "start"}, {"identifier", id}, {"options", {{"start", "stall"}}}})
          ->contains("error"));
  EXPECT_TRUE(waitStatus(root, id, kConnecting));
  EXPECT_TRUE(waitStatus(root, id, kDisconnected));

  // Root holds more connections than any other uid may.
  std::vector<std::unique_ptr<RawClient>> many;
  for (std::size_t i = 0; i < 24; ++i) {
    many.push_back(std::make_unique<RawClient>(daemon.socketPath()));
    ASSERT_TRUE(many.back()->hello()) << i;
  }
}

TEST_F(SecurityTest, ConnectionsOfOtherUidsNeverLockOutRootOrTheGroup) {
  // Eight uids outside the group hold (nearly) the most connections any uid
  // may, all of them said hello: with root's, every connection the daemon
  // serves to all comers (128).
  constexpr int kUids = 8;
  constexpr int kPerUid = 16;
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  std::vector<pid_t> holders;
  for (int u = 0; u < kUids; ++u) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(release[1]);
      const uid_t uid = 60001 + u;
      bool served = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
      std::vector<std::unique_ptr<RawClient>> held;
      for (int i = 0; served && i < (u + 1 < kUids ? kPerUid : kPerUid - 1); ++i) {
        held.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
        served = served && held.back()->hello();
      }
      const char byte = served ? 'r' : 'f';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      char ignored;
      while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    holders.push_back(child);
  }
  ::close(ready[1]);
  ::close(release[0]);
  int holding = 0;
  // One byte from each holder, which keeps its end open until released.
  for (int heard = 0; heard < kUids; ++heard) {
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) break;
    holding += byte == 'r' ? 1 : 0;
  }
  ::close(ready[0]);
  EXPECT_EQ(holding, kUids);

  // Control: one more connection outside the group is refused.
  EXPECT_EQ(runAs(60100, {},
                  [&] {
                    RawClient other(daemon_->socketPath());
                    return other.closedByPeer() ? 0 : 1;
                  }),
            0);
  // Root gets its connections, more than any uid's cap.
  std::vector<std::unique_ptr<RawClient>> roots;
  for (int i = 0; i < kPerUid + 4; ++i) {
    roots.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
    EXPECT_TRUE(roots.back()->hello()) << i;
  }
  // A member gets as many as its own cap allows, and no more.
  EXPECT_EQ(runAs(65534, {permittedGid()},
                  [&] {
                    std::vector<std::unique_ptr<RawClient>> member;
                    for (int i = 0; i < kPerUid; ++i) {
                      member.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
                      if (!member.back()->hello()) return 1;
                    }
                    if (!member.front()->request({{"type", "loadAll"}})) return 2;
                    RawClient beyond(daemon_->socketPath());
                    return beyond.closedByPeer() ? 0 : 3;
                  }),
            0);
  EXPECT_TRUE(client_->request({{"type", "loadAll"}}));

  ::close(release[1]);
  for (pid_t child : holders) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(SecurityTest, APipeliningClientIsServedAsItReadsAndRootInTurn) {
  // Replies of about 60 KiB each.
  json record = profileRecord();
  json configuration = json::object();
  for (int i = 0; i < 15; ++i) configuration["k" + std::to_string(i)] = std::string(4000, 'v');
  record["protocol"]["providerConfiguration"] = configuration;
  ASSERT_FALSE(client_->request({{"type", "save"}, {"profile", record}})->contains("error"));
  constexpr int kRequests = 1400;  // about 84 MB of replies
  RawClient greedy(daemon_->socketPath());
  ASSERT_TRUE(greedy.hello());
  std::string burst;
  for (int i = 1; i <= kRequests; ++i)
    burst += platform::encodeFrame({{"type", "loadAll"}, {"id", i}})->view();
  greedy.sendRaw(burst);
  // Root is answered while the greedy client's requests are still queued (the
  // bound only guards against a daemon busy with all of them first).
  RawClient root(daemon_->socketPath());
  ASSERT_TRUE(root.hello());
  EXPECT_TRUE(root.request({{"type", "loadAll"}}, std::chrono::seconds(20)));
  // The greedy client gets every answer, in order, as it reads them.
  for (int i = 1; i <= kRequests; ++i) {
    auto r = greedy.read(std::chrono::seconds(20));
    ASSERT_TRUE(r) << i;
    ASSERT_EQ((*r)["reply"], i);
    ASSERT_EQ((*r)["profiles"].size(), 1u);
  }
}

TEST_F(SecurityTest, LargeRequestsFromManyConnectionsDoNotStarveRoot) {
  using platform::NetextService;
  // Sixteen connections of one uid send the largest requests it may, in bytes
  // and in values, as fast as the daemon takes them.
  constexpr int kConnections = 16;
  Flood flood(daemon_->socketPath(), 65534, kConnections,
              heavyRequestFrame(NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues));
  ASSERT_TRUE(flood.waitReplies(4 * kConnections));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The flood's answers from here on wait unread in its sockets, where they
    // are counted exactly.
    flood.pauseReading();
    RawClient root(daemon_->socketPath());
    const std::uint64_t before = flood.unreadReplies();
    root.send({{"type", "hello"}, {"id", 1}, {"appIdentifier", kTestAppId}});
    pollfd answered{root.nativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 20000), 1);
    const std::uint64_t meanwhile = flood.unreadReplies() - before;
    auto reply = root.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["reply"], 1);
    // Root waited for fewer of the flood's requests than one per connection:
    // the uid's connections take turns at one share of the loop. (Each taking
    // its own turn, they answered some 30 to 60 meanwhile.)
    EXPECT_LT(meanwhile, static_cast<std::uint64_t>(kConnections));
    flood.resumeReading();
    // Control: the flood is served all along, only not ahead of root.
    ASSERT_TRUE(flood.waitReplies(flood.replies() + kConnections));
  }
  EXPECT_EQ(flood.ended(), 0);

  // A byte or a value beyond those limits ends a connection of any uid but
  // root (this one holds no connection yet) before the request is read; root
  // may send such requests.
  const std::string heavier[] = {
      heavyRequestFrame(NetextService::kMaxRequestBytes + 1, NetextService::kMaxRequestValues),
      heavyRequestFrame(NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues + 8)};
  for (const auto& frame : heavier) {
    EXPECT_EQ(runAs(65533, {},
                    [&] {
                      RawClient other(daemon_->socketPath());
                      if (!other.hello()) return 1;
                      other.sendRaw(frame);
                      return other.closedByPeer() ? 0 : 2;
                    }),
              0);
    client_->sendRaw(frame);
    auto answer = client_->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["reply"], 1);
  }
}

TEST_F(SecurityTest, ConnectionsThatSendAndLeaveAreLetGoAndTheirUidServed) {
  using platform::NetextService;
  constexpr int kConnections = NetextService::kMaxClientsPerUid;
  const std::string frame =
      heavyRequestFrame(NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues);
  const std::size_t idle = openDescriptors(daemon_->pid());
  // As many connections as the uid may hold send four of the largest
  // requests each and close without reading a reply: the daemon reads on
  // until every one was sent...
  EXPECT_TRUE(sendAndLeave(daemon_->socketPath(), 65534, kConnections, frame, 4));
  // ... and keeps none of them.
  EXPECT_TRUE(eventually([&] { return openDescriptors(daemon_->pid()) == idle; }))
      << openDescriptors(daemon_->pid()) << " open, " << idle << " when idle";
  // As many that read their replies, until they leave all at once.
  {
    Flood flood(daemon_->socketPath(), 65534, kConnections, frame);
    ASSERT_TRUE(flood.waitReplies(4 * kConnections));
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors(daemon_->pid()) == idle; }))
      << openDescriptors(daemon_->pid()) << " open, " << idle << " when idle";
  // The uid gets every connection it may hold again, and each is served.
  EXPECT_EQ(runAs(65534, {},
                  [&] {
                    std::vector<std::unique_ptr<RawClient>> again;
                    for (int i = 0; i < kConnections; ++i) {
                      again.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
                      if (!again.back()->hello()) return 1;
                    }
                    for (auto& c : again)
                      if (!c->request({{"type", "loadAll"}})) return 2;
                    return 0;
                  }),
            0);
}

TEST_F(SecurityTest, TheProviderIsHeldToTheCapsOfAClient) {
  using platform::NetextService;
  activate();
  const std::string id = save();
  struct Case {
    const char* what;
    std::size_t bytes;
    std::size_t values;
    bool ends;
  };
  // The first is the control: the same weight within the caps passes.
  const Case cases[] = {
      {"at the caps", NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues, false},
      {"a byte beyond", NetextService::kMaxRequestBytes + 1, NetextService::kMaxRequestValues,
       true},
      {"values beyond", NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues + 8,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(id, {{"start", "complete"}});
    ASSERT_TRUE(waitStatus(*client_, id, kConnected));
    const auto answer =
        message(id, "heavy:" + std::to_string(c.bytes) + ":" + std::to_string(c.values));
    if (c.ends) {
      // Ended before the message was read into a tree: the provider's
      // answer behind it never arrives.
      EXPECT_NE(answer, json("sent"));
      EXPECT_TRUE(waitStatus(*client_, id, kDisconnected));
    } else {
      EXPECT_EQ(answer, json("sent"));
      EXPECT_EQ(message(id, "echo:still"), json("still"));
      ASSERT_FALSE(client_->request({{"type", "stop"}, {"identifier", id}})->contains("error"));
      EXPECT_TRUE(waitStatus(*client_, id, kDisconnected));
    }
  }
}

}  // namespace
}  // namespace harbrix::testing
