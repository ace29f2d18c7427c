// "scan_file_types" and "exclusions" of both scanners through the exported
// functions: the stored lists, the scan selection with the older-file rule,
// and the checks on exclusion paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scenario/general_on_demand_support.h"

namespace tvx::test {
namespace {

using Entries = std::vector<std::string>;

// Fixture for the scan lists. Each helper wraps a fragment of one scanning section in a partial
// configuration file and imports it, and the tests then read the stored result. In ScanList and
// StoreScanList the first number is the scanner (0 on-demand, 1 real-time) and the second the
// list: 0 scanned extensions, 1 excluded extensions, 2 excluded paths.
class ScanFileTypesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(kClientKeys);
  }
  // content goes into both scanning sections.
  void ImportBoth(const std::string& content, const std::string& version = "5.4.0") {
    Import(WriteFile("import.xml", ConfigFileText(version, Partial::kYes,
                                                  "<on_demand_scanning>" + content +
                                                      "</on_demand_scanning><real_time_protection>" +
                                                      content + "</real_time_protection>")));
  }
  // The file has no real-time section here, so tests that use this look at scanner 0 only.
  void ImportOnDemand(const std::string& content) {
    Import(WriteFile(
        "import.xml",
        ConfigFileText("5.4.0", Partial::kYes, "<on_demand_scanning>" + content + "</on_demand_scanning>")));
  }
  void ImportExclusions(const std::string& exclusions) {
    ImportOnDemand("<exclusions>" + exclusions + "</exclusions>");
  }
};

TEST_F(ScanFileTypesTest, ExportOfBothScanners) {
  // The scanners get different selections, so a mix-up between them would show: 3 is exported as
  // all_files=0 and 1 as all_files=1.
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"scanselection\"=dword:3\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n\"scanselection\"=dword:1\n");
  StoreScanList(0, 0, {u"EXE", u"DLL", u"COM"}, 1);
  // A blank inside an extension and a letter outside ASCII must both reach the file unchanged.
  StoreScanList(1, 0, {u"a b", u"\u00e9xe"}, 0);
  const auto file = WriteFile("export.xml", kEmptyConfig);
  ASSERT_EQ(Export(file), 0);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(file.c_str()));
  EXPECT_EQ(
      Flatten(ExportedElement(document, "on_demand_scanning/scan_file_types")),
      "scan_file_types{all_files=0;file_types{extensions=EXE,DLL,COM;include_files_with_no_extension=1}}");
  EXPECT_EQ(
      Flatten(ExportedElement(document, "real_time_protection/scan_file_types")),
      "scan_file_types{all_files=1;file_types{extensions=a b,\u00e9xe;include_files_with_no_extension=0}}");
}

// Empty pieces between commas are dropped, but nothing is trimmed, folded or deduplicated:
// ",exe,,dll ," gives "exe" and "dll " with its blank. Text of nothing but white space gives no
// entry, while the same line break and blanks before "exe" become part of that entry.
TEST_F(ScanFileTypesTest, ExtensionsAreSplitAtCommasOnly) {
  const struct {
    const char* text;
    Entries entries;
  } cases[] = {
      {",exe,,dll ,", {"exe", "dll "}},
      {",,,", {}},
      {"", {}},
      {" EXE,exe,exe", {" EXE", "exe", "exe"}},
      {"a;b,c.d", {"a;b", "c.d"}},
      {"\n    ", {}},
      {"\n    exe,dll\n", {"\n    exe", "dll\n"}},
  };
  for (const auto& c : cases) {
    // The same text goes into the scanned and the excluded extensions, since both follow the same
    // splitting rule. The cases run on one store, so ",,," after a filled list also shows that an
    // import empties what was there.
    ImportBoth(std::string("<scan_file_types><file_types><extensions>") + c.text +
               "</extensions></file_types></scan_file_types><exclusions><file_types><extensions>" + c.text +
               "</extensions></file_types></exclusions>");
    EXPECT_EQ(ScanList(0, 0), c.entries) << c.text;
    EXPECT_EQ(ScanList(1, 0), c.entries) << c.text;
    EXPECT_EQ(ScanList(0, 1), c.entries) << c.text;
    EXPECT_EQ(ScanList(1, 1), c.entries) << c.text;
  }
}

TEST_F(ScanFileTypesTest, AllFilesAloneEmptiesTheScannedList) {
  // The list and the no-extension flag start out set, so the empty values below can only come from
  // the import.
  StoreScanList(0, 0, {u"exe"}, 1);
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"scanselection\"=dword:3\n");
  ImportOnDemand("<scan_file_types><all_files>1</all_files></scan_file_types>");
  EXPECT_EQ(Dword(kAvKey, u"scanselection"), 0u);
  EXPECT_EQ(Dword(kAvKey, u"inc_no_ext"), 0u);
  EXPECT_EQ(ScanList(0, 0), Entries{});

  // Without all_files: listed types only.
  ImportOnDemand(
      "<scan_file_types><file_types><include_files_with_no_extension>1</include_files_with_no_extension>"
      "</file_types></scan_file_types>");
  // A missing all_files counts as 0, which is stored as selection 3; the import before had left 0
  // here.
  EXPECT_EQ(Dword(kAvKey, u"scanselection"), 3u);
  EXPECT_EQ(Dword(kAvKey, u"inc_no_ext"), 1u);
}

// Below version 4.3.2 the file's all_files is ignored: on-demand gets 0 (all files) and real-time
// gets 3 (listed types). From 4.3.2 on both follow the file, 1 giving 0 and 0 giving 3. A file
// without a version counts as old.
TEST_F(ScanFileTypesTest, OlderFilesGetEachScannersOwnChoice) {
  const std::string content = "<scan_file_types><all_files>1</all_files></scan_file_types>";
  const struct {
    const char* version;
    const char* all_files;
    std::uint32_t on_demand;
    std::uint32_t real_time;
  } cases[] = {
      {"4.2.0", "1", 0, 3}, {"4.2.0", "0", 0, 3}, {"", "1", 0, 3},
      {"4.3.2", "1", 0, 0}, {"4.3.2", "0", 3, 3}, {"10.0", "0", 0, 3},  // "10.0" sorts before "4.3.2"
  };
  for (const auto& c : cases) {
    ImportBoth(std::string("<scan_file_types><all_files>") + c.all_files + "</all_files></scan_file_types>",
               c.version);
    EXPECT_EQ(Dword(kAvKey, u"scanselection"), c.on_demand) << c.version << " " << c.all_files;
    EXPECT_EQ(Dword(kFmonKey, u"scanselection"), c.real_time) << c.version << " " << c.all_files;
  }

  // The gateway import takes the file's value whatever its version.
  const auto file =
      WriteFile("gateway.xml", ConfigFileText("4.2.0", Partial::kYes,
                                              "<on_demand_scanning>" + content +
                                                  "</on_demand_scanning><real_time_protection>" + content +
                                                  "</real_time_protection>"));
  // An ordinary import of this 4.2.0 file would store 3 for the real-time scanner.
  Advanced(file, u"gwb_import");
  EXPECT_EQ(Dword(kAvKey, u"scanselection"), 0u);
  // The last row of the table left 3 in this value, so the 0 shows that the gateway import wrote
  // it.
  EXPECT_EQ(Dword(kFmonKey, u"scanselection"), 0u);
}

// A folder gets a closing backslash unless it has one or holds a wildcard; a file path stays as
// written. Equal results are stored once, and the list is sorted by character code, so "C:\TEMP\"
// and "C:\temp\" are two entries and "c:\" comes last. A ".." is refused as a path step but
// allowed inside a name, as in "C:\a..b".
TEST_F(ScanFileTypesTest, ExclusionPaths) {
  const struct {
    const char* elements;
    Entries stored;
  } cases[] = {
      {"<folder>C:\\Temp</folder>", {"C:\\Temp\\"}},
      {"<folder>C:\\Temp\\</folder><folder>C:\\Temp</folder>", {"C:\\Temp\\"}},
      {"<folder>C:\\Data\\*.tmp</folder>", {"C:\\Data\\*.tmp"}},
      {"<folder>\n    </folder>", {}},
      {"<file>C:\\Temp</file>", {"C:\\Temp"}},
      {"<file>\"C:\\My Files\\a.txt\"</file>", {"C:\\My Files\\a.txt"}},
      {"<file>\"C:\\open quote</file>", {"C:\\open quote"}},
      {"<file>\"C:\\a\" and more</file>", {"C:\\a"}},
      {"<file> C:\\lead</file><file>C:\\trail </file>", {" C:\\lead", "C:\\trail "}},
      {"<file>..\\x</file><file>.\\x</file><file>.hidden</file><file>C:\\a\\..\\b</file><file>C:/temp</file>"
       "<file>C:\\a|b</file><file>C:\\a&lt;b</file><file>C:\\a&gt;b</file><file>C:\\a?b</file>"
       "<file>C:\\a\"b</file><file>   </file><file>\t\r\n</file><file/><folder/>",
       {}},
      // A quoted path is checked unquoted; a quote pair around nothing is no
      // path. The backslash of a quoted folder lands behind the closing quote.
      {"<file>\"..\\x\"</file><file>\"\"</file><folder>\"\"</folder><folder>\"C:\\q\"</folder>", {"C:\\q"}},
      {"<folder>\"C:\\q</folder>", {"C:\\q\\"}},
      {"<file>C:\\TEMP\\</file><file>C:\\temp\\</file><file>B:\\</file><file>c:\\</file>",
       {"B:\\", "C:\\TEMP\\", "C:\\temp\\", "c:\\"}},
      {"<file>C:\\x<!-- note --></file><file><x>C:\\y</x></file><file>D:\\ok</file>", {"D:\\ok"}},
      {"<folder>C:\\*</folder><folder>\\\\server\\share</folder><file>C:\\a..b</file>",
       {"C:\\*", "C:\\a..b", "\\\\server\\share\\"}},
  };
  for (const auto& c : cases) {
    // An entry is stored before each case, so an empty expectation proves that the list was
    // cleared: a file or folder element replaces the old list even when its path is refused.
    StoreScanList(0, 2, {u"C:\\before\\"});
    ImportExclusions(c.elements);
    EXPECT_EQ(ScanList(0, 2), c.stored) << c.elements;
  }
}

// The path list is replaced only if a file or folder element is present, whereas the list of
// excluded extensions is emptied as soon as there is an exclusions element, even one without
// file_types.
TEST_F(ScanFileTypesTest, ExclusionsWithoutPathElementsKeepThePathList) {
  StoreScanList(0, 2, {u"C:\\keep\\"});
  StoreScanList(0, 1, {u"log"});
  ImportExclusions("<unknown>C:\\x</unknown>");
  EXPECT_EQ(ScanList(0, 2), Entries{"C:\\keep\\"});
  EXPECT_EQ(ScanList(0, 1), Entries{});

  // No exclusions element at all: nothing changes.
  StoreScanList(0, 1, {u"log"});
  // The on-demand section is present but empty, so neither list may change. The extension had to
  // be stored again because the first import removed it.
  ImportOnDemand("");
  EXPECT_EQ(ScanList(0, 2), Entries{"C:\\keep\\"});
  EXPECT_EQ(ScanList(0, 1), Entries{"log"});
}

TEST_F(ScanFileTypesTest, TensOfThousandsOfExclusionsAreStoredWhole) {
  std::string elements;
  Entries expected;
  // The numbers are padded to five digits, so counting order is also the sorted order of the
  // stored list and expected can be built in the same loop. Folder "C:\data\00007" is expected as
  // "C:\data\00007\".
  for (int i = 0; i < 20000; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "C:\\data\\%05d", i);
    elements += std::string("<folder>") + path + "</folder>";
    expected.push_back(std::string(path) + "\\");
  }
  ImportExclusions(elements);
  // Comparing the whole vectors checks count, order and text at once, so a list cut at some size
  // limit would fail here.
  EXPECT_EQ(ScanList(0, 2), expected);
}

}  // namespace
}  // namespace tvx::test
