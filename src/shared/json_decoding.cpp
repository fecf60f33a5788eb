#include "shared/json_decoding.h"

namespace harbrix::decoding {

nlohmann::json parse(std::string_view text) {
  // Without exceptions from the parser: its messages quote the input, which may hold
  // credentials.
  nlohmann::json result = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) throw DecodingError("not a valid JSON text");
  return result;
}

namespace detail {

void fail(const std::string& expectation) {
  throw DecodingError("expected " + expectation);
}

void failAt(std::string_view key, const DecodingError& inner) {
  const std::string where = "\"" + std::string(key) + "\"";
  const std::string_view text = inner.what();
  // Nested paths read "user"."id": ...; a plain reason reads "id": missing.
  throw DecodingError(where + (text.starts_with("\"") || text.starts_with("[") ? "." : ": ") +
                      std::string(text));
}

void failAt(std::size_t index, const DecodingError& inner) {
  const std::string_view text = inner.what();
  throw DecodingError("[" + std::to_string(index) + "]" +
                      (text.starts_with("\"") || text.starts_with("[") ? "." : ": ") +
                      std::string(text));
}

}  // namespace detail
}  // namespace harbrix::decoding
