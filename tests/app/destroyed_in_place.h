#pragma once
// An object built in storage that the test keeps after destroying it: the
// storage is then filled with a pattern, so that code resuming afterwards and
// writing to the object changes it, and reading a pointer member of the object
// crashes instead of going unnoticed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <utility>

namespace harbrix::testing {

template <typename T>
class DestroyedInPlace {
 public:
  DestroyedInPlace() = default;
  DestroyedInPlace(const DestroyedInPlace&) = delete;
  DestroyedInPlace& operator=(const DestroyedInPlace&) = delete;
  ~DestroyedInPlace() { destroy(); }

  template <typename... Args>
  T& make(Args&&... args) {
    object_ = new (storage_.data()) T(std::forward<Args>(args)...);
    return *object_;
  }

  void destroy() {
    if (object_ == nullptr) return;
    object_->~T();
    object_ = nullptr;
    storage_.fill(kPattern);
  }

  // Nothing wrote to the storage since destroy().
  bool untouched() const {
    return object_ == nullptr &&
           std::all_of(storage_.begin(), storage_.end(), [](std::byte b) { return b == kPattern; });
  }

 private:
  static constexpr std::byte kPattern{0xa5};
  alignas(T) std::array<std::byte, sizeof(T)> storage_{};
  T* object_ = nullptr;
};

}  // namespace harbrix::testing
