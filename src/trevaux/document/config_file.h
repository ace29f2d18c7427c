// The caller's configuration file: loading, finding the root, replacing the
// "antivirus" element and saving without disturbing anything else in it.
#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string>

namespace trevaux {

class ConfigFile {
 public:
  enum class LoadStatus {
    kLoaded,  // parsed, with a root element
    kNoRoot,  // parsed, but holds no element at all
    kFailed,  // missing, unreadable, empty or not well-formed
  };

  // What the caller does with the root's "antivirus" element: reads it
  // (import, check), or replaces it (export), which never reads its texts.
  enum class Antivirus { kRead, kReplaced };

  explicit ConfigFile(Antivirus antivirus = Antivirus::kRead) : antivirus_(antivirus) {}
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  // narrow_path as the platform's file functions take it.
  LoadStatus Load(const std::string& narrow_path);
  // Parses a file's bytes as Load does. A file with a byte-order mark is read
  // in the encoding it names (UTF-8, UTF-16, UTF-32); one without is UTF-8.
  // Not well-formed, and so kFailed, also where the parser itself is lenient:
  // text other than blanks or a second element beside the root element, an
  // attribute given twice, a NUL character.
  LoadStatus Parse(std::string content);
  // Why the last load failed, in words for the person who has to mend the
  // file: "the file does not exist", "not well-formed XML at line 3, column
  // 7: ...". ProblemLine is the line of a problem in the file, 0 for none.
  const std::string& Problem() const { return problem_; }
  int ProblemLine() const { return problem_line_; }

  // The document node itself, for lookups that start from it.
  pugi::xml_node Document() const { return document_; }
  // The document's first child element (null when there is none).
  pugi::xml_node Root() const { return document_.document_element(); }

  // Removes the first child element of the root with this name, with the
  // blank text that laid it out.
  void RemoveSection(const char* name);
  // Appends a new element as the last child element of the root, laid out
  // like its siblings.
  pugi::xml_node AppendSection(const char* name);

  // Writes the document back to the file it was loaded from, in the encoding
  // (and with the byte-order mark) it had, the new section indented. The file
  // is replaced as a whole or not at all; error holds the reason on failure.
  bool Save(std::string* error);

 private:
  LoadStatus Fail(std::string problem);
  // A file that is not well-formed: the problem placed at offset into the
  // parser's text (-1: not tied to a place).
  LoadStatus FailAt(const std::string& problem, std::ptrdiff_t offset, const std::string& parsed_text);

  Antivirus antivirus_ = Antivirus::kRead;
  // The file's bytes, which the document was parsed in (UTF-8 files only).
  std::string text_;
  pugi::xml_document document_;
  // Why the last load failed, and where (a byte offset into the file's text
  // as UTF-8, -1 when there is none), for the diagnostics of the load.
  std::string problem_;
  int problem_line_ = 0;
  std::string path_;
  pugi::xml_encoding encoding_ = pugi::encoding_utf8;
  bool had_bom_ = false;
  std::string line_end_ = "\n";
  bool ended_with_line_end_ = true;
  pugi::xml_node new_section_;
  std::string section_indent_;
};

// The first child element of parent whose name is exactly name; null when
// parent is null or there is none. Chains of lookups stay null once a step is
// missing.
pugi::xml_node FindChild(pugi::xml_node parent, const char* name);

}  // namespace trevaux
