#include "platform/keychain/keychain.h"

// Creating a collection by path is the only way to tell a dismissed prompt
// from a failure; that part of libsecret is marked unstable (unchanged since
// 0.7).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/keychain/keychain_errors.h"

namespace harbrix::platform {

namespace ks = keychain_status;

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A GLib string holding secret material: zeroed before it is freed.
struct SecretStringFree {
  void operator()(gchar* text) const {
    Secret::wipe(text, std::strlen(text));
    g_free(text);
  }
};
using SecretStringPtr = std::unique_ptr<gchar, SecretStringFree>;

struct SecretBytesFree {
  std::size_t length = 0;
  void operator()(guchar* bytes) const {
    Secret::wipe(bytes, length);
    g_free(bytes);
  }
};
using SecretBytesPtr = std::unique_ptr<guchar, SecretBytesFree>;

const SecretSchema& itemSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "us.zemlo.harbrix.GenericPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// The attribute table borrows the two strings; they must outlive it.
TablePtr attributesFor(const std::string& service, const std::string& account) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

// A fresh connection to the Secret Service and its default collection, so
// that nothing outlives one call.
struct DefaultCollection {
  ObjectPtr<SecretService> service;
  ObjectPtr<SecretCollection> collection;
};

KeychainStatus openDefaultCollection(DefaultCollection& out) {
  GError* raw = nullptr;
  out.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                             SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!out.service) {
    return keychainConnectStatusFor(error.get());
  }
  raw = nullptr;
  out.collection.reset(secret_collection_for_alias_sync(
      out.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  if (!out.collection) {
    if (error && !(error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)) {
      return keychainStatusFor(error.get());
    }
    return ks::noSuchKeychain;
  }
  // Unlocking would raise a prompt; a locked collection is refused instead.
  if (secret_collection_get_locked(out.collection.get())) {
    return ks::interactionNotAllowed;
  }
  return ks::success;
}

// Makes the collection behind the "default" alias where the service has none
// (a session that never had a login keyring), with the label libsecret's own
// store gives it. The service asks the user for the new collection's password
// through its prompter; this call waits for the answer.
KeychainStatus createDefaultCollection(DefaultCollection& target) {
  GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref));
  const TablePtr owned(properties);
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                      g_variant_ref_sink(g_variant_new_string("Default keyring")));
  GError* raw = nullptr;
  const std::unique_ptr<gchar, decltype(&g_free)> path(
      secret_service_create_collection_dbus_path_sync(target.service.get(), properties,
                                                      SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_CREATE_NONE, nullptr, &raw),
      g_free);
  ErrorPtr error(raw);
  if (error) {
    return keychainStatusFor(error.get());
  }
  // A dismissed prompt ends the call without an error and without a path
  // ("/" from some services).
  if (!path || std::string_view(path.get()) == "/") {
    return ks::userCanceled;
  }
  raw = nullptr;
  target.collection.reset(secret_collection_new_for_dbus_path_sync(
      target.service.get(), path.get(), SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  if (!target.collection) {
    return keychainStatusFor(error.get());
  }
  if (secret_collection_get_locked(target.collection.get())) {
    return ks::interactionNotAllowed;
  }
  return ks::success;
}

KeychainStatus search(const DefaultCollection& target, const KeychainQuery& query,
                      SecretSearchFlags flags, ItemListPtr& items) {
  const std::string service(query.service);
  const std::string account(query.account);
  const TablePtr attributes = attributesFor(service, account);
  GError* raw = nullptr;
  GList* found = secret_collection_search_sync(target.collection.get(), &itemSchema(),
                                               attributes.get(), flags, nullptr, &raw);
  ErrorPtr error(raw);
  items.reset(found);
  if (error) {
    return keychainStatusFor(error.get());
  }
  for (GList* node = found; node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      return ks::interactionNotAllowed;
    }
  }
  return found == nullptr ? ks::itemNotFound : ks::success;
}

ValuePtr encodeValue(std::span<const std::uint8_t> bytes) {
  const SecretStringPtr text(g_base64_encode(bytes.data(), bytes.size()));
  return ValuePtr(secret_value_new(text.get(), -1, "text/plain"));
}

KeychainStatus decodeValue(SecretValue* value, std::optional<Secret>& out) {
  gsize length = 0;
  const gchar* stored = secret_value_get(value, &length);
  if (stored == nullptr) {
    return ks::decode;
  }
  // g_base64_decode skips characters outside the alphabet; only a value that
  // encodes back to exactly what was stored is ours.
  const std::string_view storedText(stored, length);
  // A NUL-terminated copy for GLib; wiped over its full length, since a
  // foreign value may hold NUL bytes of its own.
  SecretBytesPtr copy(static_cast<guchar*>(g_malloc0(length + 1)));
  copy.get_deleter().length = length + 1;
  std::memcpy(copy.get(), stored, length);
  const auto* text = reinterpret_cast<const gchar*>(copy.get());
  gsize decodedLength = 0;
  SecretBytesPtr decoded(g_base64_decode(text, &decodedLength));
  decoded.get_deleter().length = decodedLength;
  const SecretStringPtr again(g_base64_encode(decoded.get(), decodedLength));
  if (storedText != std::string_view(again.get())) {
    return ks::decode;
  }
  out.emplace(std::span<const std::uint8_t>(decoded.get(), decodedLength));
  return ks::success;
}

std::string labelFor(const KeychainQuery& query) {
  std::string label(query.service);
  label += '/';
  label += query.account;
  return label;
}

}  // namespace

KeychainRead keychainLoad(const KeychainQuery& query) {
  KeychainRead result;
  DefaultCollection target;
  result.status = openDefaultCollection(target);
  if (result.status == ks::noSuchKeychain) {
    // Without a default collection there is no item to find.
    result.status = ks::itemNotFound;
  }
  if (result.status != ks::success) {
    return result;
  }
  ItemListPtr items;
  result.status = search(target, query, SECRET_SEARCH_LOAD_SECRETS, items);
  if (result.status != ks::success) {
    return result;
  }
  auto* item = static_cast<SecretItem*>(items->data);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    GError* raw = nullptr;
    const gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw);
    const ErrorPtr error(raw);
    if (!loaded) {
      result.status = keychainStatusFor(error.get());
      return result;
    }
    value.reset(secret_item_get_secret(item));
    if (!value) {
      result.status = ks::decode;
      return result;
    }
  }
  result.status = decodeValue(value.get(), result.value);
  if (result.status != ks::success) {
    result.value.reset();
  }
  return result;
}

KeychainStatus keychainSave(const KeychainQuery& query, std::span<const std::uint8_t> value) {
  DefaultCollection target;
  KeychainStatus status = openDefaultCollection(target);
  if (status == ks::noSuchKeychain) {
    status = createDefaultCollection(target);
  }
  if (status != ks::success) {
    return status;
  }
  const ValuePtr secret = encodeValue(value);

  ItemListPtr items;
  status = search(target, query, SECRET_SEARCH_ALL, items);
  for (GList* node = items.get(); status == ks::success && node != nullptr; node = node->next) {
    GError* raw = nullptr;
    if (!secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), secret.get(), nullptr,
                                     &raw)) {
      const ErrorPtr error(raw);
      status = keychainStatusFor(error.get());
    }
  }
  if (status != ks::itemNotFound) {
    return status;
  }

  // New items get their protection here and only here: the default (login)
  // collection of this machine.
  const std::string service(query.service);
  const std::string account(query.account);
  const TablePtr attributes = attributesFor(service, account);
  const std::string label = labelFor(query);
  GError* raw = nullptr;
  const ObjectPtr<SecretItem> created(
      secret_item_create_sync(target.collection.get(), &itemSchema(), attributes.get(),
                              label.c_str(), secret.get(), SECRET_ITEM_CREATE_NONE, nullptr, &raw));
  const ErrorPtr error(raw);
  if (!created) {
    return keychainStatusFor(error.get());
  }
  return ks::success;
}

KeychainStatus keychainRemove(const KeychainQuery& query) {
  DefaultCollection target;
  KeychainStatus status = openDefaultCollection(target);
  if (status == ks::noSuchKeychain) {
    return ks::success;
  }
  if (status != ks::success) {
    return status;
  }
  ItemListPtr items;
  status = search(target, query, SECRET_SEARCH_ALL, items);
  for (GList* node = items.get(); status == ks::success && node != nullptr; node = node->next) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw)) {
      const ErrorPtr error(raw);
      status = keychainStatusFor(error.get());
    }
  }
  return status == ks::itemNotFound ? ks::success : status;
}

}  // namespace harbrix::platform
