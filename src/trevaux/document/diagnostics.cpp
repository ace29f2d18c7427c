/*
 * Records which elements an import looks up and reads, and turns what it left aside into findings
 * with a line and a path. The note functions fill sets keyed by node address, and the closing walk
 * in ReportUnreadElements compares the tree with them. Line numbers come from counting line feeds
 * in the kept text, so KeepFileText has to run before the first finding. ReportUnreadElements
 * comes last, because it empties the text and the sets. While diagnostics is null, the note and
 * report functions return without effect.
 */
#include "document/diagnostics.h"

#include <tvx/codepage.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "document/text.h"

namespace trevaux {

Diagnostics* diagnostics = nullptr;

namespace {

// Node handles are passed by value, so the address inside identifies the element. It holds only
// while the document is alive and the node is in it.
const void* Id(pugi::xml_node node) { return node.internal_object(); }

}  // namespace

std::string TextAsParsed(std::string_view content, pugi::xml_encoding encoding) {
  switch (encoding) {
    case pugi::encoding_utf16_le:
    case pugi::encoding_utf16_be: {
      const bool big_endian = encoding == pugi::encoding_utf16_be;
      std::u16string units;
      // A last odd byte forms no unit and is left out.
      for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
        const auto first = static_cast<unsigned char>(content[i]);
        const auto second = static_cast<unsigned char>(content[i + 1]);
        // The bytes 3C 00 in little-endian order give 00 << 8 | 3C, which is 0x003C.
        units.push_back(static_cast<char16_t>(big_endian ? first << 8 | second : second << 8 | first));
      }
      // The parser drops a surrogate that is not one of a pair, where the
      // conversion would put U+FFFD: the offsets count without it.
      std::size_t kept = 0;
      // Compacts in place: kept never overtakes i, so no unit is overwritten before it is read.
      // D83D DE00 stays as a pair, while D83D followed by 0041 leaves only 0041.
      for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        const bool lead = unit >= 0xD800 && unit < 0xDC00;
        const bool trail = unit >= 0xDC00 && unit < 0xE000;
        if (lead && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
          units[kept++] = unit;
          units[kept++] = units[++i];
        } else if (!lead && !trail) {
          units[kept++] = unit;
        }
      }
      units.resize(kept);
      return tvx::cp::Utf16ToUtf8(units);
    }
    case pugi::encoding_utf32_le:
    case pugi::encoding_utf32_be: {
      // Only the lines and the characters matter: each character becomes a
      // character of the same UTF-8 length, its lead byte and continuation
      // bytes, and the byte-order mark stays the mark.
      std::string text;
      const bool big_endian = encoding == pugi::encoding_utf32_be;
      for (std::size_t i = 0; i + 3 < content.size(); i += 4) {
        std::uint32_t code = 0;
        for (std::size_t b = 0; b < 4; ++b) {
          const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(content[i + b]));
          // Big-endian bytes 00 00 00 41 are shifted by 24, 16, 8 and 0, which gives 0x41.
          code |= byte << (big_endian ? 8 * (3 - b) : 8 * b);
        }
        if (code == 0xFEFF) {
          text += "\xEF\xBB\xBF";
          continue;
        }
        // 0x20AC lies below 0x10000, so it takes three bytes: E0 80 80. The bytes do not spell the
        // character, but offsets after it still agree.
        const std::size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (length == 1) {
          text.push_back(code == '\n' ? '\n' : 'x');
          continue;
        }
        static constexpr unsigned char kLeadBytes[] = {0, 0, 0xC0, 0xE0, 0xF0};
        text.push_back(static_cast<char>(kLeadBytes[length]));
        text.append(length - 1, static_cast<char>(0x80));
      }
      return text;
    }
    default:
      return std::string(content);
  }
}

namespace {

int LineAt(std::ptrdiff_t offset) {
  if (diagnostics == nullptr || offset < 0) return 0;
  const std::string& text = diagnostics->text;
  const auto end =
      static_cast<std::size_t>(std::min<std::ptrdiff_t>(offset, static_cast<std::ptrdiff_t>(text.size())));
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

int LineOf(pugi::xml_node node) { return LineAt(node.offset_debug()); }

// "antivirus/email/smtp": the names from below the root down to node.
std::string PathOf(pugi::xml_node node) {
  std::string path = node.name();
  // Stops at the element whose parent is the document, so the root's name stays out of the path
  // unless node is the root itself.
  for (pugi::xml_node at = node.parent();
       at.type() == pugi::node_element && at.parent().type() != pugi::node_document; at = at.parent()) {
    path = std::string(at.name()) + "/" + path;
  }
  return path;
}

// Levenshtein distance with a single row: after round i, row[j] is the distance between the first
// i characters of a and the first j of b. "smpt" and "smtp" are 2 apart, as a swap counts as two
// substitutions.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

pugi::xml_node FirstNamed(pugi::xml_node parent, const char* name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) return child;
  }
  return {};
}

// Why no import read element: a second element of a name that is read once,
// a name read elsewhere, or a name no import knows.
std::string WhyNotRead(pugi::xml_node element) {
  const std::string name = element.name();
  const pugi::xml_node parent = element.parent();
  const auto here = diagnostics->looked_up.find(Id(parent));
  // The name was asked for below this very parent, yet this element was not read, so the lookup
  // took an earlier one.
  if (here != diagnostics->looked_up.end() && here->second.count(name) != 0) {
    return "repeated element: the import reads only the first <" + name + "> here (line " +
           std::to_string(LineOf(FirstNamed(parent, name.c_str()))) + ")";
  }
  // A set, so that several parents with the same path are named once.
  std::set<std::string> places;
  for (const auto& [looked_in, names] : diagnostics->looked_up) {
    if (names.count(name) != 0) {
      places.insert(
          PathOf(pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(looked_in)))));
    }
  }
  if (!places.empty()) {
    std::string list;
    for (const std::string& place : places) list += (list.empty() ? "" : ", ") + place;
    return "element in the wrong place: the import reads <" + name + "> only in " + list;
  }
  std::string nearest;
  // Starting at 3 lets only distances of 1 and 2 count as a likely typing error. On a tie the
  // alphabetically first name stays, since the comparison is strict.
  std::size_t best = 3;
  if (here != diagnostics->looked_up.end()) {
    for (const std::string& known : here->second) {
      const std::size_t distance = EditDistance(name, known);
      if (distance < best) best = distance, nearest = known;
    }
  }
  if (!nearest.empty()) return "unknown element, read by no import (did you mean <" + nearest + ">?)";
  return "unknown element, read by no import";
}

void ReportUnreadBelow(pugi::xml_node parent) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (diagnostics->read.count(Id(child)) == 0) {
      // What is below an element nobody read is not read either: one line for all of it.
      ReportFinding(child, FindingKind::kNotRead, WhyNotRead(child));
    } else {
      // An element that was read can still hold children that nobody asked for.
      ReportUnreadBelow(child);
    }
  }
}

}  // namespace

void KeepFileText(std::string_view content, pugi::xml_encoding encoding) {
  if (diagnostics == nullptr) return;
  diagnostics->text = TextAsParsed(content, encoding);
}

void NoteFileLoad(FileLoad::Outcome outcome, std::string problem, int line, std::string root) {
  if (diagnostics == nullptr) return;
  diagnostics->load = FileLoad{outcome, std::move(problem), line, std::move(root)};
}

void NoteLookup(pugi::xml_node parent, const char* name, pugi::xml_node found) {
  if (diagnostics == nullptr || !parent || name == nullptr) return;
  // Recorded even when nothing was found, so that WhyNotRead can name the right place for an
  // element that stands elsewhere.
  diagnostics->looked_up[Id(parent)].insert(name);
  if (found) diagnostics->read.insert(Id(found));
}

void NoteRead(pugi::xml_node element) {
  if (diagnostics != nullptr && element) diagnostics->read.insert(Id(element));
}

bool WasRead(pugi::xml_node element) {
  return diagnostics != nullptr && element && diagnostics->read.count(Id(element)) != 0;
}

void ReportFinding(pugi::xml_node node, FindingKind kind, std::string message) {
  if (diagnostics == nullptr || !node) return;
  // message is copied into the set here, not moved, because the finding below still needs it.
  // Different messages at one node are all kept.
  if (!diagnostics->reported.emplace(Id(node), message).second) return;
  diagnostics->findings.push_back(
      {LineOf(node), PathOf(node), kind, std::move(message), node.offset_debug()});
}

void ReportUnreadElements(pugi::xml_node antivirus) {
  if (diagnostics == nullptr || !antivirus) return;
  diagnostics->antivirus_seen = true;
  ReportUnreadBelow(antivirus);
  // The keys are node addresses, which another document could use again. Findings and load stay
  // for whoever shows the result.
  diagnostics->read.clear();
  diagnostics->looked_up.clear();
  diagnostics->reported.clear();
  diagnostics->text.clear();
}

// Tests in order and reports the first match, so a number gets one finding at most. For "12px"
// with reading.end at 2, the p is not blank and the text is reported as read as 12; "12 " returns
// false. reading.end must not lie beyond the terminating NUL.
bool ReportNumberReading(pugi::xml_node element, const char* text, const NumberReading& reading,
                         long long value) {
  if (diagnostics == nullptr || text == nullptr) return false;
  const std::string quoted = "\"" + std::string(text) + "\"";
  const std::string result = "read as " + std::to_string(value);
  bool only_blanks_after = true;
  for (const char* at = text + reading.end; *at != '\0'; ++at) only_blanks_after &= IsBlank(*at);
  if (!reading.digits) {
    ReportFinding(element, FindingKind::kValueNotTaken, quoted + " is not a number: " + result);
  } else if (reading.overflow) {
    ReportFinding(element, FindingKind::kValueNotTaken, quoted + " is out of range: " + result);
  } else if (reading.sign) {
    ReportFinding(element, FindingKind::kValueNotTaken, quoted + " has a sign: " + result);
  } else if (!only_blanks_after) {
    ReportFinding(element, FindingKind::kValueNotTaken,
                  quoted + ": the text after the number is ignored, " + result);
  } else {
    return false;
  }
  return true;
}

}  // namespace trevaux
