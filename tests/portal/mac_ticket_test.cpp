/*
 * Checks MacTicket::current, which picks the ticket to show. It takes the first ticket that is
 * open with the subject exactly "Mobile chat", else the first open ticket, else the first ticket
 * in the list. An empty list gives no ticket. Subject and status are matched case-sensitively, so
 * "mobile chat" and "Open" do not count.
 */
#include "portal/mac_ticket.h"

#include <gtest/gtest.h>

namespace harbrix {
namespace {

// Message and direction are the same in every ticket, so only the id, subject and status tell them
// apart.
MacTicket ticket(std::int64_t id, const char* subject, const char* status) {
  return {.id = id, .subject = subject, .message = "m", .status = status, .direction = "in"};
}

TEST(MacTicket, CurrentPrefersAnOpenMobileChatThenAnyOpenThenTheFirst) {
  struct Case {
    const char* name;
    std::vector<MacTicket> tickets;
    std::optional<std::int64_t> expected;
  };
  // Example: in "status differs in case", ticket 1 has the status "Open", which is not "open", so
  // ticket 2 is the first open one and wins.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"open mobile chat after others",
       {ticket(1, "Mobile chat", "closed"), ticket(2, "Other", "open"),
        ticket(3, "Mobile chat", "open")},
       3},
      {"first open one",
       {ticket(1, "A", "closed"), ticket(2, "B", "open"), ticket(3, "C", "open")},
       2},
      {"all closed", {ticket(1, "A", "closed"), ticket(2, "Mobile chat", "closed")}, 1},
      {"subject differs in case", {ticket(1, "A", "open"), ticket(2, "mobile chat", "open")}, 1},
      {"status differs in case", {ticket(1, "Mobile chat", "Open"), ticket(2, "B", "open")}, 2},
      {"single", {ticket(7, "x", "resolved")}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto current = MacTicket::current(c.tickets);
    // Reduces the chosen ticket to its id, so that cases compare plain optional numbers.
    EXPECT_EQ(current ? std::optional(current->id) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace harbrix
