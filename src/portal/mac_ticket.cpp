/*
 * Decodes help-desk conversations, with their replies and picture descriptions, and picks the
 * single conversation the help page shows. Attachments on a conversation and on each reply are
 * decoded as MacSupportImage entries without being validated.
 */
#include "portal/mac_ticket.h"

#include <algorithm>

#include "shared/json_decoding.h"

namespace harbrix {

MacTicket::Reply MacTicket::Reply::decode(const nlohmann::json& json) {
  return {
      .id = decoding::required<std::int64_t>(json, "id"),
      .message = decoding::required<std::string>(json, "message"),
      .direction = decoding::required<std::string>(json, "direction"),
      .created_at = decoding::optional<std::string>(json, "created_at"),
      .attachments = decoding::optional<std::vector<MacSupportImage>>(json, "attachments"),
  };
}

MacTicket MacTicket::decode(const nlohmann::json& json) {
  return {
      .id = decoding::required<std::int64_t>(json, "id"),
      .subject = decoding::required<std::string>(json, "subject"),
      .message = decoding::required<std::string>(json, "message"),
      .status = decoding::required<std::string>(json, "status"),
      .direction = decoding::required<std::string>(json, "direction"),
      .created_at = decoding::optional<std::string>(json, "created_at"),
      .replies = decoding::required<std::vector<Reply>>(json, "replies"),
      .attachments = decoding::optional<std::vector<MacSupportImage>>(json, "attachments"),
  };
}

std::optional<MacTicket> MacTicket::current(const std::vector<MacTicket>& tickets) {
  const auto open = [](const MacTicket& ticket) { return ticket.status == "open"; };
  // Searches in list order, so among several open "Mobile chat" conversations the earliest listed
  // wins.
  auto found = std::find_if(tickets.begin(), tickets.end(), [&](const MacTicket& ticket) {
    return open(ticket) && ticket.subject == "Mobile chat";
  });
  if (found == tickets.end()) found = std::find_if(tickets.begin(), tickets.end(), open);
  // With no open conversation, the first one listed is taken; for an empty list begin equals end,
  // so the next check returns none.
  if (found == tickets.end()) found = tickets.begin();
  if (found == tickets.end()) return std::nullopt;
  // Returns a copy of the chosen conversation.
  return *found;
}

}  // namespace harbrix
