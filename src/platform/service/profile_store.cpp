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

constexpr std::size_t kMaxConfigurationEntries = 64;
constexpr std::size_t kMaxConfigurationValueBytes = 4096;

bool validIdentifier(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

ProfileStore::ProfileStore(fs::path stateDir) : file_(std::move(stateDir) / "profiles.json") {}

std::optional<json> ProfileStore::checkRecord(const json& record, std::string* error) {
  if (!record.is_object()) {
    *error = "profile is not an object";
    return std::nullopt;
  }
  json out = json::object();
  const auto description = record.contains("localizedDescription")
                               ? wire::getString(record, "localizedDescription")
                               : std::optional<std::string>("");
  if (!description) {
    *error = "localizedDescription is not a text within its limit";
    return std::nullopt;
  }
  out["localizedDescription"] = *description;
  for (const char* flag : {"enabled", "onDemandEnabled"}) {
    auto value = record.contains(flag) ? wire::getBool(record, flag) : std::optional<bool>(false);
    if (!value) {
      *error = std::string(flag) + " is not a Boolean";
      return std::nullopt;
    }
    out[flag] = *value;
  }
  out["protocol"] = nullptr;
  auto p = record.find("protocol");
  if (p != record.end() && !p->is_null()) {
    if (!p->is_object()) {
      *error = "protocol is not an object";
      return std::nullopt;
    }
    json protocol = json::object();
    for (const char* key : {"providerBundleIdentifier", "serverAddress"}) {
      auto value = p->contains(key) ? wire::getString(*p, key) : std::optional<std::string>("");
      if (!value) {
        *error = std::string(key) + " is not a text within its limit";
        return std::nullopt;
      }
      protocol[key] = *value;
    }
    auto sleep = p->contains("disconnectOnSleep") ? wire::getBool(*p, "disconnectOnSleep")
                                                  : std::optional<bool>(false);
    if (!sleep) {
      *error = "disconnectOnSleep is not a Boolean";
      return std::nullopt;
    }
    protocol["disconnectOnSleep"] = *sleep;
    protocol["providerConfiguration"] = nullptr;
    auto c = p->find("providerConfiguration");
    if (c != p->end() && !c->is_null()) {
      if (!c->is_object() || c->size() > kMaxConfigurationEntries) {
        *error = "providerConfiguration is not an object within its limit";
        return std::nullopt;
      }
      for (auto it = c->begin(); it != c->end(); ++it) {
        const auto& v = it.value();
        const bool scalar = v.is_boolean() || v.is_number() ||
                            (v.is_string() && v.get_ref<const std::string&>().size() <= kMaxConfigurationValueBytes);
        if (!scalar || it.key().size() > wire::kMaxTextBytes) {
          *error = "providerConfiguration holds a value that is not a short text, number or Boolean";
          return std::nullopt;
        }
      }
      protocol["providerConfiguration"] = *c;
    }
    out["protocol"] = std::move(protocol);
  }
  return out;
}

bool ProfileStore::open(std::string* error, std::string* notice) {
  notice->clear();
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) {
    *error = "cannot create the state folder: " + ec.message();
    return false;
  }
  // The folder itself, not what a link there points to, and only this user's.
  struct stat st {};
  if (::lstat(file_.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(file_.parent_path().c_str(), 0700) != 0) {
    *error = "the state folder is not a folder owned by this user";
    return false;
  }
  profiles_.clear();
  if (!fs::exists(fs::symlink_status(file_, ec))) return true;
  std::string text;
  std::string problem;
  json stored;
  if (readRegularFile(file_, kMaxStoreBytes, &text, &problem)) {
    stored = json::parse(text, nullptr, false);
    if (stored.is_discarded()) problem = "not JSON";
    else if (!stored.is_array()) problem = "not a list of profiles";
  }
  if (!problem.empty()) {
    std::string reason;
    auto aside = setAside(file_, nullptr, &reason);
    if (!aside) {
      *error = "the stored profiles are damaged (" + problem + ") and " + reason;
      return false;
    }
    *notice = "the stored profiles were damaged (" + problem + ") and are set aside as " + aside->string() +
              "; starting without profiles";
    return true;
  }
  std::size_t unreadable = 0;
  for (const auto& entry : stored) {
    auto uid = wire::getInteger(entry, "uid", 0, 0xfffffffeLL);
    auto app = wire::getString(entry, "appIdentifier");
    auto id = wire::getString(entry, "identifier");
    std::string ignored;
    auto record = entry.is_object() && entry.contains("profile") ? checkRecord(entry["profile"], &ignored)
                                                                   : std::nullopt;
    if (!uid || !app || !id || !validIdentifier(*id) || !record) {
      ++unreadable;
      continue;
    }
    profiles_.push_back({*id, {static_cast<uid_t>(*uid), *app}, std::move(*record)});
  }
  if (unreadable > 0) {
    std::string reason;
    auto aside = setAside(file_, &text, &reason);
    if (!aside) {
      *error = std::to_string(unreadable) + " stored profiles cannot be read and " + reason;
      return false;
    }
    *notice = std::to_string(unreadable) + " stored profiles cannot be read; the store is kept as " +
              aside->string();
  }
  return true;
}

bool ProfileStore::persist(std::string* error) const {
  json stored = json::array();
  for (const auto& p : profiles_) {
    stored.push_back({{"uid", p.owner.uid},
                      {"appIdentifier", p.owner.appIdentifier},
                      {"identifier", p.identifier},
                      {"profile", p.record}});
  }
  const std::string text = stored.dump();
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

std::optional<StoredProfile> ProfileStore::find(const ProfileOwner& owner, const std::string& identifier) const {
  for (const auto& p : profiles_) {
    if (p.owner == owner && p.identifier == identifier) return p;
  }
  return std::nullopt;
}

std::optional<StoredProfile> ProfileStore::save(const ProfileOwner& owner, const json& record,
                                                PlatformError* error) {
  std::string reason;
  auto checked = checkRecord(record, &reason);
  if (checked && checked->dump().size() > kMaxRecordBytes) {
    checked.reset();
    reason = "the profile is too large";
  }
  if (!checked) {
    *error = makeError(NEVPNError::configurationInvalid, reason);
    return std::nullopt;
  }
  const auto requested = wire::getString(record, "identifier").value_or("");
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const StoredProfile& p) {
    return p.owner == owner && p.identifier == requested;
  });
  auto previous = profiles_;
  StoredProfile stored;
  if (it != profiles_.end()) {
    it->record = std::move(*checked);
    stored = *it;
  } else {
    const auto ofUid = std::count_if(profiles_.begin(), profiles_.end(),
                                     [&](const StoredProfile& p) { return p.owner.uid == owner.uid; });
    if (static_cast<std::size_t>(ofUid) >= kMaxProfilesPerUid) {
      *error = makeError(NEVPNError::configurationReadWriteFailed, "too many profiles");
      return std::nullopt;
    }
    stored = {randomIdentifier(), owner, std::move(*checked)};
    profiles_.push_back(stored);
  }
  if (!persist(&reason)) {
    profiles_ = std::move(previous);
    *error = makeError(NEVPNError::configurationReadWriteFailed, "the profile could not be stored");
    return std::nullopt;
  }
  return stored;
}

std::optional<PlatformError> ProfileStore::remove(const ProfileOwner& owner, const std::string& identifier) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const StoredProfile& p) {
    return p.owner == owner && p.identifier == identifier;
  });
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
