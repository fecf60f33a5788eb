#include "platform/netext/message_codec.h"

#include <algorithm>
#include <cstring>
#include <string.h>

namespace harbrix::platform {

namespace {

// nlohmann's parser is iterative, but dumping and comparing are recursive:
// refuse deep nesting before parsing so no later step can exhaust the stack.
bool nestingWithin(std::string_view body, int maxDepth) {
  int depth = 0;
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
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

void wipeString(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

void wipeJson(nlohmann::json& value) {
  if (value.is_string()) {
    wipeString(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipeJson(item);
  }
}

namespace {

// Serialises into a buffer whose size is known beforehand, so that no growing
// string leaves freed copies of a secret behind: the first pass only counts.
class SizedWriter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SizedWriter(std::string* out) : out_(out) {}
  void write_character(char c) override {
    if (out_) out_->push_back(c);
    ++count_;
  }
  void write_characters(const char* s, std::size_t length) override {
    if (out_) out_->append(s, length);
    count_ += length;
  }
  std::size_t count() const { return count_; }

 private:
  std::string* out_;
  std::size_t count_ = 0;
};

std::size_t serialise(const nlohmann::json& message, std::string* out) {
  auto writer = std::make_shared<SizedWriter>(out);
  nlohmann::detail::serializer<nlohmann::json> serializer(writer, ' ',
                                                          nlohmann::json::error_handler_t::replace);
  serializer.dump(message, false, false, 0);
  return writer->count();
}

}  // namespace

std::optional<std::string> encodeFrame(const nlohmann::json& message) {
  const std::size_t n = serialise(message, nullptr);
  if (n > kMaxFrameBytes) return std::nullopt;
  std::string frame;
  frame.reserve(kFrameHeaderBytes + n);
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  serialise(message, &frame);
  return frame;
}

std::optional<nlohmann::json> decodeMessage(std::string_view body, std::string* error) {
  if (body.size() > kMaxFrameBytes) {
    *error = "message too large";
    return std::nullopt;
  }
  if (!nestingWithin(body, kMaxJsonDepth)) {
    *error = "message nested too deeply";
    return std::nullopt;
  }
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

FrameDecoder::~FrameDecoder() { wipeString(buffer_); }

void FrameDecoder::feed(const void* data, std::size_t size) {
  if (failed() || size == 0) return;
  // Compact before growing so the buffer never holds more than one frame of
  // already-consumed bytes.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    explicit_bzero(buffer_.data(), offset_);
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  // Grow by hand so the old buffer is wiped before it is freed.
  const std::size_t needed = buffer_.size() + size;
  if (needed > buffer_.capacity()) {
    std::string grown;
    grown.reserve(std::max(needed, buffer_.capacity() * 2));
    grown.append(buffer_);
    wipeString(buffer_);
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
  if (length > kMaxFrameBytes) {
    error_ = "message too large";
    result.status = Status::error;
    result.error = error_;
    return result;
  }
  if (available - kFrameHeaderBytes < length) return result;
  std::string_view body(buffer_.data() + offset_ + kFrameHeaderBytes, length);
  std::string error;
  auto message = decodeMessage(body, &error);
  explicit_bzero(buffer_.data() + offset_, kFrameHeaderBytes + length);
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
