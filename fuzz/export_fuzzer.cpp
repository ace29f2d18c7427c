// ExportToXml into a configuration file made of the input, from the sample
// machine (prepared once: export only reads the registry). What export writes
// must load again and keep the root element; the first "antivirus" element is
// replaced by one that is the last child element of the root (any further
// ones stay as they were).
#include <trevaux/trevaux.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "fuzz_machine.h"

namespace {

std::string ReadBack(const std::u16string& path) {
  std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                 pugi::parse_declaration | pugi::parse_doctype | pugi::parse_ws_pcdata;

void CheckSaved(const std::string& before, const std::string& after) {
  if (after == before) return;  // not written: load failed, no root, or nothing to change
  pugi::xml_document original;
  if (!original.load_buffer(before.data(), before.size(), kParseFlags)) {
    tvx::fuzz::Fail("a file that does not parse was changed");
  }
  pugi::xml_document saved;
  const pugi::xml_parse_result result = saved.load_buffer(after.data(), after.size(), kParseFlags);
  if (!result) tvx::fuzz::Fail(std::string("the saved file does not parse: ") + result.description());
  const pugi::xml_node root = saved.document_element();
  if (std::strcmp(root.name(), original.document_element().name()) != 0) {
    tvx::fuzz::Fail("the saved file has another root element");
  }
  const auto sections_in = [](pugi::xml_node parent) {
    int count = 0;
    for (pugi::xml_node child : parent.children("antivirus")) count += child.type() == pugi::node_element;
    return count;
  };
  const int sections_before = sections_in(original.document_element());
  pugi::xml_node last_element;
  for (pugi::xml_node child : root.children()) {
    if (child.type() == pugi::node_element) last_element = child;
  }
  if (sections_in(root) != (sections_before > 0 ? sections_before : 1) ||
      std::strcmp(last_element.name(), "antivirus") != 0) {
    tvx::fuzz::Fail("the saved file does not end with the one new antivirus element");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::fuzz::PrepareMachineOnce(/*with_sample=*/true);
  tvx::fuzz::ResetRunContext();
  const std::u16string path = tvx::fuzz::WriteConfigurationFile(data, size);
  const std::string before(reinterpret_cast<const char*>(data), size);
  if (ExportToXml(path.c_str(), u"7", nullptr) != 0) tvx::fuzz::Fail("ExportToXml returned other than 0");
  CheckSaved(before, ReadBack(path));
  tvx::fuzz::TrimLog();
  return 0;
}
