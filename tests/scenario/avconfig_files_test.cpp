// avconfig's own files (a .reg file to import, the file of an export with -o,
// a pass-phrase file, a file to check) may be named with any character, also
// with characters outside the ANSI code page of a Windows machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scenario/avconfig_runner.h"

namespace {

using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;

// "Grüße 日本": Latin letters of the Western code page and letters of none.
const std::string kName =
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe6\x97\xa5\xe6\x9c\xac";
// "Grüße": within the Western code page.
const std::string kWesternName =
    "Gr\xc3\xbc\xc3\x9f"
    "e";

std::filesystem::path Utf8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TEST(AvconfigFilesTest, NamesOutsideTheAnsiCodePageWork) {
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  WriteFile(folder.dir() / Utf8Path(kName + ".reg"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
            "\"files_probe\"=dword:00000007\n");
  const AvconfigRun imported = folder.Run({"reg", "import", kName + ".reg"});
  ASSERT_EQ(imported.status, 0) << imported.err;

  const AvconfigRun exported =
      folder.Run({"reg", "export", "HKEY_LOCAL_MACHINE\\software\\Vellmar", "-o", kName + " out.reg"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string editor_file = AvconfigFolder::Read(folder.dir() / Utf8Path(kName + " out.reg"));
  const std::string probe_utf16le("f\0i\0l\0e\0s\0_\0p\0r\0o\0b\0e\0", 22);
  EXPECT_NE(editor_file.find(probe_utf16le), std::string::npos);

  // The module itself opens its files through the narrow code page, so on
  // Windows a name outside it is one an import cannot use, and the check
  // says so; a name within it is checked as any other.
  const std::string sample = AvconfigFolder::Read(AvconfigFolder::Sample("configuration.xml"));
  WriteFile(folder.dir() / Utf8Path(kWesternName + ".xml"), sample);
  const AvconfigRun western = folder.Run({"check", kWesternName + ".xml"});
  EXPECT_EQ(western.status, 0) << western.out << western.err;
  WriteFile(folder.dir() / Utf8Path(kName + ".xml"), sample);
  const AvconfigRun checked = folder.Run({"check", kName + ".xml"});
  if (tvx::test::ServicesAreEmulated()) {
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  } else {
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("that the system's code page cannot hold"), std::string::npos) << checked.out;
  }

  WriteFile(folder.dir() / Utf8Path(kName + ".txt"), "phrase\n");
  folder.Write("configuration.xml", AvconfigFolder::Read(AvconfigFolder::Sample("configuration.xml")));
  const AvconfigRun with_phrase =
      folder.Run({"import", "--pass-phrase-file", kName + ".txt", "configuration.xml"});
  EXPECT_EQ(with_phrase.status, 0) << with_phrase.err;
}

// The log folder is the one named, letter for letter, made when it is
// missing; nothing else is made beside it and nothing is warned of.
TEST(AvconfigFilesTest, ALogFolderNamedOutsideTheAnsiCodePageIsTheOneUsed) {
  AvconfigFolder folder;
  const std::string log_dir = "logs " + kName;
  const AvconfigRun run = folder.Run({"--log-dir", log_dir + "/calls", "import", "missing.xml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  EXPECT_NE(
      AvconfigFolder::Read(folder.dir() / Utf8Path(log_dir) / "calls" / "KX_CONFIGD.log").find("missing.xml"),
      std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(folder.dir())) {
    const std::string name = tvx::test::PathUtf8(entry.path().filename());
    if (name.starts_with("logs")) {
      EXPECT_EQ(name, log_dir);
    }
  }
}

// An export to a file that is there replaces its content only when the new
// one is all written, and the file stays the file it was: its other names
// see the new export.
TEST(AvconfigFilesTest, RegExportIntoAnEarlierExportKeepsItOneFile) {
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  const std::filesystem::path file = folder.Write("backup.reg", "an earlier export\n");
  std::filesystem::create_hard_link(file, folder.dir() / "backup-copy.reg");
  const AvconfigRun exported =
      folder.Run({"reg", "export", "HKEY_LOCAL_MACHINE\\software\\Vellmar", "-o", "backup.reg"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string content = AvconfigFolder::Read(file);
  EXPECT_EQ(content.substr(0, 2), std::string("\xFF\xFE"));
  EXPECT_EQ(AvconfigFolder::Read(folder.dir() / "backup-copy.reg"), content);
  for (const auto& entry : std::filesystem::directory_iterator(folder.dir())) {
    const std::string name = tvx::test::PathUtf8(entry.path().filename());
    if (name.find("backup") != std::string::npos) {
      EXPECT_TRUE(name == "backup.reg" || name == "backup-copy.reg") << name;
    }
  }
}

}  // namespace
