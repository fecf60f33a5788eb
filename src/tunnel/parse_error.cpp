#include "tunnel/parse_error.h"

#include <sodium.h>

namespace harbrix {

ParseError::~ParseError() {
  wipePayload();
}

ParseError& ParseError::operator=(const ParseError& other) {
  if (this != &other) {
    // Assigning may keep the old buffer with its tail or free it: wipe first.
    wipePayload();
    case_ = other.case_;
    payload_ = other.payload_;
  }
  return *this;
}

void ParseError::wipePayload() noexcept {
  // A payload can be a mistyped key; do not leave it in freed memory. The
  // whole buffer, since an earlier, longer payload may linger past the end.
  if (payload_.capacity() > 0) sodium_memzero(payload_.data(), payload_.capacity());
  payload_.clear();
}

const char* ParseError::what() const noexcept {
  return caseName(case_).data();
}

std::string_view caseName(ParseError::Case c) noexcept {
  using C = ParseError::Case;
  switch (c) {
    case C::invalidLine:
      return "invalidLine";
    case C::interfaceHasInvalidPrivateKey:
      return "interfaceHasInvalidPrivateKey";
    case C::interfaceHasInvalidListenPort:
      return "interfaceHasInvalidListenPort";
    case C::interfaceHasInvalidAddress:
      return "interfaceHasInvalidAddress";
    case C::interfaceHasInvalidMTU:
      return "interfaceHasInvalidMTU";
    case C::interfaceHasUnrecognizedKey:
      return "interfaceHasUnrecognizedKey";
    case C::interfaceHasInvalidCustomParam:
      return "interfaceHasInvalidCustomParam";
    case C::interfaceHasInvalidHeaderProtectionKey:
      return "interfaceHasInvalidHeaderProtectionKey";
    case C::peerHasInvalidPublicKey:
      return "peerHasInvalidPublicKey";
    case C::peerHasInvalidPreSharedKey:
      return "peerHasInvalidPreSharedKey";
    case C::peerHasInvalidAllowedIP:
      return "peerHasInvalidAllowedIP";
    case C::peerHasInvalidEndpoint:
      return "peerHasInvalidEndpoint";
    case C::peerHasUnrecognizedKey:
      return "peerHasUnrecognizedKey";
    case C::multipleEntriesForKey:
      return "multipleEntriesForKey";
    case C::noInterface:
      return "noInterface";
    case C::multipleInterfaces:
      return "multipleInterfaces";
    case C::interfaceHasNoPrivateKey:
      return "interfaceHasNoPrivateKey";
    case C::peerHasNoPublicKey:
      return "peerHasNoPublicKey";
    case C::multiplePeersWithSamePublicKey:
      return "multiplePeersWithSamePublicKey";
  }
  return "ParseError";
}

}  // namespace harbrix
