#include "document/config_file.h"

#include <tvx/files.h>

#include <cstring>

#include "document/diagnostics.h"

namespace trevaux {
namespace {

// Keep everything of the file that the module does not own: comments, the
// declaration, the doctype, processing instructions and the whitespace
// between elements; text exactly as written (no line-end normalisation).
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                 pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_ws_pcdata;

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

bool HasByteOrderMark(const std::string& data) {
  return StartsWith(data, {0xEF, 0xBB, 0xBF}) || StartsWith(data, {0xFF, 0xFE}) ||
         StartsWith(data, {0xFE, 0xFF}) || StartsWith(data, {0x00, 0x00, 0xFE, 0xFF});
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

class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  void write(const void* data, size_t size) override { out_->append(static_cast<const char*>(data), size); }

 private:
  std::string* out_;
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

}  // namespace

pugi::xml_node FindChild(pugi::xml_node parent, const char* name) {
  pugi::xml_node found;
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) {
      found = child;
      break;
    }
  }
  NoteLookup(parent, name, found);
  return found;
}

ConfigFile::LoadStatus ConfigFile::Load(const std::string& narrow_path) {
  std::string content;
  if (narrow_path.empty() || tvx::files::ReadWhole(narrow_path, &content) != tvx::files::ReadResult::kOk ||
      content.empty()) {
    return LoadStatus::kFailed;
  }
  const pugi::xml_parse_result result =
      document_.load_buffer(content.data(), content.size(), kParseFlags, pugi::encoding_auto);
  if (result.status != pugi::status_ok && result.status != pugi::status_no_document_element) {
    return LoadStatus::kFailed;
  }
  path_ = narrow_path;
  encoding_ = result.encoding;
  KeepFileText(content, result.encoding);
  had_bom_ = HasByteOrderMark(content);
  line_end_ = content.find('\r') != std::string::npos ? "\r\n" : "\n";
  ended_with_line_end_ = EndsWithLineEnd(content);
  if (result.status == pugi::status_ok) return LoadStatus::kLoaded;
  // Only a declaration, comments and the like: parsed, but nothing to write into.
  for (pugi::xml_node node : document_.children()) {
    if (!IsBlankText(node)) return LoadStatus::kNoRoot;
  }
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
  std::string content = had_bom_ ? ByteOrderMark(encoding_) : std::string();
  StringWriter writer(&content);
  const std::string line_end = Encode(line_end_, encoding_);
  for (pugi::xml_node node = document_.first_child(); node; node = node.next_sibling()) {
    node.print(writer, kIndentUnit, pugi::format_raw, encoding_);
    if (node.next_sibling() || ended_with_line_end_) content += line_end;
  }
  return tvx::files::ReplaceContent(path_, content, error);
}

}  // namespace trevaux
