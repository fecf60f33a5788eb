/*
 * Builds one length-prefixed JSON frame. The body holds the given members, a values array of zeros
 * and a text padded with 'x' up to the requested size. A four-byte big-endian body length goes in
 * front.
 */
#include "heavy_frame.h"

namespace harbrix::testing {

std::string heavyFrame(std::size_t bytes, std::size_t values, std::string_view members) {
  std::string body = "{";
  body += members;
  body += R"(,"values":[)";
  // The object, its array and its members count besides the numbers.
  for (std::size_t i = 0; i + 8 < values && body.size() + 40 < bytes; ++i)
    body += i == 0 ? "0" : ",0";
  body += R"(],"text":")";
  const std::size_t tail = 2;  // "}
  // With bytes 100 and a 60-byte body so far, 38 x's go in, and the closing quote and brace bring
  // it to exactly 100. A body already that long gets no padding.
  if (body.size() + tail < bytes) body.append(bytes - body.size() - tail, 'x');
  body += "\"}";
  const std::size_t n = body.size();
  // Big-endian length, most significant byte first, as RawClient::read decodes it.
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

}  // namespace harbrix::testing
