// The Linux Tun and Bind on real devices and sockets inside private network
// namespaces: a TCP stream between two namespaces through two TUN devices
// joined by a packet-copying loop (as the engine joins them), checked byte
// for byte, with and without segmentation offload; UDP batches over
// loopback, with runs that leave as one segmented send.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/linux_bind.h"
#include "engine/linux_tun.h"
#include "event_wait.h"
#include "netns_pair.h"

namespace harbrix::engine {
namespace {

using namespace std::chrono_literals;
using netns::NetnsPair;

// Runs `f` on a thread that entered `ns` (a network namespace is a property
// of the thread; whatever f creates stays in ns when used elsewhere).
template <class F>
auto inNamespace(const std::string& ns, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  std::thread([&] {
    {
      const UniqueFd fd(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) std::abort();
    }
    task();
  }).join();
  return result.get();
}

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Copies every packet read from `from` to `to` until `from` is closed,
// checking that no packet is larger than the device's MTU.
void forward(Tun& from, Tun& to, std::atomic<std::size_t>& oversized,
             std::atomic<std::size_t>& packets) {
  constexpr std::size_t kOffset = kTunHeadroom;
  const std::size_t batch = from.batchSize();
  std::vector<std::vector<std::uint8_t>> storage(
      batch, std::vector<std::uint8_t>(kOffset + kMaxPacketSize));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(batch);
  std::vector<std::span<std::uint8_t>> out(batch);
  const auto mtu = static_cast<std::size_t>(from.mtu());
  for (;;) {
    const int n = from.read(bufs, sizes, kOffset);
    if (n == -EBADF) return;
    if (n < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (sizes[i] > mtu) ++oversized;
      out[i] = bufs[i].first(kOffset + sizes[i]);
    }
    packets += static_cast<std::size_t>(n);
    to.write(std::span(out.data(), static_cast<std::size_t>(n)), kOffset);
  }
}

// A TUN device made the way a VPN service would hand it over: opened
// elsewhere, without virtio-net headers.
std::unique_ptr<LinuxTun> adoptPlainTun(const std::string& name, int& error) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    error = -errno;
    return nullptr;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    error = -errno;
    return nullptr;
  }
  return LinuxTun::adopt(std::move(fd), error);
}

struct TunCase {
  const char* name;
  bool offloads;
  bool v6;
};

void PrintTo(const TunCase& c, std::ostream* out) {
  *out << c.name;
}

class LinuxTunNetns : public ::testing::TestWithParam<TunCase> {};

// The address the server listens on, in the right namespace.
sockaddr_storage serverAddress(bool v6, socklen_t& length) {
  sockaddr_storage storage{};
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(5201);
    in6->sin6_addr.s6_addr[0] = 0xfd;
    in6->sin6_addr.s6_addr[1] = 0x20;
    in6->sin6_addr.s6_addr[15] = 2;  // fd20::2
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(5201);
    in->sin_addr.s_addr = htonl(0x0acb0002);  // 10.203.0.2
    length = sizeof(sockaddr_in);
  }
  return storage;
}

TEST_P(LinuxTunNetns, CarriesATcpStreamIntactBetweenTwoDevices) {
  if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
  const bool offloads = GetParam().offloads;
  const bool v6 = GetParam().v6;
  NetnsPair net(offloads ? "tso" : "tun");
  const std::string leftName = netns::uniqueName("hxt"), rightName = netns::uniqueName("hxt");
  int error = 0;
  auto make = [&](const std::string& name) -> std::unique_ptr<LinuxTun> {
    if (offloads) return LinuxTun::create(name, LinuxTun::Options{1420, true}, error);
    auto tun = adoptPlainTun(name, error);
    return tun;
  };
  auto left = inNamespace(net.left(), [&] { return make(leftName); });
  ASSERT_TRUE(left) << error;
  auto right = inNamespace(net.right(), [&] { return make(rightName); });
  ASSERT_TRUE(right) << error;
  EXPECT_EQ(left->name(), leftName);
  EXPECT_EQ(left->offloads(), offloads);
  for (const auto& [ns, name, address] :
       {std::tuple{net.left(), leftName, v6 ? "fd20::1/64" : "10.203.0.1/24"},
        std::tuple{net.right(), rightName, v6 ? "fd20::2/64" : "10.203.0.2/24"}}) {
    std::vector<std::string> add = {"ip", "addr", "add", address, "dev", name};
    if (v6) add.push_back("nodad");  // usable at once
    ASSERT_EQ(net.run(ns, add).exitCode, 0);
    ASSERT_EQ(net.run(ns, {"ip", "link", "set", name, "mtu", "1420", "up"}).exitCode, 0);
  }
  EXPECT_EQ(left->mtu(), 1420);

  std::atomic<std::size_t> oversized{0}, packets{0};
  std::thread there([&] { forward(*left, *right, oversized, packets); });
  std::thread back([&] { forward(*right, *left, oversized, packets); });
  // A failed assertion below must still stop and join the copying threads:
  // a joinable thread's destructor would end the process before the
  // namespaces are deleted.
  struct StopForwarding {
    LinuxTun& left;
    LinuxTun& right;
    std::thread& there;
    std::thread& back;
    ~StopForwarding() {
      left.close();
      right.close();
      if (there.joinable()) there.join();
      if (back.joinable()) back.join();
    }
  } stopForwarding{*left, *right, there, back};

  // A listener on the right, a client on the left, 16 MiB of known bytes.
  socklen_t addressLength = 0;
  const sockaddr_storage server = serverAddress(v6, addressLength);
  const int family = v6 ? AF_INET6 : AF_INET;
  UniqueFd listener = inNamespace(net.right(), [&] {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&server), addressLength) != 0 ||
        ::listen(fd.get(), 1) != 0)
      fd.reset();
    return fd;
  });
  ASSERT_TRUE(listener) << std::strerror(errno);
  UniqueFd client = inNamespace(
      net.left(), [&] { return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
  ASSERT_TRUE(client);
  timeval timeout{10, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), addressLength), 0)
      << std::strerror(errno);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  ::setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const auto sent = randomBytes(16 << 20, 7);
  std::thread sender([&] {
    std::size_t done = 0;
    while (done < sent.size()) {
      const ssize_t n = ::send(client.get(), sent.data() + done,
                               std::min<std::size_t>(sent.size() - done, 1 << 20), MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(client.get(), SHUT_WR);
  });
  std::vector<std::uint8_t> received;
  received.reserve(sent.size());
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(accepted.get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  sender.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the stream arrived altered";
  EXPECT_EQ(oversized.load(), 0u) << "read() returned packets above the MTU";

  client.reset();
  accepted.reset();
  listener.reset();
  // close() must unblock the readers.
  const auto start = std::chrono::steady_clock::now();
  left->close();
  right->close();
  there.join();
  back.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::vector<std::uint8_t> buf(kTunHeadroom + kMaxPacketSize);
  std::span<std::uint8_t> one[] = {buf};
  std::size_t size = 0;
  EXPECT_EQ(left->read(one, std::span(&size, 1), kTunHeadroom), -EBADF);
  EXPECT_EQ(left->write(one, kTunHeadroom), -EBADF);
}

INSTANTIATE_TEST_SUITE_P(Devices, LinuxTunNetns,
                         ::testing::Values(TunCase{"OffloadsIPv4", true, false},
                                           TunCase{"OffloadsIPv6", true, true},
                                           TunCase{"PlainIPv4", false, false},
                                           TunCase{"PlainIPv6", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinuxTunNetnsAdopt, RefusesWhatIsNoTunDevice) {
  int error = 0;
  EXPECT_FALSE(LinuxTun::adopt(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)), error));
  EXPECT_NE(error, 0);
  EXPECT_FALSE(LinuxTun::adopt(UniqueFd(), error));
  EXPECT_EQ(error, -EBADF);
  EXPECT_FALSE(LinuxTun::create("name-far-too-long", {}, error));
  EXPECT_EQ(error, -EINVAL);
}

TEST(LinuxBindNetns, SendsAndReceivesBatchesOnBothFamilies) {
  if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
  NetnsPair net("bnd");
  ASSERT_EQ(net.run(net.left(), {"ip", "link", "set", "lo", "up"}).exitCode, 0);
  LinuxBind sender, receiver;
  std::uint16_t senderPort = 0, receiverPort = 0;
  std::vector<ReceiveFunc> senderFns, receiverFns;
  ASSERT_EQ(inNamespace(net.left(), [&] { return sender.open(0, senderPort, senderFns); }), 0);
  ASSERT_EQ(inNamespace(net.left(), [&] { return receiver.open(0, receiverPort, receiverFns); }),
            0);
  EXPECT_NE(senderPort, 0);
  EXPECT_EQ(receiver.open(0, receiverPort, receiverFns), -EBUSY);
  ASSERT_EQ(receiverFns.size(), 2u) << "an IPv4 and an IPv6 receiver";
  EXPECT_EQ(sender.setMark(0x1234), 0);

  // Runs of equal sizes (one segmented send each), a shorter tail, singles.
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 50; ++i) lengths.push_back(1200);
  lengths.push_back(300);
  for (std::size_t length : {1, 65, 1452, 1452, 9000, 1452}) lengths.push_back(length);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < lengths.size(); ++i)
    datagrams.push_back(randomBytes(lengths[i], static_cast<unsigned>(i)));
  std::vector<std::span<const std::uint8_t>> spans(datagrams.begin(), datagrams.end());

  for (const auto& [to, fn] :
       {std::pair{*Endpoint::parse("127.0.0.1:" + std::to_string(receiverPort)), 0},
        std::pair{*Endpoint::parse("[::1]:" + std::to_string(receiverPort)), 1}}) {
    SCOPED_TRACE(to.toString());
    ASSERT_EQ(sender.send(spans, to), 0);
    // Few buffers on the second round: a merged run of datagrams (UDP GRO)
    // then arrives over several calls.
    const std::size_t batch = fn == 0 ? LinuxBind::kBatch : 8;
    std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(65535));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(batch);
    std::vector<Endpoint> sources(batch);
    std::vector<std::vector<std::uint8_t>> got;
    while (got.size() < datagrams.size()) {
      // Bounded: everything was sent before, so a receive never waits long.
      auto result =
          std::async(std::launch::async, [&] { return receiverFns[fn](bufs, sizes, sources); });
      ASSERT_EQ(result.wait_for(2s), std::future_status::ready)
          << "datagrams missing after " << got.size();
      const int n = result.get();
      ASSERT_GT(n, 0);
      for (int i = 0; i < n; ++i) {
        got.emplace_back(bufs[i].begin(), bufs[i].begin() + static_cast<long>(sizes[i]));
        EXPECT_EQ(sources[i].port, senderPort);
        EXPECT_EQ(sources[i].v6, to.v6);
      }
    }
    EXPECT_TRUE(got == datagrams) << "datagrams altered, lost or reordered";
  }

  // close() unblocks a waiting receiver, later calls fail with -EBADF.
  std::vector<std::uint8_t> buf(65535);
  std::span<std::uint8_t> one[] = {buf};
  std::size_t size = 0;
  Endpoint source;
  std::promise<pid_t> receiverThread;
  auto blocked = std::async(std::launch::async, [&] {
    receiverThread.set_value(::gettid());
    return receiverFns[0](one, std::span(&size, 1), std::span(&source, 1));
  });
  // The receiver waits for datagrams before it is closed, not after.
  const pid_t tid = receiverThread.get_future().get();
#ifdef SYS_poll
  const bool waiting = netns::waitUntilBlockedIn(tid, {SYS_poll, SYS_ppoll});
#else
  const bool waiting = netns::waitUntilBlockedIn(tid, {SYS_ppoll});
#endif
  EXPECT_TRUE(waiting) << "the receiver never waited";
  receiver.close();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -EBADF);
  EXPECT_EQ(receiver.send(spans, *Endpoint::parse("127.0.0.1:9")), -EBADF);
  // And the Bind opens again (the engine's rebind after a network change).
  EXPECT_EQ(inNamespace(net.left(),
                        [&] { return receiver.open(receiverPort, receiverPort, receiverFns); }),
            0);
}

// A socket source (netextd's sockets, in the extension): the bind takes the
// UDP sockets it gives and binds them itself; where it gives none, or
// something else, the bind makes its own sockets and opens all the same.
struct SourceCase {
  const char* name;
  int type;   // of what the source gives: SOCK_DGRAM, SOCK_STREAM, 0 for nothing
  bool used;  // the bind takes it
};

void PrintTo(const SourceCase& c, std::ostream* out) {
  *out << c.name;
}

class LinuxBindSource : public ::testing::TestWithParam<SourceCase> {};

// The port `fd` is bound to, 0 when none.
std::uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  const auto bound = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address));
  return bound ? bound->port : 0;
}

TEST_P(LinuxBindSource, TakesTheSourcesUdpSocketsElseMakesItsOwn) {
  if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
  const SourceCase c = GetParam();
  NetnsPair net("bsrc");
  ASSERT_EQ(net.run(net.left(), {"ip", "link", "set", "lo", "up"}).exitCode, 0);
  std::vector<UniqueFd> given;  // the test's copies of what the source gave
  std::vector<int> families;
  LinuxBind bind([&](int family) {
    families.push_back(family);
    if (c.type == 0) return UniqueFd();
    UniqueFd socket(::socket(family, c.type | SOCK_CLOEXEC, 0));
    given.emplace_back(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    return socket;
  });
  std::uint16_t port = 0;
  std::vector<ReceiveFunc> fns;
  ASSERT_EQ(inNamespace(net.left(), [&] { return bind.open(0, port, fns); }), 0);
  EXPECT_EQ(fns.size(), 2u) << "an IPv4 and an IPv6 receiver";
  EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_INET6}));
  for (const auto& socket : given) EXPECT_EQ(boundPort(socket.get()), c.used ? port : 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, LinuxBindSource,
                         ::testing::Values(SourceCase{"UdpSockets", SOCK_DGRAM, true},
                                           SourceCase{"Nothing", 0, false},
                                           SourceCase{"TcpSockets", SOCK_STREAM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Over a link whose MTU is below the datagrams (a tunnel of 1420 over an
// underlay of 1280), a run that cannot be segmented is sent plainly and the
// kernel fragments each datagram; none may be lost.
TEST(LinuxBindNetns, RunsLargerThanThePathMtuArriveFragmented) {
  if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
  NetnsPair net("bmt");
  for (const auto& [ns, veth, address] : {std::tuple{net.left(), net.leftVeth(), "fd00::2/64"},
                                          std::tuple{net.right(), net.rightVeth(), "fd00::1/64"}}) {
    ASSERT_EQ(net.run(ns, {"ip", "link", "set", veth, "mtu", "1280"}).exitCode, 0);
    ASSERT_EQ(net.run(ns, {"ip", "-6", "address", "add", address, "dev", veth, "nodad"}).exitCode,
              0);
  }
  LinuxBind sender, receiver;
  std::uint16_t senderPort = 0, receiverPort = 0;
  std::vector<ReceiveFunc> senderFns, receiverFns;
  ASSERT_EQ(inNamespace(net.left(), [&] { return sender.open(0, senderPort, senderFns); }), 0);
  ASSERT_EQ(inNamespace(net.right(), [&] { return receiver.open(0, receiverPort, receiverFns); }),
            0);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (unsigned i = 0; i < 8; ++i) datagrams.push_back(randomBytes(1452, i));
  datagrams.push_back(randomBytes(60, 99));
  std::vector<std::span<const std::uint8_t>> spans(datagrams.begin(), datagrams.end());

  for (const auto& [to, fn] :
       {std::pair{*Endpoint::parse(std::string(NetnsPair::rightAddress) + ":" +
                                   std::to_string(receiverPort)),
                  0},
        std::pair{*Endpoint::parse("[fd00::1]:" + std::to_string(receiverPort)), 1}}) {
    SCOPED_TRACE(to.toString());
    ASSERT_EQ(sender.send(spans, to), 0);
    std::vector<std::vector<std::uint8_t>> storage(LinuxBind::kBatch,
                                                   std::vector<std::uint8_t>(65535));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(bufs.size());
    std::vector<Endpoint> sources(bufs.size());
    std::vector<std::vector<std::uint8_t>> got;
    while (got.size() < datagrams.size()) {
      auto result =
          std::async(std::launch::async, [&] { return receiverFns[fn](bufs, sizes, sources); });
      ASSERT_EQ(result.wait_for(5s), std::future_status::ready)
          << "datagrams missing after " << got.size();
      const int n = result.get();
      ASSERT_GT(n, 0);
      for (int i = 0; i < n; ++i)
        got.emplace_back(bufs[i].begin(), bufs[i].begin() + static_cast<long>(sizes[i]));
    }
    EXPECT_TRUE(got == datagrams) << "datagrams altered, lost or reordered";
  }
}

TEST(LinuxBindNetns, ADroppedDatagramLeavesTheOthersIntact) {
  if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
  NetnsPair net("bdr");
  ASSERT_EQ(net.run(net.left(), {"ip", "link", "set", "lo", "up"}).exitCode, 0);
  LinuxBind receiver;
  std::uint16_t port = 0;
  std::vector<ReceiveFunc> fns;
  ASSERT_EQ(inNamespace(net.left(), [&] { return receiver.open(0, port, fns); }), 0);
  // Plain sends, one datagram each, so that each arrives as its own message.
  UniqueFd sender = inNamespace(
      net.left(), [] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  ASSERT_TRUE(sender);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::vector<std::uint8_t>> datagrams = {randomBytes(100, 1), randomBytes(20, 2),
                                                            randomBytes(30, 3), randomBytes(40, 4)};
  for (const auto& d : datagrams) {
    ASSERT_EQ(::sendto(sender.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  sender.reset();
  // The first buffer is too small for the first datagram, which is dropped
  // as truncated; the others must come through unaltered.
  std::vector<std::vector<std::uint8_t>> storage = {
      std::vector<std::uint8_t>(50), std::vector<std::uint8_t>(65535),
      std::vector<std::uint8_t>(65535), std::vector<std::uint8_t>(65535)};
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(bufs.size());
  std::vector<Endpoint> sources(bufs.size());
  auto result = std::async(std::launch::async, [&] { return fns[0](bufs, sizes, sources); });
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(result.get(), 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        std::vector<std::uint8_t>(bufs[i].begin(), bufs[i].begin() + static_cast<long>(sizes[i])),
        datagrams[i + 1])
        << "datagram " << i;
  }
  receiver.close();
}

}  // namespace
}  // namespace harbrix::engine
