/*
 * Gives each parse error case its name; what() returns only that name, so an exception's message
 * carries no payload text. Neither function reads the payload.
 */
#include "tunnel/parse_error.h"

namespace harbrix {

// The pointer is a usable C string because every view caseName returns refers to a string literal,
// which ends in a null and lasts for the whole program.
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
  // Reached only for a value that matches no enumerator, such as an integer cast to Case; the
  // switch has no default, so a new case without a branch also ends up here.
  return "ParseError";
}

}  // namespace harbrix
