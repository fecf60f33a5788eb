/*
 * Tests how Endpoint parses and prints IPv4 "a.b.c.d:port" and bracketed IPv6 "[addr]:port" text,
 * and how it converts to and from socket addresses. Every accepted text must print back exactly as
 * given. Missing or out-of-range ports, unbracketed IPv6, host names and zone-scoped addresses
 * must all be rejected. A trip through toSockaddr and fromSockaddr must return an equal Endpoint.
 */
#include "engine/endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace harbrix::engine {
namespace {

TEST(Endpoint, TextFormsRoundTrip) {
  for (const char* text :
       {"1.2.3.4:51820", "0.0.0.0:0", "[::1]:51820", "[2001:db8::1]:65535", "255.255.255.255:1"}) {
    auto e = Endpoint::parse(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->toString(), text);
  }
  // Parsed from text, an IPv4-mapped address keeps its IPv6 form; fromSockaddr, tested below,
  // turns the same address into IPv4.
  EXPECT_TRUE(Endpoint::parse("[::ffff:1.2.3.4]:5")->v6);
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "::1:51820",
                          "[::1]51820", "[::1]:", "[1.2.3.4]:5", "host.example:51820", "1.2.3:4",
                          "[::1:5", "1.2.3.4:5x", "[fe80::1%eth0]:5"})
    EXPECT_FALSE(Endpoint::parse(bad)) << bad;
}

TEST(Endpoint, SockaddrConversions) {
  for (const char* text : {"192.0.2.9:4242", "[2001:db8::9]:4242"}) {
    auto e = *Endpoint::parse(text);
    sockaddr_storage ss;
    const unsigned len = e.toSockaddr(ss);
    // The length covers only the family's own structure, for example sizeof(sockaddr_in) for IPv4,
    // not all of the sockaddr_storage.
    EXPECT_EQ(len, e.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    auto back = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
  }
  // An IPv4-mapped IPv6 source (a dual-stack socket) becomes IPv4.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(7);
  const std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  std::memcpy(&mapped.sin6_addr, bytes, 16);
  auto e = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&mapped));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->toString(), "10.0.0.1:7");
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  // A non-IP family and a null pointer both give an empty result rather than an Endpoint.
  EXPECT_FALSE(Endpoint::fromSockaddr(&unix));
  EXPECT_FALSE(Endpoint::fromSockaddr(nullptr));
}

}  // namespace
}  // namespace harbrix::engine
