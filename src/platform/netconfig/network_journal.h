#pragma once
// The tunnel's changes to the host's network set-up, kept on disk so that a
// netextd that was killed or crashed can be followed by one that undoes them.
// Each change is written down before it is made, an apply's changes all at
// once; undoing one that was never made, or that the kernel already dropped,
// is harmless. The file is root's (0600), replaced atomically (temporary
// file, fsync, rename, fsync of the folder), and holds only addresses,
// routes, rules and the resolver file's previous contents: nothing secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/netconfig/dns_configurator.h"
#include "platform/netconfig/netconfig_error.h"
#include "platform/netconfig/netlink_routes.h"
#include "platform/netconfig/network_validation.h"

namespace harbrix::platform::netconfig {

// One change, in the terms needed to undo it. All but RuleAdded and a
// resolv.conf DnsChange belong to the device and vanish with it.
struct MtuChanged {
  std::uint32_t previous = 0;
  bool operator==(const MtuChanged&) const = default;
};
struct AddressAdded {
  IpPrefix address;
  bool operator==(const AddressAdded&) const = default;
};
struct LinkUp {
  bool operator==(const LinkUp&) const = default;
};
struct RouteAdded {
  RouteEntry route;
  bool operator==(const RouteAdded&) const = default;
};
struct RuleAdded {
  RuleEntry rule;
  bool operator==(const RuleAdded&) const = default;
};
using NetworkStep =
    std::variant<MtuChanged, AddressAdded, LinkUp, RouteAdded, RuleAdded, DnsChange>;

struct NetworkJournal {
  std::string interfaceName;  // the TUN device, created first
  int ifindex = 0;            // 0 until the device exists
  // In the order they are made; those at the end may not have been made.
  std::vector<NetworkStep> steps;
  bool operator==(const NetworkJournal&) const = default;
};

// The file's text (JSON; the resolver file's bytes in base64).
std::string journalText(const NetworkJournal& journal);
// nullopt with *error (code -EBADMSG) when the text is not a complete,
// well-formed journal.
std::optional<NetworkJournal> parseJournal(std::string_view text, NetconfigError* error);

// Writes the journal to `path` atomically with mode 0600.
bool writeJournal(const std::string& path, const NetworkJournal& journal, NetconfigError* error);
// Removes the file; true also when there was none.
bool removeJournal(const std::string& path, NetconfigError* error);

// What readJournal() found at a path.
struct StoredJournal {
  enum class State { none, readable, damaged } state = State::none;
  NetworkJournal journal;  // when readable
  std::string problem;     // when damaged: why
};
// Reads the journal at `path`: none when there is no file; damaged when it
// cannot be parsed, is not a regular file, or is not this user's alone.
StoredJournal readJournal(const std::string& path);
// Renames a damaged journal beside itself to "<name>.damaged-<UTC time>"
// (a counter is added when that name is taken). The new path, or nullopt
// with *error.
std::optional<std::string> setJournalAside(const std::string& path, NetconfigError* error);

}  // namespace harbrix::platform::netconfig
