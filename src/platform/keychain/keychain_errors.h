#pragma once

// Maps the errors of libsecret and GLib to the keychain's status codes.

#include <glib.h>

#include "platform/keychain/keychain.h"

namespace harbrix::platform {

// The status for an error of a call on an open service; internalComponent
// for an error this table does not know (or no error at all).
KeychainStatus keychainStatusFor(const GError* error);

// The status for an error while reaching the service at all: unknown errors
// there mean the service is not available.
KeychainStatus keychainConnectStatusFor(const GError* error);

}  // namespace harbrix::platform
