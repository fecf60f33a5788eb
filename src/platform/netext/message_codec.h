#pragma once
// The framing every side of netextd speaks: a 4-byte big-endian length, then
// that many bytes of one UTF-8 JSON object. Frames above kMaxFrameBytes, bad
// JSON, JSON nested deeper than kMaxJsonDepth and anything but an object are
// errors; after an error the stream is unusable and the peer is dropped.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shared/secret.h"

namespace harbrix::platform {

inline constexpr std::size_t kFrameHeaderBytes = 4;
// Room for a 64 KiB configuration text escaped in JSON, and app messages.
inline constexpr std::size_t kMaxFrameBytes = 512 * 1024;
inline constexpr int kMaxJsonDepth = 16;
// Values (numbers, texts, Booleans, nulls, arrays and objects) a message may
// hold when no lower bound was set: reading each costs more than its bytes.
inline constexpr std::size_t kMaxJsonValues = kMaxFrameBytes;

// A member whose value is JSON text already: start options that netextd
// passes on as it received them, without reading them into a tree again.
struct RawMember {
  std::string_view key;
  const Secret* json = nullptr;  // none when null
};

// The frame of `message` (an object), with `raw` added as its last member;
// nullopt when it would exceed kMaxFrameBytes. Frames may hold secrets.
std::optional<Secret> encodeFrame(const nlohmann::json& message, RawMember raw = {});
// The JSON text of `value`, written without leaving copies behind.
Secret encodeJson(const nlohmann::json& value);

// Parses one frame body; nullopt and *error when it is not a JSON object
// within the limits (of at most `maxValues` values).
std::optional<nlohmann::json> decodeMessage(std::string_view body, std::string* error,
                                            std::size_t maxValues = kMaxJsonValues);

class FrameDecoder {
 public:
  enum class Status { needMore, message, error };
  struct Result {
    Status status = Status::needMore;
    nlohmann::json message;
    std::string error;
  };

  FrameDecoder() = default;
  ~FrameDecoder();  // wipes what it still holds: frames may carry secrets
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Lowers the limits for what this peer may send: frames of at most
  // `maxFrameBytes`, messages of at most `maxValues` values.
  void limit(std::size_t maxFrameBytes, std::size_t maxValues);
  void feed(const void* data, std::size_t size);
  // The next complete message, needMore, or the (sticky) error.
  Result next();
  bool failed() const { return !error_.empty(); }
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::string error_;
  std::size_t maxFrameBytes_ = kMaxFrameBytes;
  std::size_t maxValues_ = kMaxJsonValues;
};

// Overwrites every text inside a decoded message before it is dropped
// (start options and app messages may hold key material). The one place a
// JSON tree is wiped: the receivers call it once a message was handled.
void wipeJson(nlohmann::json& value);

}  // namespace harbrix::platform
