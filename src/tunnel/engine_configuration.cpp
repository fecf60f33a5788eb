#include "tunnel/engine_configuration.h"

#include <string>
#include <string_view>
#include <variant>

#include "tunnel/configuration_keys.h"

namespace harbrix {

namespace {

void line(Secret& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append('=');
  out.append(value);
  out.append('\n');
}

void keyLine(Secret& out, std::string_view key, const TunnelKey& value) {
  line(out, key, value.hexKey().view());
}

// The line of one key of the table, when the engine takes it and it is set.
// Lists are written by listLines(); the endpoint is the resolved one.
template <typename Record>
void scalarLine(Secret& out, const ConfigurationKey<Record>& key, const Record& record,
                const engine::Endpoint& endpoint) {
  if (key.engineKey.empty()) return;
  switch (key.rule) {
    case ValueRule::key:
      keyLine(out, key.engineKey, record.*std::get<TunnelKey Record::*>(key.field));
      return;
    case ValueRule::optionalKey:
    case ValueRule::keyUnlessEmpty:
      if (const auto& value = record.*std::get<std::optional<TunnelKey> Record::*>(key.field)) {
        keyLine(out, key.engineKey, *value);
      }
      return;
    case ValueRule::number:
      if (const auto& value = record.*std::get<std::optional<std::uint16_t> Record::*>(key.field)) {
        line(out, key.engineKey, std::to_string(*value));
      }
      return;
    case ValueRule::text:
    case ValueRule::textUnlessEmpty:
      if (const auto& value = record.*std::get<std::optional<std::string> Record::*>(key.field)) {
        line(out, key.engineKey, *value);
      }
      return;
    case ValueRule::flag:
      if (const auto& value = record.*std::get<std::optional<std::string> Record::*>(key.field)) {
        line(out, key.engineKey, std::to_string(engineFlag(*value)));
      }
      return;
    case ValueRule::endpoint:
      line(out, key.engineKey, endpoint.toString());
      return;
    case ValueRule::prefixList:
    case ValueRule::resolverList:
      return;
  }
}

// A list replaces the engine's: the replacement line, then one line per item.
template <typename Record>
void listLines(Secret& out, const ConfigurationKey<Record>& key, const Record& record) {
  if (key.engineKey.empty() || key.rule != ValueRule::prefixList) return;
  line(out, "replace_allowed_ips", "true");
  for (const IpPrefix& item : record.*std::get<std::vector<IpPrefix> Record::*>(key.field)) {
    line(out, key.engineKey, item.text());
  }
}

}  // namespace

Secret engineConfiguration(const TunnelDefinition& definition, const engine::Endpoint& endpoint) {
  Secret out;
  for (const InterfaceKey& key : interfaceKeys) {
    scalarLine(out, key, definition.interface(), endpoint);
    // The device's own lines close with the listen port.
    // The engine's sockets need no mark: netextd's policy routing knows
    // them by their owner, this process's account.
    if (key.engineKey == "listen_port") line(out, "replace_peers", "true");
  }
  if (definition.peers().empty()) return out;
  const PeerDefinition& peer = definition.peers().front();
  for (const PeerKey& key : peerKeys) scalarLine(out, key, peer, endpoint);
  for (const PeerKey& key : peerKeys) listLines(out, key, peer);
  return out;
}

}  // namespace harbrix
