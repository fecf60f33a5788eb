// Feeds arbitrary bytes to the framed-message decoder in arbitrary chunks and
// reads every decoded message through the wire record readers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/netext/message_codec.h"
#include "platform/netext/tunnel_options.h"
#include "platform/netext/wire_protocol.h"

using namespace harbrix::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so frames split at every boundary.
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  FrameDecoder decoder;
  for (std::size_t offset = 0; offset < size; offset += chunk) {
    decoder.feed(data + offset, std::min(chunk, size - offset));
    for (;;) {
      auto result = decoder.next();
      if (result.status != FrameDecoder::Status::message) break;
      const auto& m = result.message;
      (void)wire::Envelope::decode(m);
      // Every typed reader either reads the message or throws DecodingError.
      const auto read = [&m](auto decode) {
        try {
          decode(m);
        } catch (const harbrix::DecodingError&) {
        }
      };
      read(wire::SettingsRequest::decode);
      read(wire::StartRequest::decode);
      read(wire::SendMessageRequest::decode);
      read(wire::SaveRequest::decode);
      read(wire::ProfilesReply::decode);
      read(wire::DataReply::decode);
      read(wire::ReplacementEvent::decode);
      read(wire::StatusEvent::decode);
      if (auto it = m.find("options"); it != m.end()) (void)wire::decodeOptions(*it);
      (void)encodeFrame(m);
    }
  }
  // Whole-body decoding too.
  std::string error;
  (void)decodeMessage(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  return 0;
}
