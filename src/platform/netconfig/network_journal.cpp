/*
 * Turns a NetworkJournal into JSON and back, and keeps it on disk. journalText() writes a version,
 * the device's name and index, and one object per step built by stepJson(); parseJournal()
 * reverses this with stepFrom() and rejects the whole journal at the first bad step.
 * writeJournal() replaces the file through replaceFile() with mode 0600. readJournal() opens
 * without following symlinks and checks ownership and size before reading, then reports none,
 * readable or damaged. setJournalAside() renames a damaged file to a time-stamped name and never
 * replaces an existing file.
 */
#include "platform/netconfig/network_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/netconfig/file_replacement.h"
#include "platform/netext/wire_protocol.h"
#include "shared/decimal.h"
#include "shared/own_state_file.h"
#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {

using nlohmann::json;

namespace {

// parseJournal() accepts only this exact version number.
constexpr int kJournalVersion = 1;
// Far above any real journal (the largest part is a copy of resolv.conf);
// what is larger was not written by us.
constexpr std::size_t kMaxJournalBytes = 4 * 1024 * 1024;

// A prefix is stored as its canonical "address/length" text, which prefixFrom() reads back.
json prefixJson(const IpPrefix& prefix) {
  return prefix.text();
}

// Splits at the first '/', parses the address, then parses the length with bounds 0 and 32 for
// IPv4 or 0 and 128 for IPv6; text without a slash, or longer than 64, gives nullopt.
std::optional<IpPrefix> prefixFrom(const json& object, std::string_view key) {
  auto text = wire::getString(object, key, 64);
  if (!text) return std::nullopt;
  auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto address = parseIpAddress(text->substr(0, slash));
  if (!address) return std::nullopt;
  const auto length = parseDecimal<unsigned>(std::string_view(*text).substr(slash + 1), 0u,
                                             address->family == AF_INET ? 32u : 128u);
  if (!length) return std::nullopt;
  return IpPrefix{*address, static_cast<int>(*length)};
}

// A value above 4294967295 is rejected rather than cut down to 32 bits.
std::optional<std::uint32_t> u32From(const json& object, std::string_view key) {
  auto value = wire::getUnsigned(object, key);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// An optional member: absent is fine, present must be a valid number.
bool optionalU32From(const json& object, std::string_view key, std::optional<std::uint32_t>* out) {
  // When the key is absent *out is left as the caller set it, so an unset selector stays unset.
  if (!object.contains(key)) return true;
  *out = u32From(object, key);
  return out->has_value();
}

// The switch leaves the "absent" case to the final return, which also covers any value outside the
// enum.
const char* originalName(DnsChange::Original original) {
  switch (original) {
    case DnsChange::Original::file:
      return "file";
    case DnsChange::Original::symlink:
      return "symlink";
    case DnsChange::Original::absent:
      break;
  }
  return "absent";
}

// Each step becomes an object with a "step" kind and exactly the fields stepFrom() needs to
// rebuild it; the alternatives are tested in order, so DnsChange is the only type left for
// std::get.
json stepJson(const NetworkStep& step) {
  if (auto* mtu = std::get_if<MtuChanged>(&step)) {
    return {{"step", "mtu"}, {"previous", mtu->previous}};
  }
  if (auto* address = std::get_if<AddressAdded>(&step)) {
    return {{"step", "address"}, {"address", prefixJson(address->address)}};
  }
  if (std::holds_alternative<LinkUp>(step)) return {{"step", "link-up"}};
  if (auto* route = std::get_if<RouteAdded>(&step)) {
    return {{"step", "route"},
            {"destination", prefixJson(route->route.destination)},
            {"table", route->route.table}};
  }
  if (auto* added = std::get_if<RuleAdded>(&step)) {
    const RuleEntry& rule = added->rule;
    // The family is stored as 4 or 6, not as an AF_ constant; any family other than AF_INET is
    // written as 6.
    json out = {{"step", "rule"},
                {"family", rule.family == AF_INET ? 4 : 6},
                {"priority", rule.priority},
                {"table", rule.table}};
    // Optional selectors are written only when set, which matches optionalU32From() treating an
    // absent key as unset.
    if (rule.unlessUid) out["unlessUid"] = *rule.unlessUid;
    if (rule.suppressPrefixLength) out["suppressPrefixLength"] = *rule.suppressPrefixLength;
    return out;
  }
  const auto& dns = std::get<DnsChange>(step);
  // The resolved backend needs only the interface; the resolv.conf backend keeps the path, what
  // kind of file was there, its old bytes and mode, and the bytes written.
  if (dns.backend == DnsChange::Backend::resolved) {
    return {{"step", "dns"}, {"backend", "resolved"}, {"interface", dns.interfaceName}};
  }
  // The file's bytes need not be UTF-8, which JSON text must be.
  return {{"step", "dns"},
          {"backend", "resolv.conf"},
          {"path", dns.path},
          {"original", originalName(dns.original)},
          {"originalContent", wire::encodeBase64(dns.originalContent)},
          {"originalMode", dns.originalMode},
          {"written", wire::encodeBase64(dns.written)}};
}

// Every field is checked before a step is built; any missing, mistyped or out-of-range field gives
// nullopt instead of a partial step.
std::optional<NetworkStep> stepFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto kind = wire::getString(object, "step");
  if (!kind) return std::nullopt;
  if (*kind == "mtu") {
    auto previous = u32From(object, "previous");
    if (!previous) return std::nullopt;
    return MtuChanged{*previous};
  }
  if (*kind == "address") {
    auto address = prefixFrom(object, "address");
    if (!address) return std::nullopt;
    return AddressAdded{*address};
  }
  if (*kind == "link-up") return LinkUp{};
  if (*kind == "route") {
    auto destination = prefixFrom(object, "destination");
    auto table = u32From(object, "table");
    if (!destination || !table) return std::nullopt;
    return RouteAdded{{*destination, *table}};
  }
  if (*kind == "rule") {
    // The bounds 4 to 6 still let 5 through, so it is rejected below.
    auto family = wire::getInteger(object, "family", 4, 6);
    auto priority = u32From(object, "priority");
    auto table = u32From(object, "table");
    RuleEntry rule;
    if (!family || *family == 5 || !priority || !table ||
        !optionalU32From(object, "unlessUid", &rule.unlessUid) ||
        !optionalU32From(object, "suppressPrefixLength", &rule.suppressPrefixLength)) {
      return std::nullopt;
    }
    rule.family = *family == 4 ? AF_INET : AF_INET6;
    rule.priority = *priority;
    rule.table = *table;
    return RuleAdded{rule};
  }
  if (*kind == "dns") {
    auto backend = wire::getString(object, "backend");
    if (!backend) return std::nullopt;
    DnsChange change;
    if (*backend == "resolved") {
      auto name = wire::getString(object, "interface");
      if (!name || !isValidInterfaceName(*name)) return std::nullopt;
      change.backend = DnsChange::Backend::resolved;
      change.interfaceName = *name;
      return change;
    }
    if (*backend != "resolv.conf") return std::nullopt;
    // The path must be absolute and the mode must fit within the permission bits 07777.
    auto path = wire::getString(object, "path", 4096);
    auto original = wire::getString(object, "original");
    auto content = wire::getString(object, "originalContent", kMaxJournalBytes);
    auto mode = u32From(object, "originalMode");
    auto written = wire::getString(object, "written", kMaxJournalBytes);
    if (!path || path->empty() || (*path)[0] != '/' || !original || !content || !mode ||
        *mode > 07777 || !written) {
      return std::nullopt;
    }
    // Only "file", "symlink" and "absent" are accepted as the original kind.
    if (*original == "file")
      change.original = DnsChange::Original::file;
    else if (*original == "symlink")
      change.original = DnsChange::Original::symlink;
    else if (*original != "absent")
      return std::nullopt;
    // Both base64 fields must decode, or the step is rejected.
    auto originalBytes = wire::decodeBase64(*content);
    auto writtenBytes = wire::decodeBase64(*written);
    if (!originalBytes || !writtenBytes) return std::nullopt;
    change.path = *path;
    change.originalContent = std::move(*originalBytes);
    change.originalMode = *mode;
    change.written = std::move(*writtenBytes);
    return change;
  }
  return std::nullopt;
}

}  // namespace

// The JSON is dumped compactly on one line and ends with a newline.
std::string journalText(const NetworkJournal& journal) {
  json steps = json::array();
  for (const NetworkStep& step : journal.steps) steps.push_back(stepJson(step));
  return json{{"version", kJournalVersion},
              {"device", {{"name", journal.interfaceName}, {"index", journal.ifindex}}},
              {"steps", std::move(steps)}}
             .dump() +
         "\n";
}

std::optional<NetworkJournal> parseJournal(std::string_view text, NetconfigError* error) {
  // Parsing with exceptions turned off gives a discarded value for bad JSON instead of throwing.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    *error = {-EBADMSG, "it is not JSON"};
    return std::nullopt;
  }
  auto version = wire::getInteger(root, "version", 0, std::numeric_limits<int>::max());
  if (!version || *version != kJournalVersion) {
    *error = {-EBADMSG, "it has no known version"};
    return std::nullopt;
  }
  NetworkJournal journal;
  auto device = root.find("device");
  // A missing "device" object and a missing member both give nullopt and are reported with the
  // same message.
  auto name = device != root.end() ? wire::getString(*device, "name") : std::nullopt;
  auto index = device != root.end()
                   ? wire::getInteger(*device, "index", 0, std::numeric_limits<int>::max())
                   : std::nullopt;
  if (!name || !isValidInterfaceName(*name) || !index) {
    *error = {-EBADMSG, "it names no valid device"};
    return std::nullopt;
  }
  journal.interfaceName = *name;
  journal.ifindex = static_cast<int>(*index);
  auto steps = root.find("steps");
  if (steps == root.end() || !steps->is_array()) {
    *error = {-EBADMSG, "it has no list of steps"};
    return std::nullopt;
  }
  for (const json& entry : *steps) {
    auto step = stepFrom(entry);
    if (!step) {
      *error = {-EBADMSG, "step " + std::to_string(journal.steps.size() + 1) + " is not valid"};
      return std::nullopt;
    }
    journal.steps.push_back(std::move(*step));
  }
  return journal;
}

bool writeJournal(const std::string& path, const NetworkJournal& journal, NetconfigError* error) {
  // replaceFile() fills *error; only a prefix is added to its message.
  if (!replaceFile(path, journalText(journal), 0600, error)) {
    error->message = "cannot write the network journal: " + error->message;
    return false;
  }
  return true;
}

bool removeJournal(const std::string& path, NetconfigError* error) {
  // ENOENT counts as success, so removing a journal twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = errnoError(-errno, "cannot remove the network journal " + path);
    return false;
  }
  return true;
}

StoredJournal readJournal(const std::string& path) {
  StoredJournal stored;
  // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps the open from hanging on a
  // FIFO.
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // A missing file leaves the state at none; any other open error marks the journal damaged.
  if (!fd) {
    if (errno != ENOENT) {
      stored.state = StoredJournal::State::damaged;
      stored.problem = std::string("it cannot be opened: ") + std::strerror(errno);
    }
    return stored;
  }
  // From here, any path that does not end in a parsed journal stays damaged.
  stored.state = StoredJournal::State::damaged;
  struct stat info {};
  std::string text;
  if (auto why = whyNotOwnStateFile(fd.get(), &info)) {
    stored.problem = "it is " + *why;
  } else if (static_cast<std::size_t>(info.st_size) > kMaxJournalBytes) {
    stored.problem = "it is too large";
  } else {
    char chunk[8192];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), chunk, sizeof chunk)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxJournalBytes) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    // n is 0 only when the loop reached end of file; a read error or going over the limit leaves
    // it nonzero.
    if (n != 0) {
      stored.problem = "it cannot be read";
    } else {
      NetconfigError damage;
      if (auto journal = parseJournal(text, &damage)) {
        stored.state = StoredJournal::State::readable;
        stored.journal = std::move(*journal);
      } else {
        stored.problem = std::move(damage.message);
      }
    }
  }
  return stored;
}

std::optional<std::string> setJournalAside(const std::string& path, NetconfigError* error) {
  // The new name is the path plus ".damaged-" and a UTC stamp in the form YYYYMMDDTHHMMSSZ.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = {};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".damaged-" + stamp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting, and then base-1 up to base-99 are
    // tried in turn.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno != EEXIST) break;
  }
  *error = errnoError(-errno, "cannot set the network journal " + path + " aside");
  return std::nullopt;
}

}  // namespace harbrix::platform::netconfig
