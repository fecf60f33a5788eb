#pragma once
// The names the app and the extension agree on through the VPN service: the
// start option that carries the configuration text and the app message that
// asks for the counters. Character arrays, so that Qt code takes them as
// `const char*` and the extension as std::string_view.

namespace harbrix {

// Start option: the configuration text (wg-quick form, private key included).
inline constexpr char kConfigurationOption[] = "configuration-v1";
// App message: these bytes ask the extension for an HRXTransfer record.
inline constexpr char kTransferMessage[] = "transfer-v1";

}  // namespace harbrix
