/*
 * Checks that each PortalFailure reports the expected user-facing text, that equality compares
 * both the failure case and the HTTP status, and that a thrown failure can be caught as a
 * std::exception and recovered as a PortalFailure. Each factory result is tested against its exact
 * message through both errorDescription() and what().
 */
#include "portal/portal_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace harbrix {
namespace {

TEST(PortalFailureTest, UserTexts) {
  // One fallback message covers every status without its own text: 500, 400 and 302 all produce
  // it.
  const std::string generic =
      "The service could not complete this action. Please retry or contact support.";
  const struct {
    PortalFailure failure;
    std::string text;
  } cases[] = {
      {PortalFailure::unavailable(404),
       "Mac account setup is not available yet. Please try again later."},
      {PortalFailure::unavailable(409),
       "This action could not be completed. Refresh or contact Help Desk before retrying."},
      {PortalFailure::unavailable(429), "Too many attempts. Please wait and try again."},
      {PortalFailure::unavailable(500), generic},
      {PortalFailure::unavailable(400), generic},
      {PortalFailure::unavailable(302), generic},
      {PortalFailure::invalidRequest(), "Check the information and try again."},
      {PortalFailure::invalidResponse(),
       "The service returned an incomplete response. Please retry."},
      {PortalFailure::transport(), "Could not reach the service. Check your connection and retry."},
      {PortalFailure::unauthorized(),
       "This device could not restore its account. Use your recovery code or contact support."},
  };
  // Both accessors are compared, so what() must return the same text as errorDescription().
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.errorDescription(), c.text);
    EXPECT_EQ(std::string(c.failure.what()), c.text);
  }
}

TEST(PortalFailureTest, EqualityComparesCaseAndStatus) {
  EXPECT_EQ(PortalFailure::unavailable(500), PortalFailure::unavailable(500));
  EXPECT_NE(PortalFailure::unavailable(500), PortalFailure::unavailable(502));
  EXPECT_EQ(PortalFailure::transport(), PortalFailure::transport());
  EXPECT_NE(PortalFailure::transport(), PortalFailure::invalidResponse());
  // An unauthorized failure is not equal to unavailable(401), so the case takes part in equality,
  // not just a status number.
  EXPECT_NE(PortalFailure::unauthorized(), PortalFailure::unavailable(401));
  EXPECT_EQ(PortalFailure::unavailable(404).status(), 404);
  EXPECT_EQ(PortalFailure::unavailable(404).kind(), PortalFailure::Case::unavailable);
}

TEST(PortalFailureTest, IsThrownAndCaughtAsItsOwnType) {
  try {
    throw PortalFailure::unavailable(429);
  } catch (const std::exception& error) {
    // The dynamic_cast only succeeds if the exception caught through its std::exception base still
    // has the PortalFailure type.
    const auto* failure = dynamic_cast<const PortalFailure*>(&error);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(*failure, PortalFailure::unavailable(429));
  }
}

}  // namespace
}  // namespace harbrix
