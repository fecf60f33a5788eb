/*
 * Turns a GError from libsecret or GLib into a keychain status. keychainStatusFor picks a table by
 * the error's domain, then looks up its code there; anything outside the three known domains, or
 * no error at all, is internalComponent. keychainConnectStatusFor runs the same lookup for
 * failures while reaching the service, keeps only the statuses that still make sense at that
 * stage, and folds all others into notAvailable.
 */
#include "platform/keychain/keychain_errors.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace harbrix::platform {

namespace ks = keychain_status;

namespace {

// Codes of the SECRET_ERROR domain. A locked collection or item is reported as such and is not
// unlocked.
KeychainStatus secretStatus(gint code) {
  switch (code) {
    case SECRET_ERROR_IS_LOCKED:
      return ks::interactionNotAllowed;
    case SECRET_ERROR_NO_SUCH_OBJECT:
      // The item went away between finding it and using it.
      return ks::itemNotFound;
    case SECRET_ERROR_ALREADY_EXISTS:
      return ks::duplicateItem;
    case SECRET_ERROR_PROTOCOL:
    case SECRET_ERROR_INVALID_FILE_FORMAT:
      return ks::decode;
    default:
      return ks::internalComponent;
  }
}

// Codes of G_DBUS_ERROR. A bus name without an owner, a lost connection, or a failed attempt by
// the bus to start the service all mean the service cannot be reached.
KeychainStatus dbusStatus(gint code) {
  switch (code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return ks::notAvailable;
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_AUTH_FAILED:
      return ks::authFailed;
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NO_REPLY:
      return ks::io;
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
      return ks::itemNotFound;
    case G_DBUS_ERROR_INVALID_ARGS:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_PROPERTY:
    case G_DBUS_ERROR_PROPERTY_READ_ONLY:
    case G_DBUS_ERROR_INVALID_SIGNATURE:
    case G_DBUS_ERROR_NOT_SUPPORTED:
      return ks::param;
    default:
      return ks::internalComponent;
  }
}

// Codes of G_IO_ERROR. Cancelled is how a dismissed prompt arrives, which is why it maps to
// userCanceled.
KeychainStatus ioStatus(gint code) {
  switch (code) {
    case G_IO_ERROR_CANCELLED:
      return ks::userCanceled;
    case G_IO_ERROR_TIMED_OUT:
      return ks::io;
    case G_IO_ERROR_NOT_FOUND:
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_BROKEN_PIPE:
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return ks::notAvailable;
    case G_IO_ERROR_PERMISSION_DENIED:
      return ks::authFailed;
    case G_IO_ERROR_INVALID_ARGUMENT:
      return ks::param;
    case G_IO_ERROR_INVALID_DATA:
      return ks::decode;
    default:
      return ks::internalComponent;
  }
}

}  // namespace

// Domains are GQuarks, so plain equality identifies them. A code means something only within its
// own domain.
KeychainStatus keychainStatusFor(const GError* error) {
  if (error == nullptr) {
    return ks::internalComponent;
  }
  if (error->domain == SECRET_ERROR) {
    return secretStatus(error->code);
  }
  if (error->domain == G_DBUS_ERROR) {
    return dbusStatus(error->code);
  }
  if (error->domain == G_IO_ERROR) {
    return ioStatus(error->code);
  }
  return ks::internalComponent;
}

// Example: SECRET_ERROR IsLocked maps to interactionNotAllowed above but becomes notAvailable
// here, while G_DBUS_ERROR AccessDenied stays authFailed.
KeychainStatus keychainConnectStatusFor(const GError* error) {
  const KeychainStatus status = keychainStatusFor(error);
  switch (status) {
    case ks::authFailed:
    case ks::userCanceled:
    case ks::io:
      return status;
    default:
      return ks::notAvailable;
  }
}

}  // namespace harbrix::platform
