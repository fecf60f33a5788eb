#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace harbrix::platform {
namespace {

namespace ks = keychain_status;

constexpr const char* kService = "us.zemlo.harbrix.tests.keychain";

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> valueOf(const KeychainRead& read) {
  if (!read.value) {
    return {};
  }
  const auto bytes = read.value->bytes();
  return {bytes.begin(), bytes.end()};
}

// The schema the stand-in files its items under, for reaching them with
// libsecret directly.
const SecretSchema& itemSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "us.zemlo.harbrix.GenericPassword";
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// How many items of our schema the default collection holds for the query,
// counted with libsecret directly.
int itemCount(const KeychainQuery& query) {
  const std::string service(query.service);
  const std::string account(query.account);
  GError* error = nullptr;
  GList* items =
      secret_password_search_sync(&itemSchema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                  service.c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

// Child modes: the test binary re-runs itself with HARBRIX_KEYCHAIN_CHILD set
// and reports the statuses of one load, save and remove on its stdout. A
// child needs a process of its own because GLib keeps one session-bus
// connection per process, and locking must not touch the parent's keyring.
void reportChild(const char* mode) {
  const KeychainQuery query{kService, "child"};
  if (std::string_view(mode) == "locked") {
    // Write an item first, then lock the default collection it lives in.
    const auto seed = bytesOf("seed");
    if (keychainSave(query, seed) != ks::success) {
      std::printf("seed failed\n");
      return;
    }
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    if (locked != 1) {
      std::printf("lock failed\n");
      return;
    }
  }
  const KeychainRead read = keychainLoad(query);
  const auto value = bytesOf("value");
  const KeychainStatus saved = keychainSave(query, value);
  const KeychainStatus removed = keychainRemove(query);
  std::printf("load=%d value=%d save=%d remove=%d\n", read.status, read.value ? 1 : 0, saved,
              removed);
}

[[maybe_unused]] const bool kChildRan = [] {
  if (const char* mode = std::getenv("HARBRIX_KEYCHAIN_CHILD")) {
    reportChild(mode);
    std::fflush(stdout);
    std::_Exit(0);
  }
  return false;
}();

std::string runChild(const std::string& prefix) {
  std::array<char, 4096> self{};
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) {
    return "no executable";
  }
  const std::string command = prefix + " '" + std::string(self.data(), length) + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return "popen failed";
  }
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    output += buffer.data();
  }
  pclose(pipe);
  return output;
}

TEST(Keychain, NeverWrittenItemIsNotFound) {
  const KeychainRead read = keychainLoad({kService, "never-written"});
  EXPECT_EQ(read.status, ks::itemNotFound);
  EXPECT_FALSE(read.value.has_value());
}

TEST(Keychain, SecondSaveReplacesTheValueOfTheOneItem) {
  const KeychainQuery query{kService, "saved-twice"};
  const auto first = bytesOf("first value");
  const auto second = bytesOf("second");
  ASSERT_EQ(keychainSave(query, first), ks::success);
  EXPECT_EQ(valueOf(keychainLoad(query)), first);
  ASSERT_EQ(keychainSave(query, second), ks::success);

  const KeychainRead read = keychainLoad(query);
  EXPECT_EQ(read.status, ks::success);
  EXPECT_EQ(valueOf(read), second);
  EXPECT_EQ(itemCount(query), 1);
}

TEST(Keychain, ValuesAreOpaqueBytes) {
  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) {
    every[i] = static_cast<std::uint8_t>(i);
  }
  for (const auto& value : {every, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0}}) {
    const KeychainQuery query{kService, "opaque"};
    ASSERT_EQ(keychainSave(query, value), ks::success);
    const KeychainRead read = keychainLoad(query);
    EXPECT_EQ(read.status, ks::success);
    ASSERT_TRUE(read.value.has_value());
    EXPECT_EQ(valueOf(read), value);
  }
}

TEST(Keychain, RemoveIsIdempotentAndLoadAfterRemoveFindsNothing) {
  const KeychainQuery query{kService, "removed"};
  const auto value = bytesOf("to be removed");
  ASSERT_EQ(keychainSave(query, value), ks::success);
  EXPECT_EQ(keychainRemove(query), ks::success);
  EXPECT_EQ(keychainRemove(query), ks::success);
  const KeychainRead read = keychainLoad(query);
  EXPECT_EQ(read.status, ks::itemNotFound);
  EXPECT_FALSE(read.value.has_value());
  EXPECT_EQ(itemCount(query), 0);
  EXPECT_EQ(keychainRemove({kService, "never-existed"}), ks::success);
}

TEST(Keychain, ItemsAreKeyedByServiceAndAccount) {
  const auto value = bytesOf("mine");
  ASSERT_EQ(keychainSave({kService, "keyed"}, value), ks::success);

  EXPECT_EQ(keychainLoad({"us.zemlo.harbrix.tests.other", "keyed"}).status, ks::itemNotFound);
  EXPECT_EQ(keychainLoad({kService, "keyed-other"}).status, ks::itemNotFound);
  // Removing the other service's item leaves ours alone.
  EXPECT_EQ(keychainRemove({"us.zemlo.harbrix.tests.other", "keyed"}), ks::success);
  EXPECT_EQ(valueOf(keychainLoad({kService, "keyed"})), value);
}

TEST(Keychain, ValueNotWrittenByUsIsADecodeFailure) {
  // Another program wrote our schema with a value that is not our encoding.
  ASSERT_TRUE(secret_password_store_sync(&itemSchema(), SECRET_COLLECTION_DEFAULT, "foreign",
                                         "not base64 at all!", nullptr, nullptr, "service",
                                         kService, "account", "foreign", nullptr));
  const KeychainRead read = keychainLoad({kService, "foreign"});
  EXPECT_EQ(read.status, ks::decode);
  EXPECT_FALSE(read.value.has_value());
}

TEST(Keychain, LockedCollectionFailsEveryCallWithoutAPrompt) {
  const std::string output =
      runChild(std::string("HARBRIX_KEYCHAIN_CHILD=locked '") + HARBRIX_KEYRING_WRAPPER + "'");
  EXPECT_EQ(output, "load=-25308 value=0 save=-25308 remove=-25308\n");
}

TEST(Keychain, MissingDefaultCollectionFailsEveryCallWithoutCreatingIt) {
  // A Secret Service of its own that has no login collection yet.
  std::string root = (std::filesystem::temp_directory_path() / "harbrix-keychain-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  std::string env = "env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL";
  for (const char* variable : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                               "XDG_CACHE_HOME"}) {
    const std::filesystem::path folder = std::filesystem::path(root) / variable;
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    env += std::string(" ") + variable + "='" + folder.string() + "'";
  }
  const std::string output =
      runChild(env + " HARBRIX_KEYCHAIN_CHILD=no-login dbus-run-session --");
  EXPECT_EQ(output, "load=-25294 value=0 save=-25294 remove=-25294\n");
  std::error_code ignored;
  for (int attempt = 0; attempt < 50 && std::filesystem::exists(root); ++attempt) {
    std::filesystem::remove_all(root, ignored);
    if (std::filesystem::exists(root)) {
      usleep(100000);  // the daemon may still be leaving
    }
  }
}

TEST(Keychain, MissingServiceFailsEveryCall) {
  // A bus address where nothing listens: no session bus, no Secret Service.
  const std::string output = runChild(
      "HARBRIX_KEYCHAIN_CHILD=missing DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/harbrix-bus");
  EXPECT_EQ(output, "load=-25291 value=0 save=-25291 remove=-25291\n");
}

}  // namespace
}  // namespace harbrix::platform
