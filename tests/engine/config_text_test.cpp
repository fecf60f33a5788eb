/*
 * Tests parseConfigText, which reads newline-separated key=value text into a ConfigChange. On
 * failure it returns an error with a negative errno code and a message. On success, the keys
 * before the first public_key fill device fields, and each public_key starts a new peer. The tests
 * check valid settings, the kind of code each bad input gets, and that no key text appears in a
 * message.
 */
#include "engine/config_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace harbrix::engine {
namespace {

// Two distinct 64-character hex keys; kKey is also searched for in error messages to check that it
// is never echoed.
const std::string kKey(64, 'a');
const std::string kKey2(64, 'b');

TEST(ConfigText, ParsesDeviceAndPeers) {
  const std::string text =
      "private_key=" + kKey + "\nlisten_port=51820\nfwmark=0x0\n";  // hex fwmark is no number
  ConfigChange change;
  auto error = parseConfigText(text, change);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -EINVAL);

  // Covers each device key, two peers, an empty value for i2 and one for header_protection_key,
  // and text after an empty line that must not be read.
  const std::string full =
      "private_key=" + kKey +
      "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\njc=4\njmin=40\njmax=70\ns1=1\ns2=2\n"
      "s3=3\ns4=4\nh1=10-20\nh2=30\nh3=40\nh4=50-60\ni1=<b 0x01><r 2>\ni2=\nrekey_after_time=60\n"
      "rekey_timeout=2\nreject_after_time=90\nkeepalive_timeout=4\nmax_handshake_attempts=3\n"
      "disable_cookies=1\nheader_protection_key=\ncontent_padding_addition=0\nrandom_trailers=0\n"
      "public_key=" +
      kKey2 + "\npreshared_key=" + kKey +
      "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
      "allowed_ip=10.0.0.7/24\nallowed_ip=::/0\nprotocol_version=1\n"
      "public_key=" +
      kKey + "\nremove=true\n\nignored after the empty line";
  // The same change object as the failed parse above is reused; this parse must still succeed and
  // set every field below.
  error = parseConfigText(full, change);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(change.listenPort, 51820);
  EXPECT_EQ(change.fwmark, 7u);
  EXPECT_TRUE(change.replacePeers);
  EXPECT_EQ(change.jc, 4u);
  EXPECT_EQ(change.s[3], 4u);
  // A value written as "10-20" becomes a range with both ends.
  EXPECT_EQ(change.h[0], (HeaderRange{10, 20}));
  // i[0] is both present and non-empty; its parsed tag text yields three elements.
  ASSERT_TRUE(change.i[0] && *change.i[0]);
  EXPECT_EQ((*change.i[0])->size(), 3u);
  ASSERT_TRUE(change.i[1]);
  EXPECT_FALSE(*change.i[1]);  // empty value: removes i2
  EXPECT_EQ(change.rekeyAfterTime, std::chrono::seconds(60));
  EXPECT_EQ(change.maxHandshakeAttempts, 3);
  EXPECT_EQ(change.disableCookies, true);
  // Two peers, one per public_key line; the second holds only remove=true.
  ASSERT_EQ(change.peers.size(), 2u);
  const auto& p = change.peers[0];
  EXPECT_EQ(p.endpoint->toString(), "[2001:db8::1]:51820");
  EXPECT_EQ(p.persistentKeepalive, 25);
  EXPECT_TRUE(p.replaceAllowedIps);
  ASSERT_EQ(p.allowedIps.size(), 2u);
  EXPECT_EQ(p.allowedIps[0].toString(), "10.0.0.0/24");
  EXPECT_EQ(p.allowedIps[1].toString(), "::/0");
  EXPECT_TRUE(change.peers[1].remove);
}

TEST(ConfigText, RefusesBadInputWithACode) {
  struct Case {
    std::string text;
    int code;
    const char* says;
  };
  const std::string peer = "public_key=" + kKey + "\n";
  // Each case pairs a text with the expected errno and a piece of text the message must contain,
  // usually the offending key. Zero or empty values for the three unsupported settings are
  // accepted above; only non-zero or non-empty values give -EOPNOTSUPP. An endpoint must be an IP
  // literal with a port, with IPv6 in brackets. A device key after public_key is refused, and
  // remove accepts only true.
  const Case cases[] = {
      {"no equals sign\n", -EINVAL, "="},
      {"private_key=abc\n", -EINVAL, "private_key"},
      {"listen_port=65536\n", -EINVAL, "listen_port"},
      {"listen_port=-1\n", -EINVAL, "listen_port"},
      {"bogus=1\n", -EINVAL, "bogus"},
      {"jc=x\n", -EINVAL, "jc"},
      {"s2=70000\n", -EINVAL, "s2"},
      {"h3=9-1\n", -EINVAL, "h3"},
      {"i4=<zz>\n", -EINVAL, "i4"},
      {"rekey_timeout=0\n", -EINVAL, "rekey_timeout"},
      {"keepalive_timeout=1.5\n", -EINVAL, "keepalive_timeout"},
      {"max_handshake_attempts=0\n", -EINVAL, "max_handshake_attempts"},
      {"disable_cookies=yes\n", -EINVAL, "disable_cookies"},
      {"header_protection_key=" + kKey + "\n", -EOPNOTSUPP, "does not support"},
      {"content_padding_addition=16\n", -EOPNOTSUPP, "does not support"},
      {"random_trailers=1\n", -EOPNOTSUPP, "does not support"},
      {peer + "endpoint=example.com:51820\n", -EINVAL, "endpoint"},
      {peer + "endpoint=::1:51820\n", -EINVAL, "endpoint"},
      {peer + "endpoint=1.2.3.4\n", -EINVAL, "endpoint"},
      {peer + "allowed_ip=10.0.0.0/33\n", -EINVAL, "allowed_ip"},
      {peer + "allowed_ip=10.0.0.0/\n", -EINVAL, "allowed_ip"},
      {peer + "protocol_version=2\n", -EPROTO, "protocol_version"},
      {peer + "listen_port=1\n", -EINVAL, "listen_port"},  // device key inside a peer
      {peer + "persistent_keepalive_interval=65536\n", -EINVAL, "persistent"},
      {peer + "remove=false\n", -EINVAL, "remove"},
  };
  for (const auto& c : cases) {
    ConfigChange change;
    auto error = parseConfigText(c.text, change);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->code, c.code) << c.text;
    EXPECT_NE(error->message.find(c.says), std::string::npos) << c.text << " -> " << error->message;
    // This also covers the header_protection_key case, whose input contains kKey.
    EXPECT_EQ(error->message.find(kKey), std::string::npos) << "a key leaked into a message";
  }
}

}  // namespace
}  // namespace harbrix::engine
