#include "platform/keychain/keychain.h"

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

// Whether the session's Secret Service has a collection behind the "default"
// alias, asked with libsecret directly.
bool hasDefaultCollection() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) {
    return false;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  const bool found = collection != nullptr;
  if (collection != nullptr) {
    g_object_unref(collection);
  }
  g_object_unref(service);
  return found;
}

// Starts gcr's mock prompter on the session bus and makes the keyring daemon,
// which the bus starts on the first call, send its prompts there.
bool startTestPrompter() {
  const gchar* name = gcr_mock_prompter_start();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (name == nullptr || bus == nullptr) {
    return false;
  }
  GVariantBuilder environment;
  g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&environment, "{ss}", "GNOME_KEYRING_TEST_PROMPTER", name);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "UpdateActivationEnvironment", g_variant_new("(a{ss})", &environment), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// A session without a default collection. The test prompter answers the new
// collection's password prompt as the mode says ("answer" or "dismiss"), or
// there is none ("no-prompter": the daemon's own prompter, which cannot open
// a window here). After an answer the next save must not prompt again (an
// unexpected prompt is refused, failing that save); after a dismissal it
// asks again.
void reportChildWithoutCollection(std::string_view mode) {
  const bool prompter = mode != "no-prompter";
  if (prompter && !startTestPrompter()) {
    std::printf("no test prompter\n");
    return;
  }
  const KeychainQuery query{kService, "first"};
  const KeychainRead before = keychainLoad(query);
  const KeychainStatus removed = keychainRemove(query);
  std::printf("load=%d remove=%d collection=%d\n", before.status, removed,
              hasDefaultCollection() ? 1 : 0);

  if (mode == "answer") {
    gcr_mock_prompter_expect_password_ok("harbrix-test-keyring", "password-new", TRUE, nullptr);
  } else if (mode == "dismiss") {
    gcr_mock_prompter_expect_password_cancel();
  }
  const auto value = bytesOf("first value");
  const KeychainStatus saved = keychainSave(query, value);
  const bool prompted = prompter && !gcr_mock_prompter_is_expecting();
  const KeychainRead after = keychainLoad(query);
  std::printf("save=%d prompted=%d collection=%d load=%d value=%d\n", saved, prompted ? 1 : 0,
              hasDefaultCollection() ? 1 : 0, after.status, valueOf(after) == value ? 1 : 0);

  if (mode == "dismiss") {
    // The service closes the dismissed prompt after the save has returned; a
    // new prompt that finds it still open is dismissed at once, so the next
    // save waits until the prompter is free again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gcr_mock_prompter_is_prompting() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Dismissing once does not stop the next save from asking again.
    gcr_mock_prompter_expect_password_ok("harbrix-test-keyring", "password-new", TRUE, nullptr);
  }
  const auto second = bytesOf("second value");
  const KeychainStatus savedAgain = keychainSave({kService, "second"}, second);
  std::printf("save=%d value=%d\n", savedAgain,
              valueOf(keychainLoad({kService, "second"})) == second ? 1 : 0);
  if (prompter) {
    gcr_mock_prompter_stop();
  }
}

// Child modes: the test binary re-runs itself with HARBRIX_KEYCHAIN_CHILD set
// and reports the statuses of one load, save and remove on its stdout. A
// child needs a process of its own because GLib keeps one session-bus
// connection per process, and locking must not touch the parent's keyring.
void reportChild(const char* mode) {
  constexpr std::string_view kWithout = "no-collection:";
  if (std::string_view(mode).starts_with(kWithout)) {
    reportChildWithoutCollection(std::string_view(mode).substr(kWithout.size()));
    return;
  }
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

TEST(Keychain, WithoutADefaultCollectionTheFirstSaveCreatesItThroughThePrompt) {
  // Load and remove find nothing and create nothing, in every case; the first
  // save makes the collection only once its password is given.
  struct Case {
    const char* mode;
    const char* output;
  };
  const Case cases[] = {
      // Answered: stored, and the second save asks nothing.
      {"answer",
       "load=-25300 remove=0 collection=0\n"
       "save=0 prompted=1 collection=1 load=0 value=1\n"
       "save=0 value=1\n"},
      // Dismissed: nothing stored, no collection; the next save asks again.
      {"dismiss",
       "load=-25300 remove=0 collection=0\n"
       "save=-128 prompted=1 collection=0 load=-25300 value=0\n"
       "save=0 value=1\n"},
      // No prompter can show itself (headless): the service dismisses the
      // prompt at once, and every save ends in userCanceled without waiting.
      {"no-prompter",
       "load=-25300 remove=0 collection=0\n"
       "save=-128 prompted=0 collection=0 load=-25300 value=0\n"
       "save=-128 value=0\n"},
  };
  for (const Case& c : cases) {
    const std::string output =
        runChild(std::string("HARBRIX_KEYCHAIN_CHILD=no-collection:") + c.mode + " '" +
                 HARBRIX_KEYRING_WRAPPER + "' --no-collection");
    EXPECT_EQ(output, c.output) << c.mode;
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
