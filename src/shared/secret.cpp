#include "shared/secret.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace harbrix {

void Secret::wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void Secret::wipe(std::string& text) noexcept {
  // The inline buffer of a short string lies in the object itself; data()
  // covers it as well as a heap buffer, capacity() its whole extent.
  wipe(text.data(), text.capacity());
  text.clear();
}

Secret::Secret(std::string_view text) {
  append(text);
}

Secret::Secret(std::span<const std::uint8_t> bytes)
    : Secret(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

Secret Secret::adopt(std::string&& text) noexcept {
  Secret secret;
  secret.text_ = std::move(text);
  wipe(text);
  return secret;
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
  wipe(other.text_);
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_.swap(other.text_);
    wipe(other.text_);
  }
  return *this;
}

Secret::~Secret() {
  wipe(text_);
}

Secret Secret::clone() const {
  return Secret(view());
}

void Secret::reserve(std::size_t size) {
  if (size <= text_.capacity()) return;
  // std::string would free its old buffer unwiped; move into a new one by hand.
  std::string larger;
  larger.reserve(size);
  larger.append(text_);
  wipe(text_);
  text_.swap(larger);
}

void Secret::append(std::string_view piece) {
  if (text_.size() + piece.size() > text_.capacity())
    reserve(std::max(text_.capacity() * 2, text_.size() + piece.size() + 64));
  text_.append(piece);
}

void Secret::resize(std::size_t size) {
  reserve(size);
  text_.resize(size, '\0');
}

void Secret::clear() noexcept {
  wipe(text_);
}

bool Secret::equals(std::string_view other) const noexcept {
  if (other.size() != text_.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < other.size(); ++i)
    difference |= static_cast<unsigned char>(text_[i] ^ other[i]);
  return difference == 0;
}

}  // namespace harbrix
