// Channels that share their reads (ReadShare): however one's turn ends with
// the share spent, the others waiting are served, and a channel whose peer
// left while it waited is let go at once.

#include "platform/netext/framed_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbrix::platform {
namespace {

using nlohmann::json;

// What the share allows per round: each large message costs about three.
constexpr std::size_t kRound = 4096;

// One channel of the share and its peer's end, which the test holds.
struct Connection {
  UniqueFd peer;
  std::shared_ptr<FramedChannel> channel;
  int handled = 0;
  std::optional<std::string> closedFor;
  // Messages the others had handled when this one was closed.
  int othersHandledThen = -1;
};

class SharedReads : public ::testing::Test {
 protected:
  // A channel of the share whose handler counts each message, then calls
  // `onMessage`.
  Connection& open(std::function<void(Connection&)> onMessage = {}) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    connections_.push_back(std::make_unique<Connection>());
    Connection* c = connections_.back().get();
    c->peer.reset(pair[1]);
    c->channel = FramedChannel::create(loop_, UniqueFd(pair[0]));
    c->channel->shareReads(share_);
    c->channel->start(
        [c, onMessage](const json&, UniqueFd) {
          ++c->handled;
          if (onMessage) onMessage(*c);
        },
        [this, c](const std::string& reason) {
          c->closedFor = reason;
          c->othersHandledThen = handledByAll() - c->handled;
        });
    return *c;
  }

  int handledByAll() const {
    int n = 0;
    for (const auto& c : connections_) n += c->handled;
    return n;
  }

  // Sends `count` messages of about three rounds each from `c`'s peer; the
  // first promises a descriptor when `promise`.
  static void sendLarge(Connection& c, int count, bool promise = false) {
    for (int i = 0; i < count; ++i) {
      json message = {{"n", i}, {"pad", std::string(3 * kRound - 600, 'x')}};
      if (promise && i == 0) message["fd"] = true;
      const auto frame = encodeFrame(message);
      ASSERT_TRUE(frame);
      ASSERT_EQ(::send(c.peer.get(), frame->data(), frame->size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(frame->size()));
    }
  }

  // Runs the loop until `done`, doing `between` before each step; false
  // when it went still first (the limit only turns a hang into a failure).
  bool runUntil(const std::function<bool()>& done, const std::function<void()>& between = {}) {
    while (!done()) {
      if (between) between();
      if (loop_.run_one_for(std::chrono::seconds(10)) == 0) return false;
    }
    return true;
  }

  // Whether `c`'s channel let its socket go: the peer's end says so at once.
  static bool peerSeesTheEnd(const Connection& c) {
    pollfd p{c.peer.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

  ~SharedReads() override {
    // Closed while the loop is still there, so that their cancelled waits
    // end on it and let go of the channels.
    for (auto& c : connections_) c->channel->close();
    loop_.restart();
    loop_.poll();
  }

  asio::io_context loop_;
  std::shared_ptr<ReadShare> share_ = ReadShare::create(loop_, kRound);
  std::vector<std::unique_ptr<Connection>> connections_;
};

// How the turn of the channel that spent the share ends, right after its
// first (large) message.
enum class Ending {
  closedByItsOwner,    // the owner drops it (a refused request)
  replyUndeliverable,  // its peer reads no more, so the reply fails
  descriptorMissing,   // the message promised a descriptor that never came
  repliesPileUp,       // its peer does not read yet: paused, not closed
};

class TurnEndingTest : public SharedReads, public ::testing::WithParamInterface<Ending> {};

TEST_P(TurnEndingTest, TheOthersWaitingAreServedAndAClosedChannelIsLetGo) {
  const Ending ending = GetParam();
  Connection& spender = open([&](Connection& c) {
    if (c.handled != 1) return;
    if (ending == Ending::closedByItsOwner) c.channel->close();
    if (ending == Ending::replyUndeliverable) c.channel->send({{"reply", 1}});
    if (ending == Ending::repliesPileUp) {
      // Past what a peer may leave unread before its requests wait.
      for (int i = 0; i < 3; ++i)
        c.channel->send({{"pad", std::string(kMaxFrameBytes - 100, 'r')}});
    }
  });
  Connection& b = open();
  Connection& c = open();
  // The others have more to send than one turn each can read.
  sendLarge(b, 4);
  sendLarge(c, 4);
  sendLarge(spender, 2, ending == Ending::descriptorMissing);
  if (ending == Ending::replyUndeliverable) ::shutdown(spender.peer.get(), SHUT_RD);

  const bool closes = ending != Ending::repliesPileUp;
  const auto othersServed = [&] {
    return b.handled == 4 && c.handled == 4 && (!closes || !spender.channel->isOpen());
  };
  ASSERT_TRUE(runUntil(othersServed)) << b.handled << ", " << c.handled << " of 4 handled";
  if (closes) {
    EXPECT_TRUE(peerSeesTheEnd(spender));
    EXPECT_EQ(spender.handled, ending == Ending::descriptorMissing ? 0 : 1);
    if (ending == Ending::replyUndeliverable) {
      EXPECT_EQ(spender.closedFor, "write failed");
    }
    if (ending == Ending::descriptorMissing) {
      EXPECT_EQ(spender.closedFor, "descriptor missing");
    }
    return;
  }
  // Paused meanwhile; served on as soon as its peer reads.
  EXPECT_EQ(spender.handled, 1);
  const auto readReplies = [&] {
    char buffer[64 * 1024];
    while (::recv(spender.peer.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  };
  EXPECT_TRUE(runUntil([&] { return spender.handled == 2; }, readReplies));
  EXPECT_TRUE(spender.channel->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Endings, TurnEndingTest,
                         ::testing::Values(Ending::closedByItsOwner, Ending::replyUndeliverable,
                                           Ending::descriptorMissing, Ending::repliesPileUp),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::closedByItsOwner:
                               return std::string("ClosedByItsOwner");
                             case Ending::replyUndeliverable:
                               return std::string("ReplyUndeliverable");
                             case Ending::descriptorMissing:
                               return std::string("DescriptorMissing");
                             case Ending::repliesPileUp:
                               return std::string("RepliesPileUp");
                           }
                           return std::string();
                         });

// How the peer of a channel waiting for its turn leaves: it closes (true), or
// only stops sending (false), the control: it still reads, so it is served
// in its turn.
class LeavingPeerTest : public SharedReads, public ::testing::WithParamInterface<bool> {};

TEST_P(LeavingPeerTest, OneThatClosesWhileWaitingIsLetGoAtOnce) {
  const bool closes = GetParam();
  Connection& leaving = open([](Connection& c) { c.channel->send({{"reply", 1}}); });
  Connection& b = open();
  Connection& c = open();
  sendLarge(b, 4);
  sendLarge(c, 4);
  // More than a round: it waits for a turn before its message is whole.
  sendLarge(leaving, 1);
  if (closes)
    leaving.peer.reset();
  else
    ::shutdown(leaving.peer.get(), SHUT_WR);

  ASSERT_TRUE(runUntil([&] { return b.handled == 4 && c.handled == 4 && leaving.closedFor; }));
  EXPECT_EQ(leaving.closedFor, "closed by peer");
  if (closes) {
    // Before the others were through, and without reading on.
    EXPECT_EQ(leaving.handled, 0);
    EXPECT_LT(leaving.othersHandledThen, 8);
  } else {
    EXPECT_EQ(leaving.handled, 1);
    EXPECT_TRUE(peerSeesTheEnd(leaving));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, LeavingPeerTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("Closes") : std::string("StopsSending");
});

}  // namespace
}  // namespace harbrix::platform
