// The save policy over a platform's steps (save_policy.h).
#include "save_policy.h"

#include "buffered_file_sink.h"

namespace tvx::files {
namespace {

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

bool Save(SaveSteps& steps, std::uint64_t size, const ContentProducer& produce, bool create_missing,
          std::string* error) {
  if (!steps.Resolve(create_missing, error)) return false;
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
