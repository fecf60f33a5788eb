/*
 * Turns a report into comparable text: an unusable report gives the empty text, and a usable one
 * adds a tag and name for each Wi-Fi, wired or cellular interface, in the order the report holds
 * them.
 */
#include "platform/pathmonitor/path_report.h"

namespace harbrix::platform {

namespace {

const char* signatureTag(InterfaceType type) {
  switch (type) {
    case InterfaceType::wifi:
      return "wifi";
    case InterfaceType::wired:
      return "wired";
    case InterfaceType::cellular:
      return "cellular";
    case InterfaceType::loopback:
    case InterfaceType::other:
      break;
  }
  // Loopback and other interfaces get no tag, so pathSignature leaves them out.
  return nullptr;
}

}  // namespace

std::string pathSignature(const PathReport& report) {
  if (!report.usable) return {};
  // Example: a usable report with eth0 (wired), lo (loopback) and wlan0 (Wi-Fi) gives "usable
  // wired:eth0 wifi:wlan0".
  std::string signature = "usable";
  for (const PathInterface& interface : report.interfaces) {
    if (const char* tag = signatureTag(interface.type)) {
      signature += ' ';
      signature += tag;
      signature += ':';
      signature += interface.name;
    }
  }
  return signature;
}

}  // namespace harbrix::platform
