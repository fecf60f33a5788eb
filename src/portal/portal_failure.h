#pragma once
// The error type of the whole service layer: every way a service call can fail, each
// with its user text.

#include <exception>
#include <string>

namespace harbrix {

class PortalFailure : public std::exception {
 public:
  enum class Case {
    unavailable,      // the service answered with a status outside 200-299 other than 401
    invalidRequest,   // refused before sending, or an operation's own precondition failed
    invalidResponse,  // a reply arrived but was refused (other URL, too large, undecodable)
    transport,        // the request did not complete and the caller was not cancelled
    unauthorized,     // the service answered with status 401
  };

  static PortalFailure unavailable(int status) noexcept {
    return PortalFailure(Case::unavailable, status);
  }
  static PortalFailure invalidRequest() noexcept { return PortalFailure(Case::invalidRequest); }
  static PortalFailure invalidResponse() noexcept { return PortalFailure(Case::invalidResponse); }
  static PortalFailure transport() noexcept { return PortalFailure(Case::transport); }
  static PortalFailure unauthorized() noexcept { return PortalFailure(Case::unauthorized); }

  Case kind() const noexcept { return case_; }
  // The reply's status for `unavailable`; 0 for every other case.
  int status() const noexcept { return status_; }

  // The user text; never empty.
  std::string errorDescription() const;
  // The same text.
  const char* what() const noexcept override;

  // Equal when the cases are equal and, for `unavailable`, the statuses too.
  friend bool operator==(const PortalFailure& a, const PortalFailure& b) noexcept {
    return a.case_ == b.case_ && a.status_ == b.status_;
  }

 private:
  explicit PortalFailure(Case c, int status = 0) noexcept : case_(c), status_(status) {}

  Case case_;
  int status_;
};

}  // namespace harbrix
