// The value readers, the scan-parameter texts and the exclusion check. The
// first byte of the input picks the reader, the rest is its input:
//   0  an XML document: every reader on every element of it
//   1  a number text
//   2  a scan parameter text, and a directory scan built and read back
//   3  exclusion paths (one a line) and an entry identity
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "document/values.h"
#include "fuzz_machine.h"
#include "schedule/scheduler_entries.h"
#include "sections/scan_file_types.h"

namespace {

using trevaux::ScanKind;

// The parser options of the configuration file.
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                 pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_ws_pcdata;

// Runs the boolean, number and text readers on the same element and holds their answers against
// each other, with ElementText deciding whether the element has a text. Input that does not parse
// ends the run without a finding.
void ReadEveryElement(const std::string& payload) {
  pugi::xml_document document;
  if (!document.load_buffer(payload.data(), payload.size(), kParseFlags)) return;
  // Walked without recursion: the nesting of a hostile file has no limit.
  for (pugi::xml_node node = document.first_child(); node;) {
    if (node.type() == pugi::node_element) {
      // 7 is a value the boolean reader may not produce, so finding it afterwards means that the
      // reader left the variable alone.
      std::uint32_t boolean = 7;
      const int accepted = trevaux::ReadBooleanElement(node, &boolean);
      const char* text = trevaux::ElementText(node);
      if (accepted != (text != nullptr ? 1 : 0)) tvx::fuzz::Fail("boolean reader and ElementText disagree");
      const char* first = trevaux::FirstChildText(node);
      // Compares pointers, not characters: both functions must return the very same string inside
      // the document.
      if (text != nullptr && first != text) tvx::fuzz::Fail("the only text is not the first text");
      for (pugi::xml_node child : node.children()) {
        // The pointer comparison finds the child that FirstChildText chose. It also guards strspn,
        // since value() never returns null and a null first therefore matches no child. Blank
        // CDATA is let through, because only plain character data is tested.
        if (child.value() == first && child.type() == pugi::node_pcdata &&
            std::strspn(first, " \t\r\n") == std::strlen(first)) {
          tvx::fuzz::Fail("blank character data read as a text");
        }
      }
      if (boolean != 7 && boolean != 0 && boolean != 1) tvx::fuzz::Fail("boolean read as other than 0 or 1");
      std::uint32_t number = 7;
      // The number reader must accept an element even without a text and then overwrite the preset
      // 7 with 0.
      if (trevaux::ReadNumberElement(node, &number) != 1) tvx::fuzz::Fail("number reader refused an element");
      if (text == nullptr && number != 0) tvx::fuzz::Fail("an element without text read as a nonzero number");
      // The preset content shows whether the reader clears its output when there is no text.
      std::u16string value = u"left over";
      trevaux::ReadTextElement(node, &value);
      if (text == nullptr && !value.empty()) tvx::fuzz::Fail("an element without text read as a text");
    }
    // Goes down first, then to the next sibling, climbing while there is none. For <a><b/><c/></a>
    // the order is a, b, c; from c the climb passes a and the document node, whose parent is null,
    // and that ends the loop.
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
}

void ReadNumber(const std::string& payload) {
  // Arbitrary text only has to be survived; the value is checked for one to nine digits. Nine
  // digits reach at most 999999999, which fits 32 bits and keeps stoul from throwing. Leading
  // zeros stay decimal: "010" must give 10.
  const std::uint32_t value = trevaux::ParseNumberText(payload.c_str());
  // Plain short decimals have one reading.
  if (!payload.empty() && payload.size() <= 9 &&
      payload.find_first_not_of("0123456789") == std::string::npos &&
      value != static_cast<std::uint32_t>(std::stoul(payload))) {
    tvx::fuzz::Fail("a plain decimal read wrongly");
  }
  // The round trip starts from the UTF-16 form because the payload may be malformed UTF-8, which
  // could not be expected to come back byte for byte.
  const std::u16string wide = trevaux::Utf8ToUtf16(payload);
  const std::u16string again = trevaux::Utf8ToUtf16(trevaux::Utf16ToUtf8(wide));
  if (again != wide) tvx::fuzz::Fail("UTF-8 conversion does not come back to itself");
}

// Parses the input as a scan parameter, then builds a full and a directory scan from it and parses
// those again. The length limit must hold for whatever text goes in.
void ReadScanParameter(const std::string& payload) {
  const std::u16string param = trevaux::Utf8ToUtf16(payload);
  const trevaux::ParsedScanParameter parsed = trevaux::ParseScanParameter(param.c_str());
  trevaux::ScanPriority(parsed.options);

  const trevaux::ScanParameter full = trevaux::BuildScanParameter(ScanKind::kFull, parsed.options, param);
  if (full.param.size() > trevaux::kMaxScanParameterChars) tvx::fuzz::Fail("full scan parameter too long");
  const trevaux::ParsedScanParameter full_back = trevaux::ParseScanParameter(full.param.c_str());
  if (full_back.kind != ScanKind::kFull) tvx::fuzz::Fail("a full scan reads back as another kind");
  // Options above 2147483647 are exempt from the comparison; for them only the kind and the length
  // are checked.
  if (parsed.options <= INT32_MAX && full_back.options != parsed.options) {
    tvx::fuzz::Fail("full scan options do not read back");
  }

  const trevaux::ScanParameter directory = trevaux::BuildScanParameter(ScanKind::kDirectory, 0, param);
  if (directory.param.size() > trevaux::kMaxScanParameterChars) {
    tvx::fuzz::Fail("directory scan parameter too long");
  }
  const trevaux::ParsedScanParameter back = trevaux::ParseScanParameter(directory.param.c_str());
  // A directory that fits and holds neither quotes nor switches comes back
  // as it was.
  const bool plain =
      param.find_first_of(u"\"-") == std::u16string::npos && param.find(u'\0') == std::u16string::npos;
  // Quotes and hyphens could be taken for syntax, and a NUL would end the text early when it is
  // parsed through c_str(). An empty directory counts as plain, so it too must come back as a
  // directory scan.
  if (plain && param.size() + 20 < trevaux::kMaxScanParameterChars &&
      (back.kind != ScanKind::kDirectory || back.directory != param)) {
    tvx::fuzz::Fail("a directory scan does not read back");
  }
}

void CheckExclusions(const std::string& payload) {
  trevaux::ExclusionPaths accepted;
  std::size_t start = 0;
  while (start <= payload.size()) {
    const std::size_t end = std::min(payload.find('\n', start), payload.size());
    accepted.Add(trevaux::Utf8ToUtf16(payload.substr(start, end - start)));
    start = end + 1;
  }
  for (const std::u16string_view path : accepted.InOrder()) {
    if (path.empty() || path.front() == u'.' || path.find(u"..\\") != std::u16string::npos ||
        path.find_first_of(u"/<>?\"|") != std::u16string::npos) {
      tvx::fuzz::Fail("an exclusion path that should be refused was accepted");
    }
  }
  std::uint32_t numbers[8] = {};
  std::memcpy(numbers, payload.data(), std::min(payload.size(), sizeof numbers));
  const std::u16string param = trevaux::Utf8ToUtf16(payload);
  trevaux::ComputeEntryIdentity(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5],
                                numbers[6], numbers[7], param);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // The string resources behind the scan descriptions live in the registry.
  static const bool prepared = [] {
    tvx::fuzz::SetUpMachine();
    tvx::fuzz::ResetMachine(/*with_sample=*/true);
    return true;
  }();
  (void)prepared;
  // Copied into a string so that the readers taking c_str() find a terminating NUL, which the
  // fuzzer's buffer does not promise.
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder gives each byte value a reader. The characters '0' to '3' are 48 to 51 and so
  // pick readers 0 to 3, which keeps handwritten inputs readable.
  switch (data[0] % 4) {
    case 0:
      ReadEveryElement(payload);
      break;
    case 1:
      ReadNumber(payload);
      break;
    case 2:
      ReadScanParameter(payload);
      break;
    default:
      CheckExclusions(payload);
      break;
  }
  return 0;
}
