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
//
// A file whose bytes already are the new content is left alone: nothing is
// written or flushed, so its modification time stays. New files beside the
// target have names of one form (TemporaryName), no longer than a folder
// takes, so that the next save of the same file removes those a save that was
// killed left behind.
#pragma once

#include <tvx/files.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tvx::files {

// The longest name that a folder takes, in the units of the platform's names:
// bytes natively, UTF-16 units on Windows. The file systems that hold
// configuration files take 255.
inline constexpr std::size_t kLongestName = 255;
inline constexpr std::size_t kTemporaryDigits = 16;

// The part of base that the name of a new file beside it carries: all of
// base, or for a name too long to take the marks around it, its start, cut
// so that the new name is the longest a folder takes and never cut inside a
// character (a UTF-8 sequence, a UTF-16 pair). Two long names that start
// alike share it; a save that removes what killed saves left then removes
// those of the other file too, never one that a running save still holds.
template <typename Char>
std::basic_string<Char> TemporaryStem(const std::basic_string<Char>& base) {
  constexpr std::size_t kRoom = kLongestName - 2 - kTemporaryDigits;
  if (base.size() <= kRoom) return base;
  const auto continues = [](Char unit) {
    const auto value = static_cast<std::uint32_t>(unit);
    if constexpr (sizeof(Char) == 1) {
      return (value & 0xC0U) == 0x80U;
    } else {
      return value >= 0xDC00U && value <= 0xDFFFU;
    }
  };
  std::size_t cut = kRoom;
  while (cut > 0 && continues(base[cut])) --cut;
  return base.substr(0, cut);
}

// The name of a new file beside the file named base: "." the stem of base
// "." and 16 hexadecimal digits of number.
template <typename Char>
std::basic_string<Char> TemporaryName(const std::basic_string<Char>& base, std::uint64_t number) {
  std::basic_string<Char> name(1, Char('.'));
  name += TemporaryStem(base);
  name += Char('.');
  for (int shift = 60; shift >= 0; shift -= 4) name += Char("0123456789abcdef"[(number >> shift) & 0xF]);
  return name;
}

// Whether name is one that TemporaryName gives for base.
template <typename Char>
bool IsTemporaryName(const std::basic_string<Char>& base, const std::basic_string<Char>& name) {
  const std::basic_string<Char> stem = TemporaryStem(base);
  if (name.size() != stem.size() + 2 + kTemporaryDigits || name[0] != Char('.') ||
      name[stem.size() + 1] != Char('.') || name.compare(1, stem.size(), stem) != 0) {
    return false;
  }
  for (std::size_t at = stem.size() + 2; at < name.size(); ++at) {
    const Char c = name[at];
    if (!((c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f')))) return false;
  }
  return true;
}

// A number for a temporary name that another process or another save of
// this one is unlikely to pick at the same time: a mix of the time, the
// process and a counter.
std::uint64_t TemporaryNumber(std::uint64_t process);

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
  virtual std::uint64_t Size() const = 0;

  // Removes the new files that earlier saves of this file left beside it
  // when they were killed; never one that a save still running writes.
  virtual void RemoveLeftTemporaries() = 0;

  // Reading the existing target from its start, to compare it with the new
  // content.
  virtual bool OpenToCompare() = 0;
  // got is 0 at the end of the file; false when it cannot be read.
  virtual bool ReadToCompare(char* buffer, std::size_t capacity, std::size_t* got) = 0;
  virtual void EndCompare() = 0;

  // The new file beside the target, open for writing from its start.
  virtual Outcome CreateTemporary(std::string* error) = 0;
  // Gives the new file what the existing target is (owner, permissions and
  // the like).
  virtual Outcome TakeOverIdentity(std::string* error) = 0;
  // Flushes the new file's content.
  virtual bool FinishTemporary(std::string* error) = 0;
  // Puts the new file in the target's place in one rename, durably, and
  // closes it.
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

// Saves the content that produce gives into the file steps resolves, as the
// policy above says. produce is called at most twice: once to compare with
// the target (with a target of the size announced; when no size is
// announced, with any target or none, to count the content), once to write.
bool Save(SaveSteps& steps, std::optional<std::uint64_t> size, const ContentProducer& produce,
          bool create_missing, std::string* error);

}  // namespace tvx::files
