#pragma once
// Text that holds key material (the engine's set-text, its runtime text, a
// key in hex). Wiped when it goes away and when it grows, so no copy of a key
// is left behind in a freed buffer. Deliberately has no stream operator.

#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace harbrix {

// Zeroes the whole buffer of `text` (its capacity, not only its size) and
// empties it.
inline void wipeText(std::string& text) noexcept {
  if (text.capacity() > 0) sodium_memzero(text.data(), text.capacity());
  text.clear();
}

class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipeText(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipeText(text_);
      text_.swap(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipeText(text_); }

  // Appends without letting std::string reallocate on its own: a larger
  // buffer is taken first and the old one wiped.
  void append(std::string_view piece) {
    if (text_.size() + piece.size() > text_.capacity()) {
      std::string larger;
      larger.reserve(std::max(text_.capacity() * 2, text_.size() + piece.size() + 256));
      larger.append(text_);
      wipeText(text_);
      text_.swap(larger);
    }
    text_.append(piece);
  }

  std::string_view view() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace harbrix
