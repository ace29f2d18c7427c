// The save policy over a platform's steps (save_policy.h).
#include "save_policy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "buffered_file_sink.h"

namespace tvx::files {

std::uint64_t TemporaryNumber(std::uint64_t process) {
  static std::atomic<std::uint64_t> sequence{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t number = now ^ (process << 32) ^ (sequence.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  number ^= number >> 31;
  number *= 0xBF58476D1CE4E5B9ull;
  number ^= number >> 29;
  return number;
}

namespace {

// Counts the content it is given and compares it with the target's bytes,
// a buffer at a time, so that neither is held whole; without steps it only
// counts.
class ComparingSink final : public ContentSink {
 public:
  explicit ComparingSink(SaveSteps* steps) : steps_(steps) {}

  void Write(const void* data, std::size_t size) override {
    count_ += size;
    const char* bytes = static_cast<const char*>(data);
    while (!differs_ && size > 0) {
      if (at_ == held_ && !Refill()) return;
      const std::size_t piece = std::min(size, held_ - at_);
      if (std::memcmp(bytes, buffer_.get() + at_, piece) != 0) {
        differs_ = true;
        return;
      }
      at_ += piece;
      bytes += piece;
      size -= piece;
    }
  }

  std::uint64_t Count() const { return count_; }

  // Whether the content was the file's bytes, all of them.
  bool Same() {
    if (differs_ || at_ < held_) return false;
    std::size_t got = 0;
    return steps_->ReadToCompare(buffer_.get(), kBufferBytes, &got) && got == 0;
  }

 private:
  static constexpr std::size_t kBufferBytes = 65536;

  bool Refill() {
    at_ = 0;
    held_ = 0;
    if (!steps_->ReadToCompare(buffer_.get(), kBufferBytes, &held_) || held_ == 0) differs_ = true;
    return !differs_;
  }

  SaveSteps* steps_;
  std::uint64_t count_ = 0;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferBytes);
  std::size_t held_ = 0;
  std::size_t at_ = 0;
  bool differs_ = steps_ == nullptr;
};

// Whether the existing target already holds the content that produce gives.
// A content of an announced size is compared only with a file of that size;
// one of no announced size is counted into size as it is compared.
bool HoldsTheContent(SaveSteps& steps, const ContentProducer& produce, std::optional<std::uint64_t>* size) {
  const bool comparable = steps.Exists() && (!*size || steps.Size() == **size) && steps.OpenToCompare();
  if (*size && !comparable) return false;
  ComparingSink sink(comparable ? &steps : nullptr);
  produce(sink);
  const bool same = comparable && sink.Same() && (!*size || sink.Count() == **size);
  if (comparable) steps.EndCompare();
  if (!*size) *size = sink.Count();
  return same;
}

// The buffered sink writes through the platform's step.
class StepWriter {
 public:
  explicit StepWriter(SaveSteps* steps) : steps_(steps) {}
  bool WriteOut(const char* data, std::size_t size, std::string* reason) {
    return steps_->WriteOut(data, size, reason);
  }

 private:
  SaveSteps* steps_;
};

using StepSink = BufferedFileSink<StepWriter>;

// Gives produce's content to the open file; false with the reason when it
// could not all be written or was not the size announced.
bool WriteContent(SaveSteps& steps, std::uint64_t size, const ContentProducer& produce, std::string* error) {
  if (!steps.StartWriting()) {
    *error = steps.LastReason("cannot write");
    return false;
  }
  StepSink sink(StepWriter(&steps), size);
  produce(sink);
  return sink.Finish(error);
}

SaveSteps::Outcome ReplaceByRename(SaveSteps& steps, std::uint64_t size, const ContentProducer& produce,
                                   std::string* error) {
  using Outcome = SaveSteps::Outcome;
  if (steps.Exists() && steps.HasOtherLinks()) return Outcome::kInPlace;
  Outcome outcome = steps.CreateTemporary(error);
  if (outcome != Outcome::kDone) return outcome;
  if (steps.Exists()) {
    outcome = steps.TakeOverIdentity(error);
    if (outcome != Outcome::kDone) {
      steps.DiscardTemporary();
      return outcome;
    }
  }
  if (!WriteContent(steps, size, produce, error) || !steps.FinishTemporary(error)) {
    steps.DiscardTemporary();
    return Outcome::kFailed;
  }
  outcome = steps.RenameOverTarget(error);
  if (outcome != Outcome::kDone) steps.DiscardTemporary();
  return outcome;
}

// Writes the file itself, so that it stays the same file. The room for the
// new content is reserved before the first byte changes; a failure after
// that puts the previous content back.
bool WriteInPlace(SaveSteps& steps, std::uint64_t size, const ContentProducer& produce, std::string* error) {
  std::uint64_t old_size = 0;
  if (!steps.OpenInPlace(&old_size, error)) return false;
  // The old content, to put it back when the write fails after it started.
  std::string previous;
  if (!steps.ReadInPlace(old_size, &previous)) {
    *error = steps.LastReason("cannot read the file");
    return false;
  }
  if (!steps.Reserve(old_size, size, error)) return false;
  const bool written = WriteContent(steps, size, produce, error);
  if (!written || !steps.SetLength(size) || !steps.Flush()) {
    if (written) *error = steps.LastReason("cannot write");
    std::string ignored;
    const bool restored = steps.StartWriting() &&
                          steps.WriteOut(previous.data(), previous.size(), &ignored) &&
                          steps.SetLength(old_size) && steps.Flush();
    *error +=
        restored ? " (the previous content was put back)" : " (the previous content could not be put back)";
    return false;
  }
  return steps.CloseInPlace(error);
}

}  // namespace

bool Save(SaveSteps& steps, std::optional<std::uint64_t> announced, const ContentProducer& produce,
          bool create_missing, std::string* error) {
  if (!steps.Resolve(create_missing, error)) return false;
  steps.RemoveLeftTemporaries();
  if (HoldsTheContent(steps, produce, &announced)) return true;
  const std::uint64_t size = *announced;
  switch (ReplaceByRename(steps, size, produce, error)) {
    case SaveSteps::Outcome::kDone:
      return true;
    case SaveSteps::Outcome::kFailed:
      return false;
    case SaveSteps::Outcome::kInPlace:
      break;
  }
  return WriteInPlace(steps, size, produce, error);
}

}  // namespace tvx::files
