#pragma once

// Generic-password items in the user's Secret Service (GNOME Keyring,
// KWallet, KeePassXC ...), keyed by (service, account), standing in for the
// keychain. Every call asks the Secret Service afresh; nothing is cached.
//
// Items live in the collection behind the "default" alias (the user's login
// collection), which stays on this machine: the Secret Service does not
// synchronise. Where there is none, the first save creates it (labelled
// "Default keyring", as libsecret does); the service then asks the user for
// its password through its own prompter and the save waits for the answer.
// A service that cannot show a prompt (no prompter, no display) dismisses
// it, and the save ends in userCanceled. Values are opaque bytes; they travel base64-encoded so
// that any Secret Service implementation keeps them intact.
//
// Status codes (stable; reuse the keychain's numbers for the same meaning):
//
//   code     name                    when
//   0        success
//   -25300   itemNotFound            no item of that service and account
//                                    (also an item gone between search and
//                                    use: SecretError NoSuchObject,
//                                    GDBusError UnknownObject)
//   -25291   notAvailable            no session bus, or no Secret Service on it
//                                    (GIOError NotFound, ConnectionRefused,
//                                    Closed ...; GDBusError ServiceUnknown,
//                                    NameHasNoOwner, Spawn*, Disconnected ...;
//                                    any unknown error while connecting)
//   -25294   noSuchKeychain          no longer returned: without a collection
//                                    behind the "default" alias, load finds
//                                    nothing, remove succeeds and save creates it
//   -25308   interactionNotAllowed   the collection or item is locked; no
//                                    unlock prompt is raised (SecretError IsLocked)
//   -128     userCanceled            a prompt was dismissed (GIOError Cancelled;
//                                    the new default collection's prompt)
//   -25293   authFailed              the service refused the caller
//                                    (GDBusError AccessDenied, AuthFailed,
//                                    GIOError PermissionDenied)
//   -25299   duplicateItem           SecretError AlreadyExists
//   -26275   decode                  a stored value that is not our encoding, or
//                                    a reply the library cannot read
//                                    (SecretError Protocol, InvalidFileFormat,
//                                    GIOError InvalidData)
//   -50      param                   the service rejected the arguments
//                                    (GDBusError InvalidArgs, UnknownMethod ...,
//                                    GIOError InvalidArgument)
//   -36      io                      no answer in time (GDBusError Timeout,
//                                    NoReply, GIOError TimedOut)
//   -2070    internalComponent       any other error
//
// All calls are synchronous and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shared/secret.h"

namespace harbrix::platform {

using KeychainStatus = std::int32_t;

namespace keychain_status {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus itemNotFound = -25300;
inline constexpr KeychainStatus notAvailable = -25291;
inline constexpr KeychainStatus noSuchKeychain = -25294;
inline constexpr KeychainStatus interactionNotAllowed = -25308;
inline constexpr KeychainStatus userCanceled = -128;
inline constexpr KeychainStatus authFailed = -25293;
inline constexpr KeychainStatus duplicateItem = -25299;
inline constexpr KeychainStatus decode = -26275;
inline constexpr KeychainStatus param = -50;
inline constexpr KeychainStatus io = -36;
inline constexpr KeychainStatus internalComponent = -2070;
}  // namespace keychain_status

// Identity of one item.
struct KeychainQuery {
  std::string_view service;
  std::string_view account;
};

// Outcome of a read: success with a value, itemNotFound without one, or a
// failure status without one.
struct KeychainRead {
  KeychainStatus status = keychain_status::internalComponent;
  std::optional<Secret> value;
};

// Reads the item. Not-found (also: no default collection) is reported as
// itemNotFound, never as a failure code of its own kind.
KeychainRead keychainLoad(const KeychainQuery& query);

// Replaces the value of every matching item; when there is none, creates the
// item in the default collection (where it gets its protection class: the
// login collection, this machine only), first creating that collection when
// the service has none. Returns success or a failure status; when an update
// fails, no item is created.
KeychainStatus keychainSave(const KeychainQuery& query, std::span<const std::uint8_t> value);

// Deletes every matching item. Removing an item that does not exist (also:
// no default collection, which is not created) is success.
KeychainStatus keychainRemove(const KeychainQuery& query);

}  // namespace harbrix::platform
