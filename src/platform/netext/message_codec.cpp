#include "platform/netext/message_codec.h"

#include <algorithm>

namespace harbrix::platform {

namespace {

// nlohmann's parser is iterative, but dumping and comparing are recursive:
// refuse deep nesting before parsing so no later step can exhaust the stack.
// Values are counted here too (a comma or an opening bracket starts one), so
// that a message of too many is refused before the parser builds a tree.
bool withinLimits(std::string_view body, int maxDepth, std::size_t maxValues, std::string* error) {
  int depth = 0;
  std::size_t values = 1;
  bool inString = false;
  bool escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++values;
      if (++depth > maxDepth) {
        *error = "message nested too deeply";
        return false;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++values;
    }
    if (values > maxValues) {
      *error = "message holds too many values";
      return false;
    }
  }
  return true;
}

}  // namespace

void wipeJson(nlohmann::json& value) {
  if (value.is_string()) {
    Secret::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipeJson(item);
  }
}

namespace {

// Serialises into a Secret, or (without one) only counts the bytes, so that
// the frame's size is known before a byte of it is written.
class SizedWriter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SizedWriter(Secret* out) : out_(out) {}
  void write_character(char c) override {
    if (out_) out_->append(c);
    ++count_;
  }
  void write_characters(const char* s, std::size_t length) override {
    if (out_) out_->append(std::string_view(s, length));
    count_ += length;
  }
  std::size_t count() const { return count_; }

 private:
  Secret* out_;
  std::size_t count_ = 0;
};

std::size_t serialise(const nlohmann::json& message, Secret* out) {
  auto writer = std::make_shared<SizedWriter>(out);
  nlohmann::detail::serializer<nlohmann::json> serializer(writer, ' ',
                                                          nlohmann::json::error_handler_t::replace);
  serializer.dump(message, false, false, 0);
  return writer->count();
}

}  // namespace

Secret encodeJson(const nlohmann::json& value) {
  Secret text;
  text.reserve(serialise(value, nullptr));
  serialise(value, &text);
  return text;
}

std::optional<Secret> encodeFrame(const nlohmann::json& message, RawMember raw) {
  if (!message.is_object()) return std::nullopt;
  const std::size_t fields = serialise(message, nullptr);
  // ,"key": and the value go before the closing brace.
  const nlohmann::json key = std::string(raw.key);
  const std::string quotedKey = raw.json ? key.dump() : std::string();
  const std::size_t extra =
      raw.json ? (message.empty() ? 0 : 1) + quotedKey.size() + 1 + raw.json->size() : 0;
  const std::size_t n = fields + extra;
  if (n > kMaxFrameBytes) return std::nullopt;
  Secret frame;
  frame.reserve(kFrameHeaderBytes + n);
  frame.append(static_cast<char>((n >> 24) & 0xff));
  frame.append(static_cast<char>((n >> 16) & 0xff));
  frame.append(static_cast<char>((n >> 8) & 0xff));
  frame.append(static_cast<char>(n & 0xff));
  serialise(message, &frame);
  if (raw.json) {
    frame.resize(frame.size() - 1);  // the closing brace
    if (!message.empty()) frame.append(',');
    frame.append(quotedKey);
    frame.append(':');
    frame.append(*raw.json);
    frame.append('}');
  }
  return frame;
}

std::optional<nlohmann::json> decodeMessage(std::string_view body, std::string* error,
                                            std::size_t maxValues) {
  if (body.size() > kMaxFrameBytes) {
    *error = "message too large";
    return std::nullopt;
  }
  if (!withinLimits(body, kMaxJsonDepth, maxValues, error)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) {
    *error = "message is not valid JSON";
    return std::nullopt;
  }
  if (!value.is_object()) {
    wipeJson(value);
    *error = "message is not a JSON object";
    return std::nullopt;
  }
  return value;
}

FrameDecoder::~FrameDecoder() {
  Secret::wipe(buffer_);
}

void FrameDecoder::limit(std::size_t maxFrameBytes, std::size_t maxValues) {
  maxFrameBytes_ = std::min(maxFrameBytes, kMaxFrameBytes);
  maxValues_ = std::min(maxValues, kMaxJsonValues);
}

void FrameDecoder::feed(const void* data, std::size_t size) {
  if (failed() || size == 0) return;
  // Compact before growing so the buffer never holds more than one frame of
  // already-consumed bytes.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    Secret::wipe(buffer_.data(), offset_);
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  // Grow by hand so the old buffer is wiped before it is freed.
  const std::size_t needed = buffer_.size() + size;
  if (needed > buffer_.capacity()) {
    std::string grown;
    grown.reserve(std::max(needed, buffer_.capacity() * 2));
    grown.append(buffer_);
    Secret::wipe(buffer_);
    buffer_.swap(grown);
  }
  buffer_.append(static_cast<const char*>(data), size);
}

FrameDecoder::Result FrameDecoder::next() {
  Result result;
  if (failed()) {
    result.status = Status::error;
    result.error = error_;
    return result;
  }
  const std::size_t available = buffer_.size() - offset_;
  if (available < kFrameHeaderBytes) return result;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (length > maxFrameBytes_) {
    error_ = "message too large";
    result.status = Status::error;
    result.error = error_;
    return result;
  }
  if (available - kFrameHeaderBytes < length) return result;
  std::string_view body(buffer_.data() + offset_ + kFrameHeaderBytes, length);
  std::string error;
  auto message = decodeMessage(body, &error, maxValues_);
  Secret::wipe(buffer_.data() + offset_, kFrameHeaderBytes + length);
  offset_ += kFrameHeaderBytes + length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  if (!message) {
    error_ = error;
    result.status = Status::error;
    result.error = error_;
    return result;
  }
  result.status = Status::message;
  result.message = std::move(*message);
  return result;
}

}  // namespace harbrix::platform
