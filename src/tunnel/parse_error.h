#pragma once
// The configuration parser's error: one case, with the offending text where
// the case names one. Parse errors never leave the extension; what() gives
// the case name only, never the payload (which may hold key material).

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace harbrix {

class ParseError : public std::exception {
 public:
  enum class Case {
    invalidLine,                             // payload: the line as written
    interfaceHasInvalidPrivateKey,           // payload: the value
    interfaceHasInvalidListenPort,           // payload: the value
    interfaceHasInvalidAddress,              // payload: the list item
    interfaceHasInvalidMTU,                  // payload: the value
    interfaceHasUnrecognizedKey,             // payload: the key as written
    interfaceHasInvalidCustomParam,          // payload: the value
    interfaceHasInvalidHeaderProtectionKey,  // payload: the value
    peerHasInvalidPublicKey,                 // payload: the value
    peerHasInvalidPreSharedKey,              // payload: the value
    peerHasInvalidAllowedIP,                 // payload: the list item
    peerHasInvalidEndpoint,                  // payload: the value
    peerHasUnrecognizedKey,                  // payload: the key as written
    multipleEntriesForKey,                   // payload: the key as written
    noInterface,
    multipleInterfaces,
    interfaceHasNoPrivateKey,
    peerHasNoPublicKey,
    multiplePeersWithSamePublicKey,
  };

  explicit ParseError(Case c, std::string payload = {}) : case_(c), payload_(std::move(payload)) {}
  ~ParseError() override;
  ParseError(const ParseError&) = default;
  ParseError& operator=(const ParseError& other);

  Case kind() const noexcept { return case_; }
  // Empty for the cases without a payload.
  const std::string& payload() const noexcept { return payload_; }
  const char* what() const noexcept override;

  friend bool operator==(const ParseError& a, const ParseError& b) {
    return a.case_ == b.case_ && a.payload_ == b.payload_;
  }

 private:
  void wipePayload() noexcept;

  Case case_;
  std::string payload_;
};

// The case's name, e.g. "interfaceHasInvalidAddress".
std::string_view caseName(ParseError::Case c) noexcept;

}  // namespace harbrix
