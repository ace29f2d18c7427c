// The part of a save's file writer that every platform shares: it takes the
// content through a buffer of its own and exactly the size announced. The
// first failure ends the writing and keeps its reason; what the producer
// gives after it is dropped. Platform writes its bytes out: a class with
// `bool WriteOut(const char* data, std::size_t size, std::string* reason)`.
#pragma once

#include <tvx/files.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tvx::files {

template <typename Platform>
class BufferedFileSink final : public ContentSink {
 public:
  BufferedFileSink(Platform platform, std::uint64_t size) : platform_(std::move(platform)), left_(size) {}

  void Write(const void* data, std::size_t size) override {
    if (failed_) return;
    if (size > left_) {
      Fail("cannot write: the content is longer than announced");
      return;
    }
    left_ -= size;
    const char* bytes = static_cast<const char*>(data);
    if (used_ + size > kBufferBytes && !Flush()) return;
    if (size >= kBufferBytes) {
      WriteOut(bytes, size);
      return;
    }
    std::memcpy(buffer_.get() + used_, bytes, size);
    used_ += size;
  }

  // Writes what is still in the buffer; false, with the reason in error,
  // when anything failed or the content fell short of its size.
  bool Finish(std::string* error) {
    if (!failed_ && Flush() && left_ > 0) Fail("cannot write: the content is shorter than announced");
    if (failed_) *error = reason_;
    return !failed_;
  }

 private:
  static constexpr std::size_t kBufferBytes = 65536;

  void Fail(std::string reason) {
    failed_ = true;
    reason_ = std::move(reason);
  }

  bool Flush() {
    const bool written = WriteOut(buffer_.get(), used_);
    used_ = 0;
    return written;
  }

  bool WriteOut(const char* data, std::size_t size) {
    std::string reason;
    if (platform_.WriteOut(data, size, &reason)) return true;
    Fail(std::move(reason));
    return false;
  }

  Platform platform_;
  std::uint64_t left_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferBytes);
  std::size_t used_ = 0;
  bool failed_ = false;
  std::string reason_;
};

}  // namespace tvx::files
