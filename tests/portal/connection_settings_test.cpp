/*
 * Checks ConnectionSettings: the raw strings of its Transport and DNS cases, which server types
 * each transport supports, its JSON encoding, and load and save against a platform::Preferences
 * file in a temporary directory. load reads one JSON document stored under kKey. It falls back to
 * every default when the document is absent, malformed, mistyped or missing a key, and it leaves
 * the stored bytes untouched. A null store gives the defaults on load and is ignored by save.
 */
#include "portal/connection_settings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <string>
#include <vector>

#include "platform/prefs/preferences.h"

namespace harbrix {
namespace {

using Transport = ConnectionSettings::Transport;
using DNS = ConnectionSettings::DNS;

// Must be the key load reads; otherwise every stored-document test would see only the defaults and
// pass for the wrong reason.
const QString kKey = QStringLiteral("connection-settings-v1");

// Each test gets a new temporary directory and so a preferences file with nothing stored.
class ConnectionSettingsStore : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  // Declared after dir_ because members are built in declaration order, and this path needs the
  // directory to exist.
  platform::Preferences prefs_{dir_.filePath(QStringLiteral("preferences.conf"))};
};

// The defaults a failed or empty load must give: automatic transport, server DNS, leak protection
// on, auto-connect off, and reconnect on network change on.
void expectDefaults(const ConnectionSettings& s) {
  EXPECT_EQ(s.transport, Transport::auto_);
  EXPECT_EQ(s.dns, DNS::server);
  EXPECT_TRUE(s.dnsLeakProtection);
  EXPECT_FALSE(s.autoConnect);
  EXPECT_TRUE(s.reconnectOnNetworkChange);
}

// The expected lists fix the order of allTransports and allDNS. Parsing is exact, so upper-case WG
// and an empty string give no value.
TEST(ConnectionSettings, RawValuesAndCasesInOrder) {
  std::vector<std::string_view> transports;
  for (const Transport t : ConnectionSettings::allTransports) {
    transports.push_back(ConnectionSettings::rawValue(t));
    EXPECT_EQ(ConnectionSettings::transportFromRaw(ConnectionSettings::rawValue(t)), t);
  }
  EXPECT_EQ(transports, (std::vector<std::string_view>{"auto", "wg", "awg"}));

  std::vector<std::string_view> resolvers;
  for (const DNS d : ConnectionSettings::allDNS) {
    resolvers.push_back(ConnectionSettings::rawValue(d));
    EXPECT_EQ(ConnectionSettings::dnsFromRaw(ConnectionSettings::rawValue(d)), d);
  }
  EXPECT_EQ(resolvers, (std::vector<std::string_view>{"cloudflare", "google", "quad9", "adguard",
                                                      "server", "system"}));
  EXPECT_EQ(ConnectionSettings::transportFromRaw("WG"), std::nullopt);
  EXPECT_EQ(ConnectionSettings::dnsFromRaw(""), std::nullopt);
}

// auto_ supports any server type or none at all. wg and awg each support only their exact
// lower-case type name, and a missing type counts as unsupported.
TEST(ConnectionSettings, TransportSupportsServerTypesExactly) {
  struct Case {
    Transport transport;
    std::optional<std::string> serverType;
    bool supported;
  };
  const std::vector<Case> cases = {
      {Transport::auto_, "wireguard", true}, {Transport::auto_, std::nullopt, true},
      {Transport::auto_, "other", true},     {Transport::wg, "wireguard", true},
      {Transport::wg, "WireGuard", false},   {Transport::wg, std::nullopt, false},
      {Transport::wg, "amneziawg", false},   {Transport::awg, "amneziawg", true},
      {Transport::awg, "AmneziaWG", false},  {Transport::awg, std::nullopt, false},
      {Transport::awg, "wireguard", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionSettings::supports(c.transport, c.serverType), c.supported)
        << ConnectionSettings::rawValue(c.transport) << " / " << c.serverType.value_or("(none)");
  }
}

// The stored document holds exactly these five keys, with each enum written as its raw value.
TEST(ConnectionSettings, EncodesTheFiveKeysWithRawValues) {
  ConnectionSettings s;
  s.transport = Transport::awg;
  s.dns = DNS::adguard;
  s.dnsLeakProtection = false;
  s.autoConnect = true;
  s.reconnectOnNetworkChange = false;
  EXPECT_EQ(s.encode(), nlohmann::json::parse(R"({"transport":"awg","dns":"adguard",
      "dnsLeakProtection":false,"autoConnect":true,"reconnectOnNetworkChange":false})"));
}

TEST_F(ConnectionSettingsStore, NothingStoredOrNoStoreGivesTheDefaults) {
  expectDefaults(ConnectionSettings::load(&prefs_));
  expectDefaults(ConnectionSettings::load(nullptr));
  ConnectionSettings changed;
  changed.autoConnect = true;
  changed.save(nullptr);  // writes nothing, fails nothing
}

// Covers all 18 transport and DNS pairs and derives the three flags from the pair so the booleans
// vary too; for example, wg with google gives leak protection on, auto-connect off and reconnect
// off.
TEST_F(ConnectionSettingsStore, SaveThenLoadGivesEqualSettings) {
  for (const Transport t : ConnectionSettings::allTransports) {
    for (const DNS d : ConnectionSettings::allDNS) {
      ConnectionSettings s;
      s.transport = t;
      s.dns = d;
      s.dnsLeakProtection = d == DNS::google;
      s.autoConnect = t != Transport::wg;
      s.reconnectOnNetworkChange = d == DNS::system;
      s.save(&prefs_);
      EXPECT_EQ(ConnectionSettings::load(&prefs_), s);
    }
  }
  // A store opened afresh reads what was written.
  ConnectionSettings last;
  last.dns = DNS::quad9;
  last.save(&prefs_);
  platform::Preferences reopened(dir_.filePath(QStringLiteral("preferences.conf")));
  EXPECT_EQ(ConnectionSettings::load(&reopened), last);
}

// The documents in turn hold an upper-case raw value, an unknown resolver, a missing key, a
// boolean as a string, a boolean as a number, a null, a number for a string, an array instead of
// an object, cut-off JSON, an empty object, empty text and non-UTF-8 bytes.
TEST_F(ConnectionSettingsStore, UnreadableDocumentsGiveAllFiveDefaultsAndStayStored) {
  // Every document sets the fields it has away from their defaults, so a
  // partial read would show.
  const std::vector<std::string> documents = {
      R"({"transport":"WG","dns":"google","dnsLeakProtection":false,"autoConnect":true,"reconnectOnNetworkChange":false})",
      R"({"transport":"wg","dns":"opendns","dnsLeakProtection":false,"autoConnect":true,"reconnectOnNetworkChange":false})",
      R"({"transport":"wg","dns":"google","dnsLeakProtection":false,"reconnectOnNetworkChange":false})",
      R"({"transport":"wg","dns":"google","dnsLeakProtection":"false","autoConnect":true,"reconnectOnNetworkChange":false})",
      R"({"transport":"wg","dns":"google","dnsLeakProtection":0,"autoConnect":true,"reconnectOnNetworkChange":false})",
      R"({"transport":"wg","dns":null,"dnsLeakProtection":false,"autoConnect":true,"reconnectOnNetworkChange":false})",
      R"({"transport":1,"dns":"google","dnsLeakProtection":false,"autoConnect":true,"reconnectOnNetworkChange":false})",
      R"([{"transport":"wg","dns":"google","dnsLeakProtection":false,"autoConnect":true,"reconnectOnNetworkChange":false}])",
      R"({"transport":"wg","dns":"google","dnsLeakProtection":false,"autoConnect":true,)",
      R"({})",
      "",
      "\xff\xfe",
  };
  for (const std::string& document : documents) {
    const QByteArray stored(document.data(), static_cast<qsizetype>(document.size()));
    prefs_.setData(kKey, stored);
    SCOPED_TRACE(document);
    expectDefaults(ConnectionSettings::load(&prefs_));
    // A failed load must not rewrite or clear what is stored.
    EXPECT_EQ(prefs_.data(kKey), stored);
  }
  // A value that is not data at all.
  prefs_.setBool(kKey, true);
  expectDefaults(ConnectionSettings::load(&prefs_));
}

// An unknown key is skipped while the five known ones still load, so a document with extra fields
// is not treated as unreadable.
TEST_F(ConnectionSettingsStore, UnknownKeysAreIgnored) {
  prefs_.setData(kKey, R"({"transport":"wg","dns":"system","dnsLeakProtection":false,
      "autoConnect":true,"reconnectOnNetworkChange":false,"future":42})");
  ConnectionSettings expected;
  expected.transport = Transport::wg;
  expected.dns = DNS::system;
  expected.dnsLeakProtection = false;
  expected.autoConnect = true;
  expected.reconnectOnNetworkChange = false;
  EXPECT_EQ(ConnectionSettings::load(&prefs_), expected);
}

}  // namespace
}  // namespace harbrix
