#pragma once
// Key material, tokens, recovery codes and any text that holds one of them
// (a configuration with a private key, the engine's set and get texts).
//
// A Secret owns its bytes and wipes them whenever they go away: on
// destruction, on clear(), when it grows (the old buffer is wiped before it is
// freed) and when it is moved from. Copies are explicit (clone()), and there is
// deliberately no stream operator, so a secret never reaches a log by accident.
// Qt-free: both deliverables carry it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace harbrix {

class Secret {
 public:
  Secret() = default;
  // Copies the bytes; the caller still owns (and wipes) its source.
  explicit Secret(std::string_view text);
  explicit Secret(std::span<const std::uint8_t> bytes);
  // Takes over a string's buffer; what the move leaves behind in `text` (a
  // short string's inline bytes) is wiped.
  static Secret adopt(std::string&& text) noexcept;

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  Secret clone() const;

  void append(std::string_view piece);
  void append(char c) { append(std::string_view(&c, 1)); }
  void append(const Secret& other) { append(other.view()); }
  // Makes room for `size` bytes in total without a later reallocation.
  void reserve(std::size_t size);
  // Sets the size, filling new bytes with zero; for decoding into data().
  void resize(std::size_t size);
  void clear() noexcept;

  std::string_view view() const noexcept { return text_; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  const char* data() const noexcept { return text_.data(); }
  char* data() noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  // Compares in time that depends on the sizes only, never on the contents.
  bool equals(const Secret& other) const noexcept { return equals(other.view()); }
  bool equals(std::string_view other) const noexcept;

  // Overwrites memory in a way the compiler may not leave out.
  static void wipe(void* data, std::size_t size) noexcept;
  // Wipes a string's whole buffer (its capacity, not only its size) and
  // empties it: for the transient copies a library hands out (a parsed JSON
  // text, a form field).
  static void wipe(std::string& text) noexcept;

 private:
  std::string text_;
};

}  // namespace harbrix
