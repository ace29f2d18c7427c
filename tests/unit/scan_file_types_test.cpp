// Splitting of extension lists, the checks on exclusion paths and the order of
// the path set, and the refusal of unknown scanners.
#include "sections/scan_file_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sections/scan_lists.h"
#include "support/machine_fixture.h"

namespace trevaux {
namespace {

// Cuts a multi-string back into its entries and stops at the first empty one, so a lone NUL gives
// none. Each entry must end in a NUL, since the search goes on just past the one it finds: for
// "exe\0\0" the first entry ends at 3, and index 4 holds the NUL that stops the loop.
std::vector<std::u16string> Entries(const std::u16string& list) {
  std::vector<std::u16string> entries;
  for (std::size_t at = 0; at < list.size() && list[at] != u'\0';) {
    const std::size_t end = list.find(u'\0', at);
    entries.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

TEST(SplitListText, CutsAtEveryCommaAndDropsEmptyPieces) {
  // The lists are built with explicit lengths because a constructor given only the pointer would
  // stop at the first NUL. Blanks, case and duplicates stay as they are: "x,x,X" gives three
  // entries. Text without a piece gives one NUL, not two.
  const struct {
    std::u16string text;
    std::u16string list;  // the multi-string, final NUL included
  } cases[] = {
      {u"", std::u16string(1, u'\0')},
      {u",,,", std::u16string(1, u'\0')},
      {u"exe", std::u16string(u"exe\0\0", 5)},
      {u",exe,,dll ,", std::u16string(u"exe\0dll \0\0", 10)},
      {u" a , b", std::u16string(u" a \0 b\0\0", 8)},
      {u"x,x,X", std::u16string(u"x\0x\0X\0\0", 7)},
  };
  for (const auto& c : cases) {
    // The old content must be replaced even when the text holds no piece; a call that appended or
    // left the list alone would fail here.
    std::u16string list = u"stale";
    ASSERT_TRUE(SplitListText(c.text, &list));
    EXPECT_EQ(list, c.list) << testing::PrintToString(tvx::test::U8(c.text));
  }
}

TEST(JoinMultiString, JoinsEntriesWithCommas) {
  EXPECT_EQ(JoinMultiString(nullptr), u"");
  EXPECT_EQ(JoinMultiString(u""), u"");
  // Only a pointer is passed, so the end has to be found from the empty entry that closes the
  // list.
  EXPECT_EQ(JoinMultiString(std::u16string(u"EXE\0DLL\0COM\0\0", 13).c_str()), u"EXE,DLL,COM");
  EXPECT_EQ(JoinMultiString(std::u16string(u" a \0\0", 5).c_str()), u" a ");
}

TEST(ExclusionPaths, DropRules) {
  // A leading quote cuts the path to what stands before the next quote, or to the end if there is
  // none, and the later rules see only that part: "C:\a"..\b| is kept as C:\a. The blank check
  // looks at the text before this cut, so a quoted blank is kept. The ".." rule needs the
  // backslash after it, which is why C:\a\.. passes and C:\a...\b does not.
  const struct {
    std::u16string path;
    std::u16string stored;  // empty: dropped
  } cases[] = {
      {u"", u""},
      {u"   ", u""},
      {u" \t\r\n", u""},
      {u"\"\"", u""},
      {u"\"", u""},
      {u".hidden", u""},
      {u".\\x", u""},
      {u"..\\x", u""},
      {u"\".\\x\"", u""},
      {u"C:\\a\\..\\b", u""},
      {u"C:/temp", u""},
      {u"C:\\a<b", u""},
      {u"C:\\a>b", u""},
      {u"C:\\a?b", u""},
      {u"C:\\a\"b", u""},
      {u"C:\\a|b", u""},
      {u"\"C:\\a|b\" ok", u""},
      {u"C:\\Temp\\", u"C:\\Temp\\"},
      {u" C:\\x ", u" C:\\x "},
      {u"\"C:\\My Files\\a.txt\"", u"C:\\My Files\\a.txt"},
      {u"\"C:\\open", u"C:\\open"},
      {u"\"C:\\a\"..\\b|", u"C:\\a"},
      {u"\" \"", u" "},
      {u"C:\\Data\\*.tmp", u"C:\\Data\\*.tmp"},
      {u"C:\\a..b\\", u"C:\\a..b\\"},
      {u"\\\\server\\share\\", u"\\\\server\\share\\"},
      {u"C:\\a\\..", u"C:\\a\\.."},
      {u"C:\\\u00e9\U0001F600", u"C:\\\u00e9\U0001F600"},
      {u"C:\\a...\\b", u""},
      {u"C:\\a.\\b.\\", u"C:\\a.\\b.\\"},
      {u"..", u""},
      {u"C:\\..", u"C:\\.."},
      {u"\u00a0", u"\u00a0"},
      {u"C:\\\uFF0F\u2215", u"C:\\\uFF0F\u2215"},
      {u"\" \t\"", u" \t"},
  };
  for (const auto& c : cases) {
    ExclusionPaths paths;
    const char* rule = paths.Add(c.path);
    EXPECT_EQ(rule == nullptr, !c.stored.empty()) << testing::PrintToString(tvx::test::U8(c.path));
    // The rule check on its own must agree with Add on whether a path is dropped; it also takes
    // null in place of its second argument.
    EXPECT_EQ(ExclusionDropRule(c.path, nullptr) == nullptr, rule == nullptr);
    const std::vector<std::u16string_view> kept = paths.InOrder();
    const std::vector<std::u16string_view> expected =
        c.stored.empty() ? std::vector<std::u16string_view>{} : std::vector<std::u16string_view>{c.stored};
    EXPECT_EQ(kept, expected) << testing::PrintToString(tvx::test::U8(c.path));
  }
  // A path that breaks several rules is dropped by the first of them.
  const struct {
    std::u16string path;
    std::string rule;
  } firsts[] = {
      {u"", "it is empty or only blanks"},
      {u"\"\"..\\", "nothing stands between its quotes"},
      {u".\\a\\..\\b|", "it starts with \".\""},
      {u"C:\\a|..\\b", "it contains \"..\\\""},
      {u"\"C:\\a<b", "it contains one of the characters / < > ? \" |"},
  };
  for (const auto& c : firsts) {
    const char* rule = ExclusionDropRule(c.path, nullptr);
    // Stops before a null rule could reach the string constructor below.
    ASSERT_NE(rule, nullptr) << tvx::test::U8(c.path);
    EXPECT_EQ(std::string(rule), c.rule) << tvx::test::U8(c.path);
  }
}

TEST(ExclusionPaths, KeepsEachPathOnceInCodeUnitOrder) {
  ExclusionPaths paths;
  for (const char16_t* path : {u"c:\\b\\", u"C:\\TEMP\\", u"C:\\temp\\", u"\"C:\\TEMP\\\"", u"C:\\TEMP\\",
                               u"B:\\", u"\U0001F600", u"\uFF21", u"\"B:\\\" kept up to the quote"}) {
    paths.Add(path);
  }
  std::u16string list;
  ASSERT_TRUE(paths.ToMultiString(&list));
  // A surrogate (0xD83D) sorts before U+FF21 by code unit.
  EXPECT_EQ(Entries(list), (std::vector<std::u16string>{u"B:\\", u"C:\\TEMP\\", u"C:\\temp\\", u"c:\\b\\",
                                                        u"\U0001F600", u"\uFF21"}));
  EXPECT_EQ(list.back(), u'\0');
  // Paths added after the list was taken join it in order, each once.
  paths.Add(u"A:\\");
  paths.Add(u"B:\\");
  ASSERT_TRUE(paths.ToMultiString(&list));
  EXPECT_EQ(Entries(list), (std::vector<std::u16string>{u"A:\\", u"B:\\", u"C:\\TEMP\\", u"C:\\temp\\",
                                                        u"c:\\b\\", u"\U0001F600", u"\uFF21"}));
  // A set without paths still gives a valid list, the single NUL.
  ExclusionPaths empty;
  ASSERT_TRUE(empty.ToMultiString(&list));
  EXPECT_EQ(list, std::u16string(1, u'\0'));
}

class ScanFileTypesRefusal : public tvx::test::MachineTest {};

TEST_F(ScanFileTypesRefusal, UnknownScannersWriteNothing) {
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n");
  // Taken once the key exists, so the comparison at the end shows only what the calls in between
  // changed.
  const std::string before = RegDump();
  pugi::xml_document document;
  ASSERT_TRUE(
      document.load_string("<s><scan_file_types><all_files>1</all_files></scan_file_types>"
                           "<exclusions><file>C:\\x</file></exclusions></s>"));
  const pugi::xml_node section = document.child("s");
  // Both elements are present, so the 0 from the imports comes from the scanner number and not
  // from a lack of input.
  for (const std::int32_t scanner : {-1, 2, 0x7FFFFFFF}) {
    EXPECT_EQ(ImportScanFileTypes(section.child("scan_file_types"), scanner), 0);
    EXPECT_EQ(ImportExclusions(section.child("exclusions"), scanner), 0);
    EXPECT_FALSE(ExportScanFileTypes(section, scanner));
  }
  EXPECT_EQ(RegDump(), before);
  // Export adds its result under the section it is given; the two children loaded above must still
  // be the only ones.
  EXPECT_EQ(std::distance(section.children().begin(), section.children().end()), 2);

  // An absent element is no work, for any scanner.
  EXPECT_EQ(ImportScanFileTypes(pugi::xml_node(), 5), 1);
  EXPECT_EQ(ImportExclusions(pugi::xml_node(), 5), 1);
  // Export differs from the imports: without a section to write under it reports false, here even
  // for scanner 0.
  EXPECT_FALSE(ExportScanFileTypes(pugi::xml_node(), 0));
}

}  // namespace
}  // namespace trevaux
