/*
 * Keeps VPN profiles in memory in profiles_ and mirrors them to profiles.json in the state folder.
 * open must run first: it checks the folder, reads and decodes the file, and hands damaged content
 * to setAside while reporting through *notice. save and remove change the vector, then persist
 * rewrites the whole list; if that fails, the earlier copy is put back so memory matches what is
 * on disk. Every lookup matches owner and identifier together, so one owner never reaches
 * another's entries.
 */
#include "platform/service/profile_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/netext/wire_protocol.h"
#include "platform/service/atomic_file.h"

namespace harbrix::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only exactly 32 lowercase hex digits pass; uppercase digits or a 31-character id fail.
bool validIdentifier(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

json StoredProfile::encode() const {
  return {{"uid", owner.uid},
          {"appIdentifier", owner.appIdentifier},
          {"identifier", identifier},
          {"profile", record.encode()}};
}

StoredProfile StoredProfile::decode(const json& entry) {
  StoredProfile p;
  p.owner.uid = decoding::required<std::uint32_t>(entry, "uid");
  // (uid_t)-1 is the value that names no user, so an entry may not claim it.
  if (p.owner.uid == static_cast<uid_t>(-1)) throw DecodingError("\"uid\": expected a user");
  p.owner.appIdentifier = decoding::required<std::string>(entry, "appIdentifier");
  p.identifier = decoding::required<std::string>(entry, "identifier");
  if (!validIdentifier(p.identifier)) throw DecodingError("\"identifier\": expected 32 hex digits");
  p.record = decoding::required<wire::ProfileRecord>(entry, "profile");
  // Any identifier or status inside the stored record is dropped, so the entry's own "identifier"
  // field is the only one used.
  p.record.identifier.reset();
  p.record.status.reset();
  return p;
}

ProfileStore::ProfileStore(fs::path stateDir) : file_(std::move(stateDir) / "profiles.json") {}

bool ProfileStore::open(std::string* error, std::string* notice) {
  notice->clear();
  std::error_code ec;
  // Succeeds without error when the folders already exist.
  fs::create_directories(file_.parent_path(), ec);
  if (ec) {
    *error = "cannot create the state folder: " + ec.message();
    return false;
  }
  // The folder itself, not what a link there points to, and only this user's.
  struct stat st {};
  // lstat does not follow links, so a symlink in the folder's place fails S_ISDIR; chmod runs only
  // once the type and owner checks have passed.
  if (::lstat(file_.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || ::chmod(file_.parent_path().c_str(), 0700) != 0) {
    *error = "the state folder is not a folder owned by this user";
    return false;
  }
  // Cleared before any path that returns true, so a repeated open keeps nothing from an earlier
  // one.
  profiles_.clear();
  // symlink_status counts a dangling link as present, so it goes through the read check instead of
  // being taken for an empty store.
  if (!fs::exists(fs::symlink_status(file_, ec))) return true;
  std::string text;
  std::string problem;
  json stored;
  // The folder may have been open to others before it was tightened above.
  if (readOwnStateFile(file_, kMaxStoreBytes, &text, &problem)) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    stored = json::parse(text, nullptr, false);
    if (stored.is_discarded())
      problem = "not JSON";
    else if (!stored.is_array())
      problem = "not a list of profiles";
  }
  // A file that cannot be used as a whole loads nothing. If it cannot be set aside, open fails,
  // since the next persist would overwrite it.
  if (!problem.empty()) {
    std::string reason;
    auto aside = setAside(file_, nullptr, &reason);
    if (!aside) {
      *error = "the stored profiles cannot be used (" + problem + ") and " + reason;
      return false;
    }
    *notice = "the stored profiles cannot be used (" + problem + ") and are set aside as " +
              aside->string() + "; starting without profiles";
    return true;
  }
  std::size_t unreadable = 0;
  // Entries are decoded one at a time: with 5 entries of which 2 fail, 3 are loaded and unreadable
  // is 2.
  for (const auto& entry : stored) {
    try {
      profiles_.push_back(StoredProfile::decode(entry));
    } catch (const DecodingError&) {
      ++unreadable;
    }
  }
  if (unreadable > 0) {
    std::string reason;
    // Here the read text is passed along, and on success the readable entries stay in use.
    auto aside = setAside(file_, &text, &reason);
    if (!aside) {
      *error = std::to_string(unreadable) + " stored profiles cannot be read and " + reason;
      return false;
    }
    *notice = std::to_string(unreadable) +
              " stored profiles cannot be read; the store is kept as " + aside->string();
  }
  return true;
}

bool ProfileStore::persist(std::string* error) const {
  json stored = json::array();
  for (const auto& p : profiles_) stored.push_back(p.encode());
  const std::string text = stored.dump();
  // Uses the same limit as reading, so a store that was written can always be loaded again.
  if (text.size() > kMaxStoreBytes) {
    *error = "the stored profiles would be too large";
    return false;
  }
  return writeFileAtomically(file_, text, 0600, error);
}

std::vector<StoredProfile> ProfileStore::profilesOf(const ProfileOwner& owner) const {
  std::vector<StoredProfile> out;
  for (const auto& p : profiles_) {
    if (p.owner == owner) out.push_back(p);
  }
  return out;
}

std::optional<StoredProfile> ProfileStore::find(const ProfileOwner& owner,
                                                const std::string& identifier) const {
  for (const auto& p : profiles_) {
    if (p.owner == owner && p.identifier == identifier) return p;
  }
  return std::nullopt;
}

std::optional<StoredProfile> ProfileStore::save(const ProfileOwner& owner,
                                                wire::ProfileRecord record, PlatformError* error) {
  // A missing identifier becomes "", which no entry read through decode can equal, so a new entry
  // is made.
  const auto requested = record.identifier.value_or("");
  wire::ProfileRecord checked = std::move(record);
  checked.identifier.reset();
  checked.status.reset();
  // The size is measured after stripping identifier and status, which is exactly what gets stored.
  if (checked.encode().dump().size() > kMaxRecordBytes) {
    *error = makeError(NEVPNError::configurationInvalid, "the profile is too large");
    return std::nullopt;
  }
  std::string reason;
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const StoredProfile& p) {
    return p.owner == owner && p.identifier == requested;
  });
  // The whole vector is copied so that a failed persist can restore it unchanged.
  auto previous = profiles_;
  StoredProfile stored;
  if (it != profiles_.end()) {
    it->record = std::move(checked);
    stored = *it;
  } else {
    // Counted by uid alone, across all app identifiers. With 32 entries for one uid the 33rd is
    // refused, while updates to existing entries are never limited.
    const auto ofUid =
        std::count_if(profiles_.begin(), profiles_.end(),
                      [&](const StoredProfile& p) { return p.owner.uid == owner.uid; });
    if (static_cast<std::size_t>(ofUid) >= kMaxProfilesPerUid) {
      *error = makeError(NEVPNError::configurationReadWriteFailed, "too many profiles");
      return std::nullopt;
    }
    stored = {randomIdentifier(), owner, std::move(checked)};
    profiles_.push_back(stored);
  }
  if (!persist(&reason)) {
    profiles_ = std::move(previous);
    *error = makeError(NEVPNError::configurationReadWriteFailed, "the profile could not be stored");
    return std::nullopt;
  }
  return stored;
}

std::optional<PlatformError> ProfileStore::remove(const ProfileOwner& owner,
                                                  const std::string& identifier) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const StoredProfile& p) {
    return p.owner == owner && p.identifier == identifier;
  });
  // An unknown identifier and another owner's profile give the same error.
  if (it == profiles_.end()) return makeError(NEVPNError::configurationInvalid, "no such profile");
  auto previous = profiles_;
  profiles_.erase(it);
  std::string reason;
  if (!persist(&reason)) {
    profiles_ = std::move(previous);
    return makeError(NEVPNError::configurationReadWriteFailed, "the profile could not be removed");
  }
  return std::nullopt;
}

}  // namespace harbrix::platform
