// Embedding the module from C++: exports this machine's antivirus settings
// into one configuration file, then imports another, and tells the user what
// went wrong the way the module itself reports it.
//
// Usage: export_import_cpp EXPORT_FILE IMPORT_FILE
// (EXPORT_FILE must exist: the export replaces its "antivirus" element.)
#include <trevaux/trevaux.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// The module takes UTF-16 text of its own character type (wchar_t on
// Windows, char16_t elsewhere); std::filesystem converts from the system's
// encoding.
std::basic_string<trevaux_char> ModulePath(const std::filesystem::path& path) {
  const std::u16string text = path.u16string();
  return std::basic_string<trevaux_char>(text.begin(), text.end());
}

// ExportToXml reports nothing (it returns 0 whatever happens): whether it
// worked shows in the file, which then holds the antivirus element.
bool HoldsAntivirusElement(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return content.find("<antivirus>") != std::string::npos;
}

// Where the module wrote what went wrong.
void PointToTheLog() {
  const char* folder = std::getenv("AVCONFIG_LOG_DIR");
  if (folder != nullptr && *folder != '\0') {
    std::cerr << "  the module's log: " << (std::filesystem::path(folder) / "KX_CONFIGD.log").string()
              << "\n";
  } else {
    std::cerr << "  the module's log: KX_CONFIGD.log in its default folder (see trevaux.h)\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: export_import_cpp EXPORT_FILE IMPORT_FILE\n";
    return 2;
  }
  const std::filesystem::path export_file = argv[1];
  const std::filesystem::path import_file = argv[2];
  int status = 0;
  try {
    // No pass phrase: the submission account is encrypted with the empty one.
    ExportToXml(ModulePath(export_file).c_str(), TREVAUX_TEXT("0"), nullptr);
    if (HoldsAntivirusElement(export_file)) {
      std::cout << "exported the antivirus settings into " << export_file.string() << "\n";
    } else {
      std::cerr << "export_import_cpp: " << export_file.string()
                << " holds no antivirus settings after the export\n";
      PointToTheLog();
      status = 1;
    }
    if (ImportFromXml(ModulePath(import_file).c_str(), TREVAUX_TEXT("0"), nullptr) == 0) {
      std::cout << "imported the antivirus settings of " << import_file.string() << "\n";
    } else {
      std::cerr << "export_import_cpp: ImportFromXml failed for " << import_file.string() << "\n";
      PointToTheLog();
      status = 1;
    }
  } catch (const std::exception& error) {  // a path that cannot be converted
    std::cerr << "export_import_cpp: " << error.what() << "\n";
    return 2;
  }
  return status;
}
