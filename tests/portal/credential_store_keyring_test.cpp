/*
 * Exercises CredentialStore and SystemCredentialVault against the real system keychain through
 * platform::keychain. It checks the query they build, that save creates and then replaces an item,
 * that load gives none for an absent item, that remove can repeat, and that lookups stay within
 * one service name. Values are compared as raw bytes, including an embedded NUL. The death test
 * runs the vault in its own process pointed at a session bus that does not exist, and it expects
 * load, save and remove each to throw CredentialStore::Failure with the same status.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"
#include "portal/credential_store.h"
#include "portal/system_credential_vault.h"
#include "shared/mac_policy.h"

namespace harbrix {
namespace {

namespace ks = platform::keychain_status;

// The item's bytes as text, for comparisons in the tests (test values only).
std::optional<std::string> textOf(const std::optional<Secret>& value) {
  if (!value) return std::nullopt;
  // Building from the view keeps embedded NUL bytes, so the comparisons see the whole value.
  return std::string(value->view());
}

TEST(CredentialStore, QueryNamesTheAppServiceAndTheAccount) {
  const platform::KeychainQuery query = CredentialStore::query("native-session-v1");
  EXPECT_EQ(query.service, "us.zemlo.harbrix.macos.credentials");
  EXPECT_EQ(query.account, "native-session-v1");
}

TEST(CredentialStore, SaveCreatesThenReplacesAndLoadReadsBack) {
  EXPECT_EQ(CredentialStore::load("store-round-trip"), std::nullopt);
  CredentialStore::save(Secret("{\"token\":\"first\"}"), "store-round-trip");
  EXPECT_EQ(textOf(CredentialStore::load("store-round-trip")), "{\"token\":\"first\"}");
  // The explicit length 12 keeps the NUL and the bytes after it; a plain C string would stop at
  // the NUL.
  CredentialStore::save(Secret(std::string_view("second\0value", 12)), "store-round-trip");
  EXPECT_EQ(textOf(CredentialStore::load("store-round-trip")), std::string("second\0value", 12));
}

TEST(SystemCredentialVault, RemoveIsIdempotentAndLoadAfterRemoveGivesNone) {
  SystemCredentialVault system;
  // The calls go through the MacCredentialVault reference, so the test covers the vault through
  // that interface.
  MacCredentialVault& vault = system;
  EXPECT_EQ(vault.load("native-setup-pending-v1"), std::nullopt);
  vault.save(Secret("5A1B2C3D-0000-4000-8000-000000000000"), "native-setup-pending-v1");
  EXPECT_EQ(textOf(vault.load("native-setup-pending-v1")), "5A1B2C3D-0000-4000-8000-000000000000");
  vault.remove("native-setup-pending-v1");
  EXPECT_EQ(vault.load("native-setup-pending-v1"), std::nullopt);
  EXPECT_NO_THROW(vault.remove("native-setup-pending-v1"));
  EXPECT_NO_THROW(vault.remove("never-written"));
}

TEST(SystemCredentialVault, ItemsOfAnotherServiceAreNotFound) {
  const Secret value("foreign");
  // Written directly under another service name, so the vault, which looks under its own service,
  // must neither find nor delete it.
  ASSERT_EQ(platform::keychainSave({"us.zemlo.harbrix.other", "shared-name"}, value.bytes()),
            ks::success);
  SystemCredentialVault vault;
  EXPECT_EQ(vault.load("shared-name"), std::nullopt);
  vault.remove("shared-name");
  EXPECT_EQ(platform::keychainLoad({"us.zemlo.harbrix.other", "shared-name"}).status, ks::success);
}

// Returns the status carried by a thrown CredentialStore::Failure, or 1 when the call returns
// normally, so a call that does not fail cannot match the expected status.
int statusOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CredentialStore::Failure& failure) {
    return failure.status;
  }
  return 1;  // no failure at all
}

TEST(CredentialStoreDeathTest, UnreachableKeychainFailsWithItsStatus) {
  // A process of its own: GLib keeps one session-bus connection per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints the three statuses to stderr and leaves with _Exit(0), skipping normal
  // teardown; EXPECT_EXIT then matches that line and the zero exit code.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/harbrix-bus", 1);
        SystemCredentialVault vault;
        const int load = statusOf([&] { (void)vault.load("native-session-v1"); });
        const int save = statusOf([&] { vault.save(Secret("x"), "native-session-v1"); });
        const int remove = statusOf([&] { vault.remove("native-session-v1"); });
        std::fprintf(stderr, "load=%d save=%d remove=%d\n", load, save, remove);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "load=-25291 save=-25291 remove=-25291");
}

}  // namespace
}  // namespace harbrix
