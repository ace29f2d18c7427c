// Whole-file reads and replacement of the caller's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tvx::files {

enum class ReadResult { kOk, kMissing, kFolder, kUnreadable };

// Reads the whole file at the narrow path into content. reason, when given,
// receives the system's words for a failure (strerror, or the system's
// message text on Windows).
ReadResult ReadWhole(const std::string& narrow_path, std::string* content, std::string* reason = nullptr);

// Takes the content of a save in pieces, in order.
class ContentSink {
 public:
  virtual void Write(const void* data, std::size_t size) = 0;

 protected:
  ~ContentSink() = default;
};

// Hands the whole content of a save to the sink, in as many pieces as it
// likes, so that the content never needs to be held whole. Called at most
// twice per save, each time with the same content: to compare it with a file
// of its size, and to write it. It must give exactly the size announced with
// it, or the save fails as a failed write does.
using ContentProducer = std::function<void(ContentSink& sink)>;

// Replaces the content of the existing file at the narrow path (the system's
// ANSI code page on Windows) without ever leaving it half written, and keeps
// the file what it was: the same file (its hard links), owner, group,
// permissions and access lists. A symbolic link is followed and stays a link.
//
// A file that already holds exactly the content is left alone (not written,
// its modification time unchanged). When a new file in the target's folder
// can take all of that over, the content is written to it, flushed and
// renamed over the target in one rename (unless another file has taken the
// target's place meanwhile: that one stays and the save fails). Otherwise
// (the folder takes no new file, the file has other hard links, its owner,
// group or permissions cannot be given to a new file, or the rename is
// refused) the file is written in place: the room for the new content is reserved first, so that
// a full disk or a size limit is found before the old content is touched;
// then the content is written, flushed and the file cut to its length.
//
// A read-only or missing target is refused. On failure the target stays as
// it was, no temporary file is left, and error holds a short reason. New
// files that killed saves of the target left beside it are removed.
//
// The content is size bytes that produce gives. A file written in place
// holds its old content in memory until the save is over, to put it back.
bool ReplaceContent(const std::string& narrow_path, std::uint64_t size, const ContentProducer& produce,
                    std::string* error);
// The same for content of a size not announced: produce gives it once to be
// compared with the file and counted, and once more to be written when it
// differs.
bool ReplaceContent(const std::string& narrow_path, const ContentProducer& produce, std::string* error);
inline bool ReplaceContent(const std::string& narrow_path, const std::string& content, std::string* error) {
  return ReplaceContent(
      narrow_path, content.size(), [&](ContentSink& sink) { sink.Write(content.data(), content.size()); },
      error);
}

// The same for a UTF-8 path, and a missing file is created (through a
// temporary file renamed into place, with the permissions a new file gets
// there); a file that another program made at that name meanwhile is never
// replaced: the save fails. A dangling symbolic link is refused.
bool WriteContent(const std::string& utf8_path, std::uint64_t size, const ContentProducer& produce,
                  std::string* error);
inline bool WriteContent(const std::string& utf8_path, const std::string& content, std::string* error) {
  return WriteContent(
      utf8_path, content.size(), [&](ContentSink& sink) { sink.Write(content.data(), content.size()); },
      error);
}

}  // namespace tvx::files
