// Configuration files for the section scenarios, and the exported sections
// in a compact text form that shows names, order and values at once.
#pragma once

#include <filesystem>
#include <pugixml.hpp>
#include <set>
#include <string>

namespace tvx::test {

// A configuration file of the given version whose "antivirus" element holds
// antivirus_content.
inline std::string ConfigWithAntivirus(const std::string& version, const std::string& antivirus_content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n<sentrova_version>" +
         version + "</sentrova_version>\n<antivirus>\n" + antivirus_content +
         "\n</antivirus>\n</sentrova_configuration>\n";
}

// An empty configuration, as the caller hands it to an export.
inline const std::string kEmptyConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n</sentrova_configuration>\n";

// name=text for a value element, name{child;child} for a container; the
// elements named in opaque are given by name only.
inline std::string Flatten(pugi::xml_node element, const std::set<std::string>& opaque = {}) {
  std::string out = element.name();
  if (opaque.count(out) != 0) return out;
  if (!element.find_child([](pugi::xml_node child) { return child.type() == pugi::node_element; })) {
    return out + "=" + element.child_value();
  }
  out += "{";
  bool first = true;
  for (pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    if (!first) out += ";";
    first = false;
    out += Flatten(child, opaque);
  }
  return out + "}";
}

// The flattened child name of the file's antivirus element; empty when it is
// missing.
inline std::string ExportedSection(const std::filesystem::path& file, const char* name,
                                   const std::set<std::string>& opaque = {}) {
  pugi::xml_document document;
  if (!document.load_file(file.c_str())) return "(file does not parse)";
  const pugi::xml_node section = document.child("sentrova_configuration").child("antivirus").child(name);
  return section ? Flatten(section, opaque) : std::string();
}

}  // namespace tvx::test
