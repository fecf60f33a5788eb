#pragma once
// VPN profiles, each owned by the uid and app identifier that saved it, kept
// in memory and in <state dir>/profiles.json (written atomically, mode 0600).
// A caller sees and touches only its own profiles.

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/platform_error.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

struct ProfileOwner {
  uid_t uid = 0;
  std::string appIdentifier;
  bool operator==(const ProfileOwner&) const = default;
};

// One entry of the store: {"uid", "appIdentifier", "identifier", "profile"}.
struct StoredProfile {
  std::string identifier;
  ProfileOwner owner;
  // Without identifier and status: those are added on the wire.
  wire::ProfileRecord record;
  nlohmann::json encode() const;
  static StoredProfile decode(const nlohmann::json& entry);
};

class ProfileStore {
 public:
  // Counted per uid, whatever app identifiers it names, and each record kept
  // small: one user must not be able to grow the store until it no longer
  // loads or has no room left for the others.
  static constexpr std::size_t kMaxProfilesPerUid = 32;
  static constexpr std::size_t kMaxRecordBytes = 64 * 1024;
  // Larger stores are neither written nor read.
  static constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

  explicit ProfileStore(std::filesystem::path stateDir);

  // Creates the state folder (0700) and reads the stored profiles. A store
  // that cannot be read (damaged, of the wrong type, not a regular file) or
  // that is not this user's alone (someone else could have written it) is
  // set aside under a dated name and the service starts without profiles; one
  // with entries that cannot be read keeps the others and leaves a dated copy
  // of the whole (one per content, however often it is read), so that the
  // next save drops nothing unseen. *notice then says so in one line. False
  // only when the state folder is unusable.
  bool open(std::string* error, std::string* notice);

  std::vector<StoredProfile> profilesOf(const ProfileOwner& owner) const;
  std::optional<StoredProfile> find(const ProfileOwner& owner, const std::string& identifier) const;
  // Stores the record under its identifier (a new one when it has none, or
  // one the owner does not hold) and returns what was stored.
  std::optional<StoredProfile> save(const ProfileOwner& owner, wire::ProfileRecord record,
                                    PlatformError* error);
  std::optional<PlatformError> remove(const ProfileOwner& owner, const std::string& identifier);

 private:
  bool persist(std::string* error) const;

  std::filesystem::path file_;
  std::vector<StoredProfile> profiles_;
};

}  // namespace harbrix::platform
