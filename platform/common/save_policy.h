// How a save replaces the caller's file, written once for every platform:
// the platform gives its steps (how a file is resolved, created, given an
// owner, written, renamed), the policy decides which are taken and in what
// order.
//
// A file is replaced through a new file beside it, written, flushed and
// renamed over it, when the new file can be what the target is (one link, the
// same owner and the rest of its identity). Otherwise (other links, a folder
// that takes no new file, an identity that cannot be given) the file itself
// is written: room for the new content is reserved first, and a failure after
// the first byte changed puts the old content back.
#pragma once

#include <tvx/files.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx::files {

// One save's steps on one platform; each object serves one save. Every
// failing step leaves a short reason in error.
class SaveSteps {
 public:
  enum class Outcome {
    kDone,
    kFailed,
    // The step would change what the file is, or cannot be taken for a
    // reason a write in place does not share: the file is written in place.
    kInPlace,
  };

  // Finds the file the path finally names. Refuses a file that cannot be
  // saved: read-only, not a regular file, or missing unless create_missing.
  virtual bool Resolve(bool create_missing, std::string* error) = 0;
  virtual bool Exists() const = 0;
  virtual bool HasOtherLinks() const = 0;

  // The new file beside the target, open for writing from its start.
  virtual Outcome CreateTemporary(std::string* error) = 0;
  // Gives the new file what the existing target is (owner, permissions and
  // the like).
  virtual Outcome TakeOverIdentity(std::string* error) = 0;
  // Flushes the new file's content and closes it.
  virtual bool FinishTemporary(std::string* error) = 0;
  // Puts the new file in the target's place, durably.
  virtual Outcome RenameOverTarget(std::string* error) = 0;
  // Closes and removes the new file, on every way out that does not rename.
  virtual void DiscardTemporary() = 0;

  // Opens the target itself for reading and writing, checks that it is
  // still the file resolved, and gives its size.
  virtual bool OpenInPlace(std::uint64_t* size, std::string* error) = 0;
  virtual bool ReadInPlace(std::uint64_t size, std::string* content) = 0;
  // Makes room for new_size bytes before any old byte changes.
  virtual bool Reserve(std::uint64_t old_size, std::uint64_t new_size, std::string* error) = 0;
  virtual bool SetLength(std::uint64_t size) = 0;
  virtual bool Flush() = 0;
  virtual bool CloseInPlace(std::string* error) = 0;

  // Writing the open file (the new one or the target), each piece after the
  // one before from the start that StartWriting sets.
  virtual bool StartWriting() = 0;
  virtual bool WriteOut(const char* data, std::size_t size, std::string* reason) = 0;
  // The reason of the last step that failed without giving one.
  virtual std::string LastReason(const char* what) const = 0;

 protected:
  ~SaveSteps() = default;
};

// Saves size bytes that produce gives into the file steps resolves, as the
// policy above says; produce is called at most once.
bool Save(SaveSteps& steps, std::uint64_t size, const ContentProducer& produce, bool create_missing,
          std::string* error);

}  // namespace tvx::files
