// What an import makes of a configuration file, for a person checking the
// file before it goes out: which elements it looked at and which values it
// did not take as written. Null in every normal run; a check switches it on
// for one import, so that the check and the import read the file with the
// very same code and cannot disagree.
#pragma once

#include <cstddef>

#include <tvx/readings.h>

#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevaux {

enum class FindingKind {
  kNotRead,           // an element no import reads (unknown, misplaced, repeated)
  kValueNotTaken,     // a value the import does not take as written
  kScheduleRejected,  // a schedule the import drops
  kExclusionDropped,  // an exclusion path the checks drop
};

struct Finding {
  int line = 0;         // 1-based line of the file; 0 when unknown
  std::string element;  // path from "antivirus", such as "antivirus/email/smtp"
  FindingKind kind = FindingKind::kNotRead;
  std::string message;
  std::ptrdiff_t offset = -1;  // of the node in the parser's text, for the order of the file
};

// How the import's own load of its file ended: why an import that never
// reached "antivirus" read nothing of the file.
struct FileLoad {
  enum class Outcome {
    kNotLoaded,  // the import stopped before it loaded the file
    kFailed,     // problem says why, in the words the log gives; at line (0: none)
    kLoaded,     // root: the root element's name, empty without one
  } outcome = Outcome::kNotLoaded;
  std::string problem;
  int line = 0;
  std::string root;
};

struct Diagnostics {
  // Filled by the import.
  std::vector<Finding> findings;
  bool antivirus_seen = false;  // the import reached the "antivirus" element
  FileLoad load;

  // Kept while the file is being read.
  std::string text;                                        // the file as UTF-8, for line numbers
  std::set<const void*> read;                              // elements the import looked up or read
  std::map<const void*, std::set<std::string>> looked_up;  // parent: names asked for below it
  std::set<std::pair<const void*, std::string>> reported;  // node and message, each once
};

// The check in progress; null otherwise.
extern Diagnostics* diagnostics;

inline bool ChecksFile() { return diagnostics != nullptr; }

// The file as the parser holds it: UTF-8, converted from the file's encoding
// when it had another one, so that the parser's offsets count in it.
std::string TextAsParsed(std::string_view content, pugi::xml_encoding encoding);

// The loaded file's bytes and the encoding the parser chose for them.
void KeepFileText(std::string_view content, pugi::xml_encoding encoding);
// How the load of the import's file ended; line (1-based, 0 for none) places
// a problem.
void NoteFileLoad(FileLoad::Outcome outcome, std::string problem = {}, int line = 0, std::string root = {});
// The import looked for name below parent; found is what it got.
void NoteLookup(pugi::xml_node parent, const char* name, pugi::xml_node found);
void NoteRead(pugi::xml_node element);
// For a check: whether an import read element so far (false for a null one).
bool WasRead(pugi::xml_node element);
// One finding at node, once for the same node and message.
void ReportFinding(pugi::xml_node node, FindingKind kind, std::string message);
// After the sections: every element below antivirus that nothing looked up or
// read. Drops what was kept of the file.
void ReportUnreadElements(pugi::xml_node antivirus);

// How a number text was read, told by the readers that take one.
using NumberReading = tvx::rd::Reading;

// Reports a number text that does not read as it stands (no digits, a sign,
// overflow, text after the number; blanks around it are fine); value is
// what the reader made of it. True when it reported.
bool ReportNumberReading(pugi::xml_node element, const char* text, const NumberReading& reading,
                         long long value);

}  // namespace trevaux
