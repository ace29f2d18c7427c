// Parameter texts of the scan task program, entry identities and the
// module's scan descriptions.
#include "schedule/scheduler_entries.h"

#include <gtest/gtest.h>
#include <tvx/string_resources.h>

#include <array>
#include <string>

#include "support/machine_fixture.h"

namespace trevaux {
namespace {

using tvx::test::U8;

// Descriptions come from the machine (the thread's UI language), so these
// tests run on a fresh store.
class ScanParameterTest : public tvx::test::MachineTest {};

TEST_F(ScanParameterTest, BuildsTheParameterTextOfEachKind) {
  struct Case {
    ScanKind kind;
    ScanOptions options;
    std::u16string directory;
    std::u16string expected;
  };
  // A full scan writes the options as an unsigned decimal number, 0xF3 as 243, and takes no
  // directory; a quick scan writes neither. A directory scan always writes 18, whatever options
  // are passed. Its path first loses a quote at either end and then gets a pair if it contains a
  // space, so a path with one quote, two or none gives the same text. A quote in the middle stays.
  const Case cases[] = {
      {ScanKind::kFull, 0xF3, u"", u"-f -x -z -o 243"},
      {ScanKind::kFull, 0, u"C:\\ignored", u"-f -x -z -o 0"},
      {ScanKind::kFull, 0xFFFFFFFF, u"", u"-f -x -z -o 4294967295"},
      {ScanKind::kQuick, 0xF3, u"C:\\ignored", u"-q -x"},
      {ScanKind::kDirectory, 0xF3, u"C:\\Scans", u"-o 18 -x -z -d C:\\Scans"},
      {ScanKind::kDirectory, 0, u"C:\\My Files", u"-o 18 -x -z -d \"C:\\My Files\""},
      {ScanKind::kDirectory, 0, u"\"C:\\My Files", u"-o 18 -x -z -d \"C:\\My Files\""},
      {ScanKind::kDirectory, 0, u"C:\\My Files\"", u"-o 18 -x -z -d \"C:\\My Files\""},
      {ScanKind::kDirectory, 0, u"\"C:\\My Files\"", u"-o 18 -x -z -d \"C:\\My Files\""},
      {ScanKind::kDirectory, 0, u"\"C:\\Scans\"", u"-o 18 -x -z -d \"C:\\Scans\""},
      {ScanKind::kDirectory, 0, u"C:\\Sc\"ans", u"-o 18 -x -z -d C:\\Sc\"ans"},
      {ScanKind::kDirectory, 0, u" ", u"-o 18 -x -z -d \" \""},
      {ScanKind::kDirectory, 0, u"\" ", u"-o 18 -x -z -d \" \""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(BuildScanParameter(c.kind, c.options, c.directory).param), U8(c.expected))
        << U8(c.directory);
  }
}

TEST_F(ScanParameterTest, CutsLongParameterTextsAt519Characters) {
  // The path is far longer than the limit and contains a space, so an opening quote is written and
  // the cut falls inside the quoted part.
  const std::u16string long_path = u"D:\\" + std::u16string(3000, u'a') + u" b";
  const std::u16string param = BuildScanParameter(ScanKind::kDirectory, 0, long_path).param;
  ASSERT_EQ(param.size(), kMaxScanParameterChars);
  EXPECT_EQ(param.substr(0, 19), u"-o 18 -x -z -d \"D:\\");
  EXPECT_EQ(param.back(), u'a');  // the closing quote was cut off with the rest
  // The text before the path has 15 characters, and with 504 more it comes to exactly 519, the
  // longest text that needs no cut.
  EXPECT_EQ(BuildScanParameter(ScanKind::kDirectory, 0, std::u16string(504, u'x')).param.size(), 519u);
}

TEST_F(ScanParameterTest, DescriptionsFollowTheThreadsUiLanguage) {
  if (!tvx::test::ServicesAreEmulated())
    GTEST_SKIP() << "the real resource loader answers here (tests/windows)";
  struct Case {
    const char* reg;  // the emulated ui_language, or none
    std::array<std::u16string, 3> expected;
  };
  // The case without a setting has to come first. The later ones write to the same registry and
  // each replaces the value before it, so the default could not be seen again afterwards.
  const Case cases[] = {
      {nullptr, {u"Full scan", u"Quick scan", u"Directory scan"}},
      {"dword:00000407", {u"Kompletter Scan", u"Schnelles Durchsuchen", u"Verzeichnis Durchsuchen"}},
      {"dword:00000411", {u"フルスキャン", u"クイックスキャン", u"ディレクトリスキャン"}},
      {"dword:00000c0a", {u"Análisis completo", u"Análisis Rápido", u"Análisis de Directorio"}},
      {"dword:00000804", {u"完全扫描", u"快速扫描", u"目录扫描"}},
      {"dword:0000041b", {u"Úplný sken", u"Rychlý sken", u"Kontrola adresárov"}},
      // Languages without strings of their own fall back to English.
      {"dword:00000418", {u"Full scan", u"Quick scan", u"Directory scan"}},
      {"dword:00000807", {u"Full scan", u"Quick scan", u"Directory scan"}},
      {"dword:00000000", {u"Full scan", u"Quick scan", u"Directory scan"}},
      {"\"0407\"", {u"Full scan", u"Quick scan", u"Directory scan"}},
  };
  for (const Case& c : cases) {
    if (c.reg != nullptr) {
      ApplyReg(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n\"ui_language\"=") + c.reg +
               "\n");
    }
    // The text 0x0807 in a label points to a case of interest: it shares its primary language with
    // 0x0407 but still gets English, so the whole identifier is compared. The quoted "0407" is a
    // string instead of a dword and does not count as a setting.
    const char* context = c.reg == nullptr ? "default" : c.reg;
    EXPECT_EQ(U8(BuildScanParameter(ScanKind::kFull, 0, {}).description), U8(c.expected[0])) << context;
    EXPECT_EQ(U8(BuildScanParameter(ScanKind::kQuick, 0, {}).description), U8(c.expected[1])) << context;
    EXPECT_EQ(U8(BuildScanParameter(ScanKind::kDirectory, 0, u"C:\\").description), U8(c.expected[2]))
        << context;
  }
}

TEST_F(ScanParameterTest, LoadsStringsLikeLoadStringW) {
  if (!tvx::test::ServicesAreEmulated())
    GTEST_SKIP() << "the real resource loader answers here (tests/windows)";
  char16_t buffer[8];
  // The result counts the characters without the terminator, so a buffer of eight gives seven.
  EXPECT_EQ(tvx::res::LoadModuleString(u"trevaux.dll", 4, buffer, 8), 7);
  EXPECT_EQ(std::u16string(buffer), u"Full sc");  // cut to the buffer, terminated
  // A buffer of one has room for the terminator only, and the count is 0.
  EXPECT_EQ(tvx::res::LoadModuleString(u"TREVAUX.DLL", 5, buffer, 1), 0);
  EXPECT_EQ(buffer[0], u'\0');
  // The marker shows that a failed load writes a terminator, too. The buffer must read as empty
  // when the module is unknown, as here, or when the string number is, as below.
  buffer[0] = u'x';
  EXPECT_EQ(tvx::res::LoadModuleString(u"other.dll", 4, buffer, 8), 0);
  EXPECT_EQ(buffer[0], u'\0');
  buffer[0] = u'x';
  EXPECT_EQ(tvx::res::LoadModuleString(u"trevaux.dll", 7, buffer, 8), 0);
  EXPECT_EQ(buffer[0], u'\0');
}

// The parser is run on texts that BuildScanParameter writes and on many that it does not, since a
// text may come in another form. Each case gives all three results, also those that must stay at
// zero or empty.
TEST(ParseScanParameter, ReadsKindOptionsAndDirectory) {
  struct Case {
    const char16_t* param;
    ScanKind kind;
    ScanOptions options;
    std::u16string directory;
  };
  // Quick wins over full when both switches occur, and the directory is read only when neither
  // stands before its switch. The options switch is found in either case, but "-F" is not taken
  // for "-f". The number needs a blank before it, ends at the first other character, and the first
  // switch counts. It is read as signed: -5 wraps to 0xFFFFFFFB and a number too large stops at
  // 0x7FFFFFFF.
  const Case cases[] = {
      {u"-o 18 -x -z -d \"C:\\My Files\"", ScanKind::kDirectory, 18, u"C:\\My Files"},
      {u"-o 18 -x -z -d C:\\Scans", ScanKind::kDirectory, 18, u"C:\\Scans"},
      {u"-d C:\\X", ScanKind::kDirectory, 0, u"C:\\X"},
      {u"-d \"C:\\X\"", ScanKind::kDirectory, 0, u"C:\\X"},
      {u"-d", ScanKind::kDirectory, 0, u""},
      {u"-o 18 -x -z -d \"", ScanKind::kDirectory, 18, u""},
      {u"-f -x -z -o 243", ScanKind::kFull, 243, u""},
      {u"-q -x", ScanKind::kQuick, 0, u""},
      {u"-f -x -q", ScanKind::kQuick, 0, u""},
      // A path is no switch: only the text before the directory switch is
      // looked at for "-q" and "-f", which need not stand alone there.
      {u"-o 18 -x -z -d C:\\my-files", ScanKind::kDirectory, 18, u"C:\\my-files"},
      {u"-o 18 -x -z -d \"D:\\data-quarterly\\a b\"", ScanKind::kDirectory, 18, u"D:\\data-quarterly\\a b"},
      {u"-d C:\\-f", ScanKind::kDirectory, 0, u"C:\\-f"},
      {u"-d C:\\x -q", ScanKind::kDirectory, 0, u"C:\\x -q"},
      {u"-x-f -d C:\\X", ScanKind::kFull, 0, u""},
      {u"-f -x -q-d C:\\X", ScanKind::kQuick, 0, u""},
      {u"-f -x -z -O 16", ScanKind::kFull, 16, u""},
      {u"-F -x -o 3", ScanKind::kNone, 3, u""},
      {u"-x -z", ScanKind::kNone, 0, u""},
      {u"-f -o", ScanKind::kFull, 0, u""},
      {u"-f -o    7 -o 9", ScanKind::kFull, 7, u""},
      {u"-f -o 12abc", ScanKind::kFull, 12, u""},
      {u"-f -o -5", ScanKind::kFull, 0xFFFFFFFB, u""},
      {u"-f -o 99999999999", ScanKind::kFull, 0x7FFFFFFF, u""},
      {u"-f -o16", ScanKind::kFull, 0, u""},
      {u"", ScanKind::kNone, 0, u""},
      {nullptr, ScanKind::kNone, 0, u""},
  };
  for (const Case& c : cases) {
    // The null case needs a label of its own, because there is no text to convert.
    const std::string context = c.param == nullptr ? "null" : U8(c.param);
    const ParsedScanParameter parsed = ParseScanParameter(c.param);
    EXPECT_EQ(parsed.kind, c.kind) << context;
    EXPECT_EQ(parsed.options, c.options) << context;
    EXPECT_EQ(U8(parsed.directory), U8(c.directory)) << context;
  }
}

TEST(ParseScanParameter, LooksForOptionsInTheFirst260CharactersOnly) {
  // The text has 3 characters before the filler and 6 after it, so a filler of 251 makes 260 in
  // all. Each further character pushes one more off the end of the part that is searched.
  const auto options_after = [](std::size_t filler) {
    return ParseScanParameter((u"-f " + std::u16string(filler, u'a') + u" -o 12").c_str()).options;
  };
  EXPECT_EQ(options_after(251), 12u);  // "-o 12" ends at character 260
  EXPECT_EQ(options_after(252), 1u);   // the number is cut
  EXPECT_EQ(options_after(253), 0u);   // nothing left after "-o"
  EXPECT_EQ(options_after(255), 0u);   // "-o" itself is cut
  EXPECT_EQ(options_after(400), 0u);
  // The limit concerns the position of the switch, not the length of the text: an early option is
  // read although the whole is far longer than 260.
  EXPECT_EQ(ParseScanParameter((u"-f -o 5 " + std::u16string(600, u'a')).c_str()).options, 5u);
}

TEST_F(ScanParameterTest, ParsingGivesBackWhatBuildWrote) {
  // One path needs no quotes and two get them, and the parser must return all three as they were
  // given. The options passed in are 0, but the builder writes its fixed number for directories,
  // so that is what comes back.
  for (const std::u16string directory : {u"C:\\My Files", u"C:\\Scans", u"\\\\server\\share\\a b c"}) {
    const ParsedScanParameter parsed =
        ParseScanParameter(BuildScanParameter(ScanKind::kDirectory, 0, directory).param.c_str());
    EXPECT_EQ(parsed.kind, ScanKind::kDirectory);
    EXPECT_EQ(parsed.options, kDirectoryScanOptions);
    EXPECT_EQ(U8(parsed.directory), U8(directory));
  }
}

TEST(ScanPriority, MapsThePriorityField) {
  // The upper four bits count as a whole: 2 gives 2, F gives 1, and 0, 1 and 3 give 0. Looking at
  // bits 4 and 5 alone would not tell 0x33 from 0xF3, which have different results.
  EXPECT_EQ(ScanPriority(0x20), 2u);
  EXPECT_EQ(ScanPriority(0xF3), 1u);
  EXPECT_EQ(ScanPriority(0x13), 0u);
  EXPECT_EQ(ScanPriority(0x03), 0u);
  EXPECT_EQ(ScanPriority(0x33), 0u);
}

// CRC-32 (ISO-HDLC) bit by bit, apart from zlib.
std::uint32_t ReferenceCrc32(const std::string& bytes) {
  // The register starts with all bits set and is inverted at the end. Without this, leading zero
  // bytes would not change the result.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    // The cast keeps a byte of 0x80 or more from being sign-extended, which would flip the upper
    // 24 bits as well.
    crc ^= static_cast<unsigned char>(c);
    // This is the reflected form: the lowest bit leaves first, and the reversed polynomial is
    // applied when that bit was set.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

// The 520 bytes of an identity text: UTF-16LE, cut or filled with zeros to
// 260 characters.
std::string IdentityBytes(const std::u16string& text) {
  std::string bytes;
  // The limit counts UTF-16 units, so a character outside the basic plane uses two of the 260.
  for (std::size_t i = 0; i < 260; ++i) {
    const char16_t unit = i < text.size() ? text[i] : u'\0';
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

TEST(EntryIdentity, IsTheCrcOfTheFormattedFields) {
  // This is the published check value of the algorithm. It is asserted first, since a wrong
  // reference would make the comparisons below meaningless.
  ASSERT_EQ(ReferenceCrc32("123456789"), 0xCBF43926u);
  // The numbers are written in decimal, padded with zeros to eight places, with nothing between
  // them and the parameter text right behind. Eight numbers are passed but nine are written: a
  // field that is zero in each of these texts follows the second one. Leaving it out would change
  // every identity.
  EXPECT_EQ(ComputeEntryIdentity(3, 1, 1, 7, 5, 0, 18, 5, u"-f -x -z -o 19"),
            ReferenceCrc32(IdentityBytes(u"00000003"
                                         u"00000001"
                                         u"00000000"
                                         u"00000001"
                                         u"00000007"
                                         u"00000005"
                                         u"00000000"
                                         u"00000018"
                                         u"00000005"
                                         u"-f -x -z -o 19")));
  // Values with the top bit set print as negative numbers.
  EXPECT_EQ(ComputeEntryIdentity(3, 1, 0, 0xFFFFFFFF, 0x80000000, 123456789, 0, 0, u"Ä€😀"),
            ReferenceCrc32(IdentityBytes(u"00000003"
                                         u"00000001"
                                         u"00000000"
                                         u"00000000"
                                         u"-0000001"
                                         u"-2147483648"
                                         u"123456789"
                                         u"00000000"
                                         u"00000000"
                                         u"Ä€😀")));
  // Beyond 260 characters the parameter text does not count.
  const std::u16string long_param = u"-o 18 -x -z -d " + std::u16string(300, u'p');
  EXPECT_EQ(ComputeEntryIdentity(3, 1, 1, 6, 0, 0, 1, 2, long_param),
            ReferenceCrc32(IdentityBytes(
                u"000000030000000100000000000000010000000600000000000000000000000100000002" + long_param)));
  // Nine fields of eight digits take 72 of the 260 characters and leave 188 for the parameter
  // text. A difference from index 188 on therefore goes unnoticed, and two entries that differ
  // only there share an identity.
  EXPECT_EQ(ComputeEntryIdentity(3, 1, 1, 6, 0, 0, 1, 2, long_param),
            ComputeEntryIdentity(3, 1, 1, 6, 0, 0, 1, 2, long_param.substr(0, 188) + u"other"));
  // Index 187 is the last one that counts, so a change starting there must show.
  EXPECT_NE(ComputeEntryIdentity(3, 1, 1, 6, 0, 0, 1, 2, long_param),
            ComputeEntryIdentity(3, 1, 1, 6, 0, 0, 1, 2, long_param.substr(0, 187) + u"other"));
}

TEST(EntryIdentity, CoversTheSettingsButNotIdDescriptionProgramOrDate) {
  // The entry stores plain pointers into these strings, so they have to live, unchanged, as long
  // as it and its copies are used.
  std::u16string param = u"-q -x";
  std::u16string description = u"Quick scan";
  std::u16string cmd = u"av_task.exe";
  // The braces set everything not assigned below to zero, including the date.
  sch_entry base{};
  base.id = 1000;
  base.type = 3;
  base.apptype = 1;
  base.enabled = 1;
  base.time.recursive_type = 7;
  base.time.day_of_week = 2;
  base.time.day_of_month = 0;
  base.time.start_hour = 18;
  base.time.start_min = 30;
  base.cmd = reinterpret_cast<kx_char*>(cmd.data());
  base.param = reinterpret_cast<kx_char*>(param.data());
  base.description = reinterpret_cast<kx_char*>(description.data());
  const std::uint32_t identity = ComputeEntryIdentity(base);
  // Ties the overload for an entry to the one for single fields, which the test above checks
  // against the reference.
  EXPECT_EQ(identity, ComputeEntryIdentity(3, 1, 1, 7, 2, 0, 18, 30, u"-q -x"));

  std::u16string other_text = u"other";
  // All fields that must not count are changed at once. The null program name also shows that the
  // pointer need not be set for the identity to be computed.
  sch_entry same = base;
  same.id = 1001;
  same.description = reinterpret_cast<kx_char*>(other_text.data());
  same.cmd = nullptr;
  same.time.year = 2024;
  same.time.month = 2;
  same.time.day = 29;
  EXPECT_EQ(ComputeEntryIdentity(same), identity);

  // Pointers to members let one loop change each field on its own. Every round starts from a fresh
  // copy of the base entry, so two changes can never cancel out or cover for each other.
  std::uint32_t sch_entry::*entry_fields[] = {&sch_entry::type, &sch_entry::apptype, &sch_entry::enabled};
  for (auto field : entry_fields) {
    sch_entry changed = base;
    changed.*field += 1;
    EXPECT_NE(ComputeEntryIdentity(changed), identity);
  }
  std::uint32_t sch_time::*time_fields[] = {&sch_time::recursive_type, &sch_time::day_of_week,
                                            &sch_time::day_of_month, &sch_time::start_hour,
                                            &sch_time::start_min};
  for (auto field : time_fields) {
    sch_entry changed = base;
    changed.time.*field += 1;
    EXPECT_NE(ComputeEntryIdentity(changed), identity);
  }
  // A missing parameter text counts as an empty one.
  sch_entry no_param = base;
  no_param.param = nullptr;
  EXPECT_EQ(ComputeEntryIdentity(no_param), ComputeEntryIdentity(3, 1, 1, 7, 2, 0, 18, 30, u""));
}

// Runs over the types 0 to 11, so the three refused ones are seen together with their neighbours
// on both sides.
TEST(ScanEntry, IsAnAntivirusTaskEntryNotOfTypes2_5Or9) {
  for (std::uint32_t type = 0; type < 12; ++type) {
    sch_entry entry{};
    entry.type = type;
    entry.apptype = 1;
    EXPECT_EQ(IsScanEntry(entry), type != 2 && type != 5 && type != 9) << type;
    // With another application type no entry is a scan entry, whatever its type, so both fields
    // have to match.
    entry.apptype = 2;
    EXPECT_FALSE(IsScanEntry(entry)) << type;
  }
}

}  // namespace
}  // namespace trevaux
