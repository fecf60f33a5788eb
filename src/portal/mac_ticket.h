#pragma once
// One help-desk conversation (GET "/support/messages").

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "portal/mac_support_image.h"

namespace harbrix {

struct MacTicket {
  // One later message of the conversation.
  struct Reply {
    std::int64_t id = 0;
    std::string message{};
    std::string direction{};
    std::optional<std::string> created_at{};
    std::optional<std::vector<MacSupportImage>> attachments{};

    static Reply decode(const nlohmann::json& json);
  };

  std::int64_t id = 0;
  std::string subject{};
  std::string message{};
  // "open" marks an open conversation.
  std::string status{};
  std::string direction{};
  std::optional<std::string> created_at{};
  // In the service's order.
  std::vector<Reply> replies{};
  std::optional<std::vector<MacSupportImage>> attachments{};

  // Throws `DecodingError`; no field is validated.
  static MacTicket decode(const nlohmann::json& json);

  // The conversation the help page shows: the first open "Mobile chat", else the
  // first open one, else the first; none for an empty list.
  static std::optional<MacTicket> current(const std::vector<MacTicket>& tickets);
};

}  // namespace harbrix
