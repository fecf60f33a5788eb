/*
 * Maps each failure case to one fixed user text, which what() and errorDescription() both return;
 * for unavailable, the reply's status picks among three specific messages and a general one.
 */
#include "portal/portal_failure.h"

namespace harbrix {

const char* PortalFailure::what() const noexcept {
  switch (case_) {
    case Case::unavailable:
      // Any other status, 500 for instance, gets the general text.
      switch (status_) {
        case 404:
          return "Mac account setup is not available yet. Please try again later.";
        case 409:
          return "This action could not be completed. Refresh or contact Help Desk before "
                 "retrying.";
        case 429:
          return "Too many attempts. Please wait and try again.";
        default:
          return "The service could not complete this action. Please retry or contact support.";
      }
    case Case::invalidRequest:
      return "Check the information and try again.";
    case Case::invalidResponse:
      return "The service returned an incomplete response. Please retry.";
    case Case::transport:
      return "Could not reach the service. Check your connection and retry.";
    case Case::unauthorized:
      return "This device could not restore its account. Use your recovery code or contact "
             "support.";
  }
  // Reached only with a case_ outside the enumerators; the general text keeps the result
  // non-empty.
  return "The service could not complete this action. Please retry or contact support.";
}

std::string PortalFailure::errorDescription() const {
  return what();
}

}  // namespace harbrix
