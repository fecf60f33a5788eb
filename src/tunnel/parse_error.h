#pragma once
// The configuration parser's error: one case, with the offending text where
// the case names one. Parse errors never leave the extension; what() gives
// the case name only, never the payload (which may hold key material).

#include <exception>
#include <string_view>

#include "shared/secret.h"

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

  explicit ParseError(Case c, std::string_view payload = {}) : case_(c), payload_(payload) {}
  // Copies are explicit clones: a payload can be a mistyped key, and every
  // copy of it is wiped when it goes.
  ParseError(const ParseError& other) : case_(other.case_), payload_(other.payload_.clone()) {}
  ParseError& operator=(const ParseError& other) {
    if (this != &other) {
      case_ = other.case_;
      payload_ = other.payload_.clone();
    }
    return *this;
  }

  Case kind() const noexcept { return case_; }
  // Empty for the cases without a payload.
  std::string_view payload() const noexcept { return payload_.view(); }
  const char* what() const noexcept override;

  friend bool operator==(const ParseError& a, const ParseError& b) {
    return a.case_ == b.case_ && a.payload_.equals(b.payload_);
  }

 private:
  Case case_;
  Secret payload_;
};

// The case's name, e.g. "interfaceHasInvalidAddress".
std::string_view caseName(ParseError::Case c) noexcept;

}  // namespace harbrix
