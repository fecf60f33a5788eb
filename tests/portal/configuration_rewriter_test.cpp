/*
 * Runs ConnectionSettings::configuration over a table of tunnel configuration texts, each paired
 * with a DNS choice and a leak-protection flag. It compares the result with the expected text, or,
 * where no text is expected, requires the invalidConfiguration failure. The rows pin down which
 * sections and keys the rewrite touches, how lines are split and headers recognised, and when a
 * keepalive line is added. A second test shows that the other settings fields do not change the
 * output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "portal/connection_settings.h"
#include "shared/mac_policy.h"

namespace harbrix {
namespace {

using DNS = ConnectionSettings::DNS;

// One table row; the name is pushed by SCOPED_TRACE so a failing row can be identified.
struct RewriteCase {
  const char* name;
  DNS dns;
  bool leakProtection;
  // Split on LF, on CR and on U+2028, U+2029, U+0085, vertical tab and form feed, so a CR LF pair
  // yields an extra empty line and the output joins every line with one LF. Empty text, text with
  // a NUL byte and text with a PostUp key are refused.
  std::string input;
  std::optional<std::string> expected;  // none: the envelope check refuses
};

// Headers match in any case and also in doubled brackets. A header with a trailing comment or
// inner spaces ends the current section without opening another, so the lines under it are left as
// they are. In a peer, a keepalive of 0, off in any case, empty or a bare key becomes
// PersistentKeepalive = 25, while 15 and 00 stay, so the value is compared as text. A peer lacking
// the key gets that line after its last line, even an empty one. Rewritten lines lose their
// indentation, and a KELVIN SIGN in a key matches k.
const std::vector<RewriteCase> kCases = {
    {"first DNS line replaced, later ones removed", DNS::cloudflare, true,
     "[Interface]\nAddress = 10.0.0.2/32\nDNS = 10.0.0.1\nDNS = 10.0.0.2\n[Peer]\nAllowedIPs = "
     "10.0.0.0/8",
     "[Interface]\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n"
     "PersistentKeepalive = 25"},
    {"missing DNS appended after the interface's trailing empty line", DNS::google, false,
     "[Interface]\nAddress = a\n\n[Peer]\nEndpoint = e",
     "[Interface]\nAddress = a\n\nDNS = 8.8.8.8\n[Peer]\nEndpoint = e\nPersistentKeepalive = 25"},
    {"system removes every interface DNS line, comments stay", DNS::system, true,
     "[Interface]\nDNS = 10.0.0.1\nAddress = a\ndns=10.0.0.2\n# DNS = "
     "10.0.0.3\n[Peer]\nPersistentKeepalive = 15",
     "[Interface]\nAddress = a\n# DNS = 10.0.0.3\n[Peer]\nPersistentKeepalive = 15"},
    {"server leaves DNS lines as they are", DNS::server, true,
     "[Interface]\nDNS = 10.0.0.1\nDNS=10.0.0.2\n[Peer]\nPersistentKeepalive = 15",
     "[Interface]\nDNS = 10.0.0.1\nDNS=10.0.0.2\n[Peer]\nPersistentKeepalive = 15"},
    {"DNS before the first header or in a peer is never touched", DNS::quad9, true,
     "DNS = 5.5.5.5\n[Interface]\nAddress = a\n[Peer]\nDNS = 6.6.6.6\nPersistentKeepalive = 15",
     "DNS = 5.5.5.5\n[Interface]\nAddress = a\nDNS = 9.9.9.9\n[Peer]\nDNS = 6.6.6.6\n"
     "PersistentKeepalive = 15"},
    {"system keeps DNS outside the interface", DNS::system, true,
     "DNS = 5.5.5.5\n[Peer]\nDNS = 6.6.6.6\nPersistentKeepalive = 15",
     "DNS = 5.5.5.5\n[Peer]\nDNS = 6.6.6.6\nPersistentKeepalive = 15"},
    {"leak protection replaces every peer AllowedIPs, not the interface's", DNS::server, true,
     "[Interface]\nAllowedIPs = 10.0.0.0/8\n[Peer]\nAllowedIPs = 192.168.0.0/16\n"
     "allowedips=10.0.0.0/8\nPersistentKeepalive = 15",
     "[Interface]\nAllowedIPs = 10.0.0.0/8\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n"
     "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 15"},
    {"leak protection off keeps AllowedIPs", DNS::server, false,
     "[Peer]\nAllowedIPs = 192.168.0.0/16\nPersistentKeepalive = 15",
     "[Peer]\nAllowedIPs = 192.168.0.0/16\nPersistentKeepalive = 15"},
    {"keepalive 0", DNS::server, false, "[Peer]\nPersistentKeepalive = 0",
     "[Peer]\nPersistentKeepalive = 25"},
    {"keepalive off in any case without spaces", DNS::server, false,
     "[Peer]\npersistentkeepalive=OfF", "[Peer]\nPersistentKeepalive = 25"},
    {"keepalive empty", DNS::server, false,
     "[Peer]\nPersistentKeepalive =  ", "[Peer]\nPersistentKeepalive = 25"},
    {"keepalive key without =", DNS::server, false, "[Peer]\nPersistentKeepalive",
     "[Peer]\nPersistentKeepalive = 25"},
    {"keepalive 15 and 00 stay", DNS::server, false,
     "[Peer]\nPersistentKeepalive = 15\n[Peer]\nPersistentKeepalive = 00",
     "[Peer]\nPersistentKeepalive = 15\n[Peer]\nPersistentKeepalive = 00"},
    {"keepalive key with KELVIN SIGN lower-cases to k", DNS::server, false,
     "[Peer]\nPersistent\u212Aeepalive = 0", "[Peer]\nPersistentKeepalive = 25"},
    {"each peer without the key gets its own keepalive", DNS::server, false,
     "[Peer]\nEndpoint = a\n[Peer]\nPersistentKeepalive = 15\nEndpoint = b\n[Peer]\nEndpoint = c",
     "[Peer]\nEndpoint = a\nPersistentKeepalive = 25\n[Peer]\nPersistentKeepalive = 15\n"
     "Endpoint = b\n[Peer]\nEndpoint = c\nPersistentKeepalive = 25"},
    {"a header with a comment or inner spaces opens no section", DNS::cloudflare, true,
     "[Interface]\nDNS = 1\n[Peer] # main\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 0\n"
     "[ Peer ]\nAllowedIPs = 10.0.0.0/8\n[ Interface ]\nDNS = 2",
     "[Interface]\nDNS = 1.1.1.1\n[Peer] # main\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 0\n"
     "[ Peer ]\nAllowedIPs = 10.0.0.0/8\n[ Interface ]\nDNS = 2"},
    {"headers match in any case and with doubled brackets", DNS::cloudflare, true,
     "[INTERFACE]\nDNS = 1\n[[peer]]\nAllowedIPs = 10.0.0.0/8",
     "[INTERFACE]\nDNS = 1.1.1.1\n[[peer]]\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = "
     "25"},
    {"a last empty peer", DNS::server, true, "[Interface]\nAddress = a\n[Peer]",
     "[Interface]\nAddress = a\n[Peer]\nPersistentKeepalive = 25"},
    {"a trailing newline leaves an empty line before the appended ones", DNS::adguard, true,
     "[Interface]\nAddress = a\n\n[Peer]\nEndpoint = e\n",
     "[Interface]\nAddress = a\n\nDNS = 94.140.14.14\n[Peer]\nEndpoint = e\n\nPersistentKeepalive "
     "= 25"},
    {"indented lines are matched and kept with their indentation", DNS::cloudflare, true,
     "  [Interface]\n\tDNS = 1\n  Address = a\n\u00A0\u3000DNS = 2\n [Peer]\n   AllowedIPs = x\n"
     "\tPersistentKeepalive = 15\n  Endpoint = e",
     "  [Interface]\nDNS = 1.1.1.1\n  Address = a\n [Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n"
     "\tPersistentKeepalive = 15\n  Endpoint = e"},
    {"CR LF gives an empty line between the two; output joins with LF", DNS::adguard, true,
     "[Interface]\r\nDNS = 1\r\n[Peer]\r\nAllowedIPs = x\r\n",
     "[Interface]\n\nDNS = 94.140.14.14\n\n[Peer]\n\nAllowedIPs = 0.0.0.0/0, ::/0\n\n\n"
     "PersistentKeepalive = 25"},
    {"every line break of the newline set splits", DNS::server, true,
     "[Peer]\u2028Endpoint = e\u0085AllowedIPs = x\vPersistentKeepalive = 0\fEndpoint = f\u2029",
     "[Peer]\nEndpoint = e\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\nEndpoint = "
     "f\n"},
    {"a forbidden hook key is refused", DNS::cloudflare, true,
     "[Interface]\nAddress = a\nPostUp = iptables -F\n[Peer]", std::nullopt},
    {"an empty text is refused", DNS::server, true, "", std::nullopt},
    {"a NUL byte is refused", DNS::server, true, std::string("[Peer]\0", 7), std::nullopt},
};

// Each row uses a fresh ConnectionSettings with only dns and dnsLeakProtection set, so all other
// fields keep their defaults.
TEST(ConfigurationRewriter, Cases) {
  for (const RewriteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectionSettings settings;
    settings.dns = c.dns;
    settings.dnsLeakProtection = c.leakProtection;
    if (c.expected) {
      EXPECT_EQ(settings.configuration(c.input).view(), *c.expected);
    } else {
      try {
        (void)settings.configuration(c.input);
        // Reached only when configuration returns normally for text the table expects to be
        // refused.
        ADD_FAILURE() << "accepted";
      } catch (const MacPolicy::Failure& failure) {
        EXPECT_EQ(failure, MacPolicy::Failure::invalidConfiguration());
      }
    }
  }
}

// b differs from a in transport, autoConnect and reconnectOnNetworkChange but shares dns and the
// default leak protection, so equal outputs show those three fields take no part in the rewrite.
TEST(ConfigurationRewriter, UsesOnlyTheDNSChoices) {
  const std::string text = "[Interface]\nDNS = 1\n[Peer]\nAllowedIPs = x";
  ConnectionSettings a;
  a.dns = DNS::google;
  ConnectionSettings b = a;
  b.transport = ConnectionSettings::Transport::awg;
  b.autoConnect = true;
  b.reconnectOnNetworkChange = false;
  EXPECT_EQ(a.configuration(text).view(), b.configuration(text).view());
}

}  // namespace
}  // namespace harbrix
