#include "document/config_file.h"

#include <tvx/files.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "document/diagnostics.h"
#include "document/text.h"

namespace trevaux {
namespace {

// Keep everything of the file that the module does not own: comments, the
// declaration, the doctype, processing instructions and the whitespace
// between elements; text exactly as written (no line-end normalisation). Read
// as a fragment, so that text beside the root element becomes nodes that the
// load can refuse. An element's first text is kept in the element itself
// (embedded), which spares a node of 64 bytes for each text and each first
// run of blanks of other modules' content; where the module reads or edits,
// the texts go back into nodes of their own (UnembedText).
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                 pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_ws_pcdata | pugi::parse_fragment | pugi::parse_embed_pcdata;

constexpr const char* kIndentUnit = "    ";

bool IsBlankText(pugi::xml_node node) {
  if (node.type() != pugi::node_pcdata) return false;
  for (const char* at = node.value(); *at != '\0'; ++at) {
    if (*at != ' ' && *at != '\t' && *at != '\r' && *at != '\n') return false;
  }
  return true;
}

bool StartsWith(const std::string& data, std::initializer_list<unsigned char> prefix) {
  if (data.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (unsigned char byte : prefix) {
    if (static_cast<unsigned char>(data[i++]) != byte) return false;
  }
  return true;
}

// How a file's characters are stored, told by its byte-order mark alone. A
// file without one is UTF-8, whatever its declaration names: element text is
// UTF-8, and a save must be able to write every character it holds.
struct TextForm {
  pugi::xml_encoding encoding = pugi::encoding_utf8;
  std::size_t mark_bytes = 0;  // the byte-order mark's length; 0 without one
  std::size_t unit_bytes = 1;
  bool big_endian = false;
};

TextForm FormOf(const std::string& data) {
  if (StartsWith(data, {0xEF, 0xBB, 0xBF})) return {pugi::encoding_utf8, 3, 1, false};
  if (StartsWith(data, {0x00, 0x00, 0xFE, 0xFF})) return {pugi::encoding_utf32_be, 4, 4, true};
  if (StartsWith(data, {0xFF, 0xFE, 0x00, 0x00})) return {pugi::encoding_utf32_le, 4, 4, false};
  if (StartsWith(data, {0xFE, 0xFF})) return {pugi::encoding_utf16_be, 2, 2, true};
  if (StartsWith(data, {0xFF, 0xFE})) return {pugi::encoding_utf16_le, 2, 2, false};
  return {};
}

// The code unit of form that starts at byte at.
std::uint32_t UnitAt(const std::string& data, std::size_t at, const TextForm& form) {
  std::uint32_t unit = 0;
  for (std::size_t i = 0; i < form.unit_bytes; ++i) {
    const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
    unit |= byte << 8 * (form.big_endian ? form.unit_bytes - 1 - i : i);
  }
  return unit;
}

// Where the whole code units after the byte-order mark end.
std::size_t UnitsEnd(const std::string& data, const TextForm& form) {
  return form.mark_bytes + (data.size() - form.mark_bytes) / form.unit_bytes * form.unit_bytes;
}

// Where the first NUL character is: the parser takes it for the end of the
// text and would pass over everything after it, which a save would then
// lose. npos when there is none.
std::size_t NulAt(const std::string& data, const TextForm& form) {
  if (form.unit_bytes == 1) return data.find('\0');
  const std::size_t end = UnitsEnd(data, form);
  for (std::size_t at = form.mark_bytes; at < end; at += form.unit_bytes) {
    if (UnitAt(data, at, form) == 0) return at;
  }
  return std::string::npos;
}

// Where the last character other than blanks is when it does not close
// markup; npos when it does or when there is none. The parser overlooks a
// single character after the root element, which it reads as the end of its
// buffer; after text it overlooks a last "<>" in the same way.
std::size_t TextAfterMarkupAt(const std::string& data, const TextForm& form) {
  for (std::size_t at = UnitsEnd(data, form); at > form.mark_bytes;) {
    at -= form.unit_bytes;
    const std::uint32_t unit = UnitAt(data, at, form);
    if (IsBlank(unit)) continue;
    if (unit != '>') return at;
    const bool empty_tag =
        at >= form.mark_bytes + form.unit_bytes && UnitAt(data, at - form.unit_bytes, form) == '<';
    return empty_tag ? at - form.unit_bytes : std::string::npos;
  }
  return std::string::npos;
}

// Moves the text that the parser embedded in element into a text node, its
// first child, as a parse without embedding would have made it: the readers
// and the layout of the module look for texts among the children.
void UnembedText(pugi::xml_node element) {
  pugi::xml_text text = element.text();
  if (text.data() != element) return;  // no embedded text
  element.prepend_child(pugi::node_pcdata).set_value(text.get());
  text.set("");
}

// The same for element and every element below it, without a call per level.
void UnembedTextBelow(pugi::xml_node top) {
  for (pugi::xml_node node = top; node;) {
    if (node.type() == pugi::node_element) UnembedText(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    node = node == top ? pugi::xml_node() : node.next_sibling();
  }
}

// The first node (an element or the declaration) that has an attribute of
// the same name twice; null when there is none. The parser does not look.
// pugixml walks the nodes in document order without a call per level.
class RepeatedAttributeSearch : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    const pugi::xml_attribute first = node.first_attribute();
    if (!first || !first.next_attribute()) return true;
    names_.clear();
    for (pugi::xml_attribute attribute = first; attribute; attribute = attribute.next_attribute()) {
      names_.emplace_back(attribute.name());
    }
    std::sort(names_.begin(), names_.end());
    if (std::adjacent_find(names_.begin(), names_.end()) == names_.end()) return true;
    found_ = node;
    return false;
  }
  pugi::xml_node found() const { return found_; }

 private:
  std::vector<std::string_view> names_;
  pugi::xml_node found_;
};

pugi::xml_node ElementWithRepeatedAttribute(pugi::xml_document& document) {
  RepeatedAttributeSearch search;
  document.traverse(search);
  return search.found();
}

// What follows the last line end of a blank text: the indentation it gives
// the next line.
std::string IndentationOf(pugi::xml_node blank) {
  const std::string text = blank.value();
  const std::size_t line_end = text.find_last_of("\r\n");
  return line_end == std::string::npos ? text : text.substr(line_end + 1);
}

void LayOut(pugi::xml_node element, const std::string& line_end, const std::string& indent) {
  bool has_element_children = false;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) has_element_children = true;
  }
  if (!has_element_children) return;
  const std::string child_indent = indent + kIndentUnit;
  for (pugi::xml_node child = element.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    element.insert_child_before(pugi::node_pcdata, child).set_value((line_end + child_indent).c_str());
    if (child.type() == pugi::node_element) LayOut(child, line_end, child_indent);
    child = next;
  }
  element.append_child(pugi::node_pcdata).set_value((line_end + indent).c_str());
}

std::string ByteOrderMark(pugi::xml_encoding encoding) {
  switch (encoding) {
    case pugi::encoding_utf8:
      return "\xEF\xBB\xBF";
    case pugi::encoding_utf16_le:
      return "\xFF\xFE";
    case pugi::encoding_utf16_be:
      return "\xFE\xFF";
    case pugi::encoding_utf32_le:
      return std::string("\xFF\xFE\0\0", 4);
    case pugi::encoding_utf32_be:
      return std::string("\0\0\xFE\xFF", 4);
    default:
      return "";
  }
}

// An ASCII text in the file's encoding.
std::string Encode(const std::string& ascii, pugi::xml_encoding encoding) {
  std::size_t width = 1;
  bool big_endian = false;
  switch (encoding) {
    case pugi::encoding_utf16_le:
      width = 2;
      break;
    case pugi::encoding_utf16_be:
      width = 2, big_endian = true;
      break;
    case pugi::encoding_utf32_le:
      width = 4;
      break;
    case pugi::encoding_utf32_be:
      width = 4, big_endian = true;
      break;
    default:
      break;
  }
  std::string out;
  for (char c : ascii) {
    std::string unit(width, '\0');
    unit[big_endian ? width - 1 : 0] = c;
    out += unit;
  }
  return out;
}

// Whether the file's last character is a line feed, in any encoding.
bool EndsWithLineEnd(const std::string& data) {
  std::size_t end = data.size();
  while (end > 0 && data[end - 1] == '\0') --end;
  return end > 0 && data[end - 1] == '\n';
}

// Hands what the printer gives on to the file's replacement.
class SinkWriter : public pugi::xml_writer {
 public:
  explicit SinkWriter(tvx::files::ContentSink* sink) : sink_(sink) {}
  void write(const void* data, size_t size) override { sink_->Write(data, size); }

 private:
  tvx::files::ContentSink* sink_;
};

// Removes node with everything below it. The parser's removal of a node
// frees its children by calling itself once per level, which a deep file
// turns into a stack overflow: the leaves are taken off first, one at a
// time, so that each removal frees a single node.
void RemoveSubtree(pugi::xml_node node) {
  pugi::xml_node at = node;
  for (;;) {
    if (pugi::xml_node child = at.first_child()) {
      at = child;
      continue;
    }
    const bool was_node = at == node;
    pugi::xml_node parent = at.parent();
    parent.remove_child(at);
    if (was_node) return;
    at = parent;
  }
}

// Line and column (both from 1; a column counts characters) of a byte offset
// into UTF-8 text. The parser's text starts with the file's byte-order mark
// when it had one, which is no character of the first line.
struct Place {
  int line = 1;
  int column = 1;
};

Place PlaceOf(const std::string& text, std::size_t offset) {
  Place place;
  const std::size_t end = std::min(offset, text.size());
  const std::size_t start = std::string_view(text).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (std::size_t at = start; at < end; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      ++place.line;
      place.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++place.column;
    }
  }
  return place;
}

// The first characters of the file after its byte-order mark, as ASCII (any
// other character as '?'), up to count of them.
std::string LeadingCharacters(const std::string& data, const TextForm& form, std::size_t count) {
  std::string lead;
  const std::size_t end = UnitsEnd(data, form);
  for (std::size_t at = form.mark_bytes; at < end && lead.size() < count; at += form.unit_bytes) {
    const std::uint32_t unit = UnitAt(data, at, form);
    lead.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return lead;
}

// What a file that plainly holds no XML is instead; null when it may be XML.
const char* WhatElseItIs(const std::string& data, const TextForm& form) {
  const std::string lead = LeadingCharacters(data, form, 64);
  const std::size_t first = lead.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || lead[first] == '<') return nullptr;
  const std::string_view start = std::string_view(lead).substr(first);
  if (start.starts_with("Windows Registry Editor") || start.starts_with("REGEDIT4")) {
    return "it is a .reg file of the registry editor (avconfig reg import applies those)";
  }
  // A file in UTF-16 without its byte-order mark is told apart below, and one
  // with markup after other text is not well-formed.
  if (lead[first] == '\0' || data.find('<') != std::string::npos) return nullptr;
  return "it holds no XML (no markup at all)";
}

// Text in UTF-16 without a byte-order mark: every other byte is a NUL at the
// start of the file.
bool LooksLikeUtf16(const std::string& data) {
  if (data.size() < 4) return false;
  const bool little_endian = data[0] != '\0' && data[1] == '\0' && data[2] != '\0' && data[3] == '\0';
  const bool big_endian = data[0] == '\0' && data[1] != '\0' && data[2] == '\0' && data[3] != '\0';
  return little_endian || big_endian;
}

}  // namespace

pugi::xml_node FindChild(pugi::xml_node parent, const char* name) {
  // pugixml's own lookup walks the children inside the library; a processing
  // instruction carries a name too, and only an element counts.
  pugi::xml_node found = parent.child(name);
  if (found && found.type() != pugi::node_element) {
    found = pugi::xml_node();
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) {
        found = child;
        break;
      }
    }
  }
  NoteLookup(parent, name, found);
  return found;
}

ConfigFile::LoadStatus ConfigFile::Load(const std::string& narrow_path) {
  std::string content;
  std::string reason;
  const tvx::files::ReadResult read = tvx::files::ReadWhole(narrow_path, &content, &reason);
  if (read != tvx::files::ReadResult::kOk) {
    switch (read) {
      case tvx::files::ReadResult::kMissing:
        Fail("the file does not exist");
        break;
      case tvx::files::ReadResult::kFolder:
        Fail("it is a folder, not a file");
        break;
      default:
        Fail("the file cannot be read: " + reason);
        break;
    }
    NoteFileLoad(FileLoad::Outcome::kFailed, problem_);
    return LoadStatus::kFailed;
  }
  const LoadStatus status = Parse(std::move(content));
  if (status == LoadStatus::kFailed) {
    NoteFileLoad(FileLoad::Outcome::kFailed, problem_, problem_line_);
  } else {
    path_ = narrow_path;
    NoteFileLoad(FileLoad::Outcome::kLoaded, {}, 0, Root() ? Root().name() : "");
  }
  return status;
}

ConfigFile::LoadStatus ConfigFile::Parse(std::string content) {
  document_.reset();
  text_.clear();
  problem_.clear();
  problem_line_ = 0;
  if (content.empty()) return Fail("the file is empty");
  const TextForm form = FormOf(content);
  KeepFileText(content, form.encoding);
  if (const char* what = WhatElseItIs(content, form))
    return Fail(std::string("not a configuration file: ") + what);
  // Offsets into the bytes are offsets into the parser's text only in UTF-8.
  const auto offset_of = [&](std::size_t at) {
    return form.unit_bytes == 1 ? static_cast<std::ptrdiff_t>(at) : std::ptrdiff_t{-1};
  };
  if (const std::size_t at = NulAt(content, form); at != std::string::npos) {
    if (form.mark_bytes == 0 && LooksLikeUtf16(content)) {
      return Fail("UTF-16 text without a byte-order mark: a file in UTF-16 must start with one");
    }
    return FailAt("a NUL character", offset_of(at), content);
  }
  if (const std::size_t at = TextAfterMarkupAt(content, form); at != std::string::npos) {
    return FailAt("text outside the root element", offset_of(at), content);
  }
  encoding_ = form.encoding;
  had_bom_ = form.mark_bytes > 0;
  line_end_ = content.find('\r') != std::string::npos ? "\r\n" : "\n";
  ended_with_line_end_ = EndsWithLineEnd(content);

  // Parsed in place: the document's names and texts point into text_, so
  // that the file is held once. A file in UTF-16 or UTF-32 is decoded by the
  // parser into a buffer of its own, and its bytes are dropped at once.
  text_ = std::move(content);
  const pugi::xml_parse_result result =
      document_.load_buffer_inplace(text_.data(), text_.size(), kParseFlags, form.encoding);
  if (!result) {
    // The parser's offset counts in its own text, which for a file in UTF-8
    // is the file itself.
    const std::string parsed =
        form.encoding == pugi::encoding_utf8 ? std::string() : TextAsParsed(text_, form.encoding);
    return FailAt(result.description(), result.offset, form.encoding == pugi::encoding_utf8 ? text_ : parsed);
  }
  if (form.encoding != pugi::encoding_utf8) std::string().swap(text_);
  // The parser's text, for placing the problems found below.
  const auto parsed_text = [&]() { return form.encoding == pugi::encoding_utf8 ? text_ : std::string(); };

  // The parser passes over text beside the root element and over a second
  // root element; read as a fragment, they are nodes of the document here.
  int elements = 0;
  for (pugi::xml_node node = document_.first_child(); node;) {
    const pugi::xml_node next = node.next_sibling();
    if (node.type() == pugi::node_element && ++elements > 1) {
      return FailAt("a second root element", node.offset_debug(), parsed_text());
    }
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (!IsBlankText(node))
        return FailAt("text outside the root element", node.offset_debug(), parsed_text());
      // Blanks between the document's children are not kept: each child is
      // saved on a line of its own.
      document_.remove_child(node);
    }
    node = next;
  }
  if (const pugi::xml_node repeated = ElementWithRepeatedAttribute(document_)) {
    return FailAt("an attribute given twice", repeated.offset_debug(), parsed_text());
  }
  if (const pugi::xml_node root = document_.document_element()) {
    // The module reads the root's children and everything inside antivirus,
    // and lays out the root; what other modules wrote stays embedded, and so
    // does antivirus when it is to be replaced (it is saved the same either way).
    UnembedText(root);
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (antivirus_ == Antivirus::kRead && std::strcmp(child.name(), "antivirus") == 0) {
        UnembedTextBelow(child);
      } else {
        UnembedText(child);
      }
    }
  }
  if (elements == 1) return LoadStatus::kLoaded;
  // Only a declaration, comments and the like: parsed, but nothing to write into.
  if (document_.first_child()) return LoadStatus::kNoRoot;
  return Fail("not a configuration file: it holds no XML element");
}

ConfigFile::LoadStatus ConfigFile::Fail(std::string problem) {
  document_.reset();
  std::string().swap(text_);
  problem_ = std::move(problem);
  return LoadStatus::kFailed;
}

ConfigFile::LoadStatus ConfigFile::FailAt(const std::string& problem, std::ptrdiff_t offset,
                                          const std::string& parsed_text) {
  std::string words = "not well-formed XML";
  int line = 0;
  if (offset >= 0 && !parsed_text.empty()) {
    const Place place = PlaceOf(parsed_text, static_cast<std::size_t>(offset));
    line = place.line;
    words += " at line " + std::to_string(place.line) + ", column " + std::to_string(place.column);
  }
  Fail(words + ": " + problem);
  problem_line_ = line;
  return LoadStatus::kFailed;
}

void ConfigFile::RemoveSection(const char* name) {
  pugi::xml_node root = Root();
  pugi::xml_node section = FindChild(root, name);
  if (!section) return;
  pugi::xml_node layout = section.previous_sibling();
  if (layout && IsBlankText(layout)) root.remove_child(layout);
  RemoveSubtree(section);
}

pugi::xml_node ConfigFile::AppendSection(const char* name) {
  pugi::xml_node root = Root();
  if (!root) return {};
  // Lay the section out like the root's first child element.
  std::string sibling_layout;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      pugi::xml_node before = child.previous_sibling();
      if (before && IsBlankText(before)) sibling_layout = before.value();
      break;
    }
  }
  if (sibling_layout.empty()) sibling_layout = line_end_ + kIndentUnit;
  pugi::xml_node closing = root.last_child();
  if (closing && IsBlankText(closing)) {
    root.insert_child_before(pugi::node_pcdata, closing).set_value(sibling_layout.c_str());
    new_section_ = root.insert_child_before(pugi::node_element, closing);
  } else {
    root.append_child(pugi::node_pcdata).set_value(sibling_layout.c_str());
    new_section_ = root.append_child(pugi::node_element);
    root.append_child(pugi::node_pcdata).set_value(line_end_.c_str());
  }
  new_section_.set_name(name);
  section_indent_ = IndentationOf(new_section_.previous_sibling());
  return new_section_;
}

bool ConfigFile::Save(std::string* error) {
  if (new_section_) LayOut(new_section_, line_end_, section_indent_);
  new_section_ = pugi::xml_node();
  // The document's own children are printed one by one: the parser keeps no
  // text between them, so each goes on a line of its own, as files have them.
  const std::string line_end = Encode(line_end_, encoding_);
  const auto print = [&](pugi::xml_writer& writer) {
    for (pugi::xml_node node = document_.first_child(); node; node = node.next_sibling()) {
      node.print(writer, kIndentUnit, pugi::format_raw, encoding_);
      if (node.next_sibling() || ended_with_line_end_) writer.write(line_end.data(), line_end.size());
    }
  };
  // Printed by the save straight into the file's replacement, after one
  // printing that compares it with the file and counts it, so that the
  // saved text is never held whole beside the document. The printer
  // converts to the file's encoding piece by piece.
  const std::string mark = had_bom_ ? ByteOrderMark(encoding_) : std::string();
  return tvx::files::ReplaceContent(
      path_,
      [&](tvx::files::ContentSink& sink) {
        sink.Write(mark.data(), mark.size());
        SinkWriter writer(&sink);
        print(writer);
      },
      error);
}

}  // namespace trevaux
