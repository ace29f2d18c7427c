// The one owner of a handle that something must close: move-only, closes
// what it holds when it goes out of scope or is given another handle.
//
// Traits says what the handle is and how it closes:
//   struct Traits {
//     using Handle = ...;               // a pointer-like value
//     static void Close(Handle handle); // never called with nullptr
//   };
#pragma once

namespace tvx {

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes the handle held (if any) and holds handle instead.
  void reset(Handle handle = nullptr) {
    const Handle previous = handle_;
    handle_ = handle;
    if (previous != nullptr) Traits::Close(previous);
  }
  // Hands the handle over to the caller, who closes it.
  [[nodiscard]] Handle release() {
    const Handle handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  Handle handle_ = nullptr;
};

}  // namespace tvx
