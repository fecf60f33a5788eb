#pragma once
// What the path monitor reports: whether the network path is usable and the
// interfaces in use, each with its type.

#include <string>
#include <vector>

namespace harbrix::platform {

enum class InterfaceType {
  wifi,
  wired,
  cellular,
  loopback,
  other,
};

struct PathInterface {
  std::string name;
  InterfaceType type = InterfaceType::other;
  bool operator==(const PathInterface&) const = default;
};

struct PathReport {
  // An up, non-loopback interface has a global address and a default route
  // of that address's family leaves through it.
  bool usable = false;
  // Up interfaces with a global address, sorted by name.
  std::vector<PathInterface> interfaces;
  bool operator==(const PathReport&) const = default;
};

// A text that changes exactly when the usable Wi-Fi, wired and cellular
// interfaces change: empty while the path is unusable, else each such
// interface as "type:name" (in name order) after "usable". Interfaces of
// other types (loopback, other) do not take part.
std::string pathSignature(const PathReport& report);

}  // namespace harbrix::platform
