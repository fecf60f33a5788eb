/*
 * Decodes one listed server and works out the country and flag shown for it. country and flag give
 * RegionCountry the same inputs: the explicit country code when one is present, and the labels in
 * the order location, display name, name. Both therefore start from the same country.
 */
#include "portal/mac_region.h"

#include "portal/region_country.h"
#include "shared/json_decoding.h"

namespace harbrix {

MacRegion MacRegion::decode(const nlohmann::json& json) {
  return {
      .id = decoding::required<std::int64_t>(json, "id"),
      .name = decoding::required<std::string>(json, "name"),
      .display_name = decoding::optional<std::string>(json, "display_name"),
      .location = decoding::optional<std::string>(json, "location"),
      .country_code = decoding::optional<std::string>(json, "country_code"),
      .server_type = decoding::optional<std::string>(json, "server_type"),
      .server_category = decoding::optional<std::string>(json, "server_category"),
      .slot_eligible = decoding::optional<bool>(json, "slot_eligible"),
      .status = decoding::optional<std::string>(json, "status"),
  };
}

namespace {

std::optional<std::string_view> explicitCode(const MacRegion& region) {
  if (!region.country_code) return std::nullopt;
  return *region.country_code;
}

RegionCountry::Labels labels(const MacRegion& region) {
  return {region.location, region.display_name, region.name};
}

}  // namespace

std::string MacRegion::country() const {
  // A code that resolves but has no English name falls through to the label fallbacks below, as
  // does a code that does not resolve.
  if (const auto code = RegionCountry::resolve(explicitCode(*this), labels(*this))) {
    if (auto english = RegionCountry::englishName(*code)) return *std::move(english);
  }
  // The display name only helps to resolve the country; it is never shown in its place.
  if (location && !location->empty()) return *location;
  // Reached when no English name was found and the location is missing or empty; for example,
  // location "" gives name.
  return name;
}

std::string MacRegion::flag() const {
  return RegionCountry::flag(explicitCode(*this), labels(*this));
}

}  // namespace harbrix
