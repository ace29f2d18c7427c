// The exported export and import functions around the sections: the file,
// the run context and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "frame/call.h"
#include "frame/run_context.h"
#include "support/machine_fixture.h"
#include "support/small_stack.h"

namespace tvx::test {
namespace {

using trevaux::run_context;

// The key header carries no values; its mere presence makes an export write an antivirus section,
// as the test that omits it shows by getting none.
constexpr char kAvKey[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n";

// The old antivirus element stands before the firewall on purpose, so that a new section at the
// end can be told from one written in place. The entity, the attribute, the comments and the runs
// of blanks would change if the other modules were reformatted instead of copied.
const std::string kOtherModules =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- written by the console -->\n"
    "<sentrova_configuration>\n"
    "    <!-- keep this comment -->\n"
    "    <sentrova_version>5.4.0</sentrova_version>\n"
    "    <antivirus>\n"
    "        <enabled>0</enabled>\n"
    "    </antivirus>\n"
    "    <firewall mode=\"strict\">\n"
    "        <rule>a &amp; b</rule>\n"
    "        <note>  spaced   text  </note>\n"
    "    </firewall>\n"
    "</sentrova_configuration>\n";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class FrameTest : public MachineTest {};

TEST_F(FrameTest, ExportReplacesOnlyTheAntivirusElement) {
  ApplyReg(kAvKey);
  const auto file = WriteFile("config.xml", kOtherModules);
  EXPECT_EQ(Export(file), 0);
  // The second export meets the section the first one wrote and has to replace it; if it appended
  // instead, the count of "<antivirus>" below would be 2.
  EXPECT_EQ(Export(file), 0);
  const std::string saved = ReadFile(file);
  // Everything before the old section and every other module stays byte for byte.
  const std::string before = kOtherModules.substr(0, kOtherModules.find("    <antivirus>"));
  // The slice starts at the indentation of the firewall's first line and ends just before the
  // root's closing tag, so it includes the line break after "</firewall>".
  const std::string firewall = kOtherModules.substr(
      kOtherModules.find("    <firewall"),
      kOtherModules.find("</sentrova_configuration>") - kOtherModules.find("    <firewall"));
  // With position 0, rfind can match only at the very start, which makes this a prefix test.
  // Joining the two parts directly also shows that the old section's line went away without
  // leaving a blank one.
  EXPECT_EQ(saved.rfind(before + firewall, 0), 0u) << saved;
  EXPECT_EQ(Count(saved, "<antivirus>"), 1u);
  // The new section is the root's last child, laid out four blanks a level.
  EXPECT_NE(saved.find(firewall + "    <antivirus>\n        <"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\n    </antivirus>\n</sentrova_configuration>"), std::string::npos) << saved;
  trevaux::ConfigFile parsed;
  ASSERT_EQ(parsed.Load(file.string()), trevaux::ConfigFile::LoadStatus::kLoaded);
  // The root's last child is the line break between "</antivirus>" and the root's closing tag,
  // which the parser keeps as a text node, so the section is the sibling before it.
  EXPECT_STREQ(parsed.Root().last_child().previous_sibling().name(), "antivirus");
}

TEST_F(FrameTest, OtherModulesContentOfEveryShapeIsWrittenBackAsItWas) {
  ApplyReg(kAvKey);
  // Each element puts text, CDATA, comments or blanks in a different place, including first and
  // last among the children, because a writer that indents or trims by node type would go wrong at
  // one of these places.
  const std::string other =
      "    <mixed a=\"1\">lead<b>x</b>mid<![CDATA[c<d]]><!--c--><e/>tail &amp; more</mixed>\n"
      "    <blank>  \t </blank>\n    <cdata_first><![CDATA[first]]>then</cdata_first>\n"
      "    <comment_first><!-- c -->text</comment_first>\n    <empty/>\n"
      "    <nested>\n        <deeper>\n            <deepest k=\"v\">t</deepest>\n        </deeper>\n"
      "    </nested>\n";
  // Only the first antivirus element is replaced; a second one is another's content.
  const std::string second = "    <antivirus>text<enabled>1</enabled> <x>y<!--z--></x>tail</antivirus>\n";
  const auto file = WriteFile("config.xml", "<sentrova_configuration>\n" + other +
                                                "    <antivirus>\n        <enabled>0</enabled>\n"
                                                "    </antivirus>\n" +
                                                second + "</sentrova_configuration>\n");
  Export(file);
  const std::string saved = ReadFile(file);
  // The second antivirus element now follows the other modules directly, since the first one was
  // cut out from between them and the new section was appended after it.
  EXPECT_EQ(saved.rfind("<sentrova_configuration>\n" + other + second + "    <antivirus>\n        <", 0), 0u)
      << saved;
}

// No registry text is applied here, so the component's key does not exist. The old section is then
// dropped without a successor, while the call still returns 0 and the firewall stays.
TEST_F(FrameTest, ExportWithoutTheAntivirusComponentRemovesTheSection) {
  const auto file = WriteFile("config.xml", kOtherModules);
  EXPECT_EQ(Export(file), 0);
  const std::string saved = ReadFile(file);
  EXPECT_EQ(saved.find("antivirus"), std::string::npos);
  EXPECT_NE(saved.find("<firewall mode=\"strict\">"), std::string::npos);
}

TEST_F(FrameTest, ExportKeepsEncodingByteOrderMarkAndLineEnds) {
  ApplyReg(kAvKey);
  struct Case {
    std::string name;
    std::string content;
    std::string expected_start;
  };
  // UTF-16 little-endian is built by hand: the mark FF FE, then each ASCII character followed by a
  // zero byte.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<r>\r\n    <a/>\r\n</r>\r\n")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  // UTF-16 big-endian and UTF-32 little-endian, each with its byte-order mark.
  std::string utf16_be = "\xFE\xFF";
  // The explicit length is needed because the literal contains NUL characters. Without it the
  // string would end after FF FE, which is the mark of UTF-16 little-endian, not of UTF-32.
  std::string utf32 = std::string("\xFF\xFE\0\0", 4);
  for (char c : std::string("<r>\n    <a/>\n</r>\n")) {
    utf16_be += std::string{'\0', c};
    utf32 += std::string{c, '\0', '\0', '\0'};
  }
  // The expected starts that contain NUL characters need explicit lengths as well; for UTF-16
  // big-endian, two mark bytes and three characters of two bytes make 8. The crlf.xml case alone
  // reaches into the new section, so it is the one that checks the line ends of inserted lines.
  const Case cases[] = {
      {"utf16be.xml", utf16_be, std::string("\xFE\xFF\0<\0r\0>", 8)},
      {"utf32.xml", utf32, std::string("\xFF\xFE\0\0<\0\0\0r\0\0\0", 12)},
      {"bom.xml", "\xEF\xBB\xBF<r>\n    <a/>\n</r>\n", "\xEF\xBB\xBF<r>"},
      {"plain.xml", "<r>\n    <a/>\n</r>\n", "<r>"},
      {"crlf.xml", "<r>\r\n    <a/>\r\n</r>\r\n", "<r>\r\n    <a/>\r\n    <antivirus>\r\n        <"},
      {"utf16.xml", utf16, std::string("\xFF\xFE<\0?\0x\0", 8)},
  };
  for (const Case& c : cases) {
    const auto file = WriteFile(c.name, c.content);
    Export(file);
    const std::string saved = ReadFile(file);
    EXPECT_EQ(saved.rfind(c.expected_start, 0), 0u) << c.name << ": " << saved;
    // Loading the result again shows that the new section was written in the same encoding as the
    // rest. A section in plain bytes inside a UTF-16 file would pass the prefix check but not this
    // one.
    trevaux::ConfigFile parsed;
    ASSERT_EQ(parsed.Load(file.string()), trevaux::ConfigFile::LoadStatus::kLoaded) << c.name;
    EXPECT_TRUE(trevaux::FindChild(parsed.Root(), "antivirus")) << c.name;
  }
}

TEST_F(FrameTest, ExportOfAFileThatCannotBeLoadedLeavesItAndLogs) {
  ApplyReg(kAvKey);
  const auto missing = dir_ / "missing.xml";
  const auto broken = WriteFile("broken.xml", "<sentrova_configuration><a></sentrova_configuration>");
  const auto empty = WriteFile("empty.xml", "");
  // An export reports success even though nothing could be loaded, so the log is the only place
  // where the failure shows. An empty file counts as one that cannot be loaded.
  for (const auto& file : {missing, broken, empty}) EXPECT_EQ(Export(file), 0);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(ReadFile(broken), "<sentrova_configuration><a></sentrova_configuration>");
  EXPECT_EQ(Count(LogText(), " DEBUG Cannot load file\n"), 3u) << LogText();
}

TEST_F(FrameTest, ADeeplyNestedSectionIsReadAndReplacedOnASmallStack) {
  ApplyReg(kAvKey);
  // Far more levels than a 256 KB stack could follow one call per level.
  constexpr int kLevels = 100000;
  std::string deep;
  // One level takes 7 bytes, 3 for "<x>" and 4 for "</x>", so 700000 bytes are reserved.
  deep.reserve(kLevels * 7);
  for (int i = 0; i < kLevels; ++i) deep += "<x>";
  for (int i = 0; i < kLevels; ++i) deep += "</x>";
  const std::string content =
      "<sentrova_configuration>\n    <antivirus>" + deep + "</antivirus>\n</sentrova_configuration>\n";
  // The empty operation stands for the plain export and the other goes through the advanced entry
  // point, so both ways of rewriting the file are run on the small stack.
  for (const std::u16string operation : {u"", u"export-install"}) {
    SCOPED_TRACE(U8(operation));
    const auto file = WriteFile("deep.xml", content);
    // The imports in these tests return 0 or -1, so -2 would show that the call never stored its
    // result.
    int imported = -2;
    trevaux::Diagnostics diagnostics;
    ASSERT_TRUE(RunOnStack(256 * 1024, [&] {
      // As avconfig check reads a file: the import with its diagnostics.
      trevaux::diagnostics = &diagnostics;
      // The collector is set for the import alone and cleared before the export. The findings then
      // belong to the import only, and the global pointer does not outlive the local object it
      // points to.
      imported = Import(file);
      trevaux::diagnostics = nullptr;
      if (operation.empty()) {
        Export(file);
      } else {
        Advanced(file, operation);
      }
    }));
    EXPECT_EQ(imported, 0);
    // One finding stands for all 100000 levels: the unknown element directly under antivirus is
    // reported, and those nested inside it are not reported again.
    ASSERT_EQ(diagnostics.findings.size(), 1u);
    EXPECT_EQ(diagnostics.findings[0].element, "antivirus/x");
    const std::string saved = ReadFile(file);
    EXPECT_EQ(saved.find("<x>"), std::string::npos);
    EXPECT_EQ(Count(saved, "<antivirus>"), 1u);
  }
}

// On POSIX systems, renaming a new file over an old one depends on the folder's permissions, not
// on the old file's. Content that survives therefore shows that the export respects the file's own
// read-only state.
TEST_F(FrameTest, ExportOfAReadOnlyFileLogsAndKeepsIt) {
  ApplyReg(kAvKey);
  const auto file = WriteFile("config.xml", kOtherModules);
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  EXPECT_EQ(Export(file), 0);
  EXPECT_EQ(ReadFile(file), kOtherModules);
  EXPECT_NE(LogText().find(" DEBUG Failed to create config file (" + file.string() + ")\n"),
            std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find(" DEBUG Save failed: "), std::string::npos) << LogText();
  // An entry with ".config.xml." in its name would be a temporary file that the failed save left
  // in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".config.xml."), std::string::npos) << entry.path();
  }
}

TEST_F(FrameTest, ExportThroughASymbolicLinkReplacesTheTargetAndKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions; symbolic links need a privilege on Windows";
#else
  ApplyReg(kAvKey);
  const auto target = WriteFile("target.xml", kOtherModules);
  ::chmod(target.c_str(), 0640);
  const auto link = dir_ / "link.xml";
  std::filesystem::create_symlink(target, link);
  Export(link);
  // Renaming a new file onto the link's path would have turned the link into a regular file and
  // left the target with its old content, so the link and the target are both checked.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(ReadFile(target).find("<antivirus>\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits. Mode 0640 differs from the 0644 that a newly created file
  // gets under the common umask of 022, so permissions that were not carried over would be
  // noticed.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
#endif
}

// A hard link is a second name for the same file. Replacing the file by a rename would give
// config.xml a new file and leave the other name with the old content, so the new content has to
// be readable under both names.
TEST_F(FrameTest, ExportIntoAFileWithSeveralNamesKeepsThemOneFile) {
  ApplyReg(kAvKey);
  const auto file = WriteFile("config.xml", kOtherModules);
  const auto other_name = dir_ / "other-name.xml";
  std::filesystem::create_hard_link(file, other_name);
  EXPECT_EQ(Export(file), 0);
  EXPECT_NE(ReadFile(file).find("<antivirus>"), std::string::npos) << LogText();
  EXPECT_EQ(ReadFile(other_name), ReadFile(file));
  // Names that contain "config.xml" but are not exactly that would be leftovers of the save;
  // other-name.xml does not contain it and is passed over.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.find("config.xml") != std::string::npos) {
      EXPECT_EQ(name, "config.xml") << "a file was left behind";
    }
  }
}

TEST_F(FrameTest, ExportRefusesAPathLongerThanItsBuffer) {
  ApplyReg(kAvKey);
  const auto folder = dir_ / std::string(200, 'd');
  std::filesystem::create_directory(folder);
  // The name is sized so that folder, separator and name come to 301 characters. The length is
  // split over two names because common file systems limit a single name to 255. The subtraction
  // is unsigned, so the folder's path has to be shorter than 300 characters.
  const auto file = folder / (std::string(300 - folder.string().size(), 'f'));
  { std::ofstream(file, std::ios::binary) << kOtherModules; }
  Export(file);
  EXPECT_EQ(ReadFile(file), kOtherModules);
  EXPECT_NE(LogText().find("Cannot load file"), std::string::npos);
}

// This document is well formed enough to go through without an error result, but it has no element
// that could hold a section, so it stays byte for byte as it was.
TEST_F(FrameTest, ExportOfADocumentWithoutRootLeavesIt) {
  ApplyReg(kAvKey);
  const std::string content = "<?xml version=\"1.0\"?>\n<!-- nothing here -->\n";
  const auto file = WriteFile("config.xml", content);
  EXPECT_EQ(Export(file), 0);
  EXPECT_EQ(ReadFile(file), content);
}

TEST_F(FrameTest, EveryCallWipesThePassPhraseAndClosesTheLog) {
  ApplyReg(kAvKey);
  const auto file = WriteFile("config.xml", kOtherModules);
  // The phrase is longer than the 127 units that are kept, so the first call fills the buffer. If
  // that call did not wipe it, its units would still stand behind the shorter "secret" of the
  // second.
  const std::u16string long_phrase(200, u'p');
  Export(file, long_phrase.c_str());
  Import(file, u"secret");
  // The whole array is checked, not just its first unit: a zero there would make the phrase read
  // as empty while the rest of it stayed in memory.
  for (char16_t unit : run_context.pass_phrase) ASSERT_EQ(unit, u'\0');
  EXPECT_EQ(run_context.log_handle, nullptr);
  EXPECT_EQ(LogText().find("secret"), std::string::npos);
}

// Every call opens and closes the one log of the process: calls that
// overlapped would close it under each other and lose their lines.
TEST_F(FrameTest, CallsFromSeveralThreadsTakeTurns) {
  ApplyReg(kAvKey);
  const auto config = WriteFile("config.xml", kOtherModules);
  const auto missing = dir_ / "missing.xml";
  constexpr int kCallsPerThread = 100;
  // The threads share this counter, so it has to be atomic; each call that does not return 0 adds
  // one.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int exporter = 0; exporter < 2; ++exporter) {
    threads.emplace_back([&] {
      // Exporting a missing file logs exactly one "Cannot load file" line for each call, which
      // makes lost lines countable. The import thread adds none of these but opens and closes the
      // same log in between.
      for (int i = 0; i < kCallsPerThread; ++i) failures += Export(missing, u"phrase") != 0;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kCallsPerThread; ++i) failures += Import(config) != 0;
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Two exporters with 100 calls each must leave 200 lines; a call whose log was closed by another
  // thread would lower the number.
  EXPECT_EQ(Count(LogText(), " DEBUG Cannot load file\n"), 2u * kCallsPerThread);
  EXPECT_EQ(run_context.log_handle, nullptr);
  for (char16_t unit : run_context.pass_phrase) ASSERT_EQ(unit, u'\0');
}

TEST(PassPhrase, IsCutTo127UnitsAndNullLeavesItEmpty) {
  const std::u16string long_phrase(200, u'p');
  trevaux::BeginCall(long_phrase.c_str());
  // Building the string from the array stops at the first zero unit, so a length of 127 also
  // proves that the cut phrase is terminated.
  EXPECT_EQ(std::u16string(run_context.pass_phrase), std::u16string(127, u'p'));
  trevaux::EndCall();
  trevaux::BeginCall(nullptr);
  EXPECT_EQ(run_context.pass_phrase[0], u'\0');
  trevaux::EndCall();
}

TEST(CallerId, ReadsLikeTheWideTextToIntegerConversion) {
  struct Case {
    const char16_t* text;
    std::int32_t expected;
  };
  // Leading blanks and one sign are accepted, and reading stops at the first character that is not
  // a digit, so "12ab" gives 12. Text without digits and a null pointer give 0, and numbers out of
  // range stop at the limits of 32 bits.
  const Case cases[] = {{u"12ab", 12},
                        {u"abc", 0},
                        {u" -5", -5},
                        {u"", 0},
                        {u"+7", 7},
                        {u"\t42", 42},
                        {u"99999999999", INT32_MAX},
                        {u"-99999999999", INT32_MIN},
                        {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(trevaux::ParseCallerId(c.text), c.expected);
}

// Unlike an export, an import reports the failure to its caller with -1, both for a file that does
// not parse and for one that does not exist, and it does not create the missing one.
TEST_F(FrameTest, ImportOfAFileThatDoesNotParseFailsAndLogs) {
  const auto broken = WriteFile("broken.xml", "<sentrova_configuration>");
  EXPECT_EQ(Import(broken), -1);
  EXPECT_EQ(Import(dir_ / "missing.xml"), -1);
  EXPECT_NE(LogText().find(" DEBUG Failed to parse config file (" + broken.string() + ")\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.xml"));
}

TEST_F(FrameTest, AFileThatIsNotWellFormedIsNeitherImportedNorRewritten) {
  ApplyReg(kAvKey);
  // Each character gets a zero byte after it, which is right for ASCII text only. Passing an empty
  // mark yields the same bytes without a byte-order mark.
  const auto utf16 = [](const std::string& text, const std::string& mark = "\xFF\xFE") {
    std::string wide = mark;
    for (char c : text) wide += std::string{c, '\0'};
    return wide;
  };
  const std::string root =
      "<sentrova_configuration><antivirus><enabled>1</enabled></antivirus>"
      "</sentrova_configuration>";
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"text before the root", "junk" + root},
      {"text after the root", root + "\njunk\n"},
      {"one character after the root", root + "j"},
      {"a CDATA section beside the root", "<![CDATA[x]]>" + root},
      {"a second root element", root + "<second/>"},
      {"an empty tag that ends the file after a blank", root + "\r<>"},
      {"an empty tag that ends the file in UTF-16", utf16(root + " <>")},
      {"an attribute twice on the root", "<sentrova_configuration a=\"1\" a=\"2\"/>"},
      {"an attribute twice deep inside",
       "<sentrova_configuration><antivirus><enabled x='1' y='2' x='1'>1</enabled></antivirus>"
       "</sentrova_configuration>"},
      {"a pseudo-attribute twice in the declaration", "<?xml version=\"1.0\" version=\"1.0\"?>" + root},
      {"a NUL character after the root", root + std::string("\0<x/>", 5)},
      {"text after the root in UTF-16", utf16(root + "j\r\n")},
      {"text before the root in UTF-16", utf16("junk" + root)},
      // Read as UTF-8, which it is not: NUL characters.
      {"UTF-16 without a byte-order mark", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + root, "")},
  };
  // The log grows over the whole loop, so the expected number of lines is a running total and not
  // 1 for each case.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = WriteFile("config.xml", c.content);
    EXPECT_EQ(Import(file), -1);
    Export(file);
    EXPECT_EQ(ReadFile(file), c.content);
    ++failures;
    // Two calls are made for each case but one line is added: it comes from the export, while a
    // failed import logs a different message.
    EXPECT_EQ(Count(LogText(), " DEBUG Cannot load file\n"), failures);
  }
}

TEST_F(FrameTest, AFileWithoutByteOrderMarkIsUtf8WhateverItsDeclarationSays) {
  ApplyReg(ReadFile(std::filesystem::path(TVX_SAMPLES_DIR) / "machine.reg"));
  // The characters are spelled as UTF-8 bytes. Literals below are split after \x9F and \xE9
  // because a hex escape takes in every hex digit that follows, so the "e" would otherwise become
  // part of it.
  const std::string server = "mail-\xE2\x82\xAC-\xC3\xBC.example";  // a euro sign and a u with umlaut
  // Other modules' text, and a byte that is not UTF-8, which stays as it is.
  const std::string foreign =
      "    <notes>Gr\xC3\xBC\xC3\x9F"
      "e \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80</notes>\n    <raw>Donn\xE9"
      "es</raw>\n";
  const auto file_declaring = [&](const std::string& encoding, const std::string& smtp_server) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<sentrova_configuration>\n" + foreign +
           "    <antivirus><on_demand_scanning><automatic_virus_submission><smtp_server>" + smtp_server +
           "</smtp_server></automatic_virus_submission></on_demand_scanning></antivirus>\n"
           "</sentrova_configuration>\n";
  };
  for (const std::string encoding : {"ISO-8859-1", "latin1", "windows-1252", "UTF-16"}) {
    SCOPED_TRACE(encoding);
    const auto file = WriteFile("config.xml", file_declaring(encoding, server));
    EXPECT_EQ(Import(file), 0);
    // Had the declared ISO-8859-1 been followed, the three bytes of the euro sign would have
    // arrived as three characters; equality with the converted UTF-8 text shows that the
    // declaration was ignored.
    EXPECT_EQ(String(u"software\\Vellmar\\Sentrova\\KX_SUBMIT", u"smtp_server"), U16(server));
    // Written back: the new section's characters as they are, every other
    // byte as it was.
    Export(file);
    const std::string saved = ReadFile(file);
    EXPECT_NE(saved.find("<smtp_server>" + server + "</smtp_server>"), std::string::npos) << saved;
    EXPECT_EQ(
        saved.rfind(
            "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<sentrova_configuration>\n" + foreign, 0),
        0u)
        << saved;
  }
}

TEST_F(FrameTest, ImportWithoutAntivirusOrRootAppliesNothing) {
  ApplyReg(kAvKey);
  const std::string before = RegDump();
  // The four documents have no antivirus element, a root of another name, an antivirus element one
  // level too deep, and no root at all. Having nothing to import is not a failure, so each returns
  // 0.
  for (const char* xml :
       {"<sentrova_configuration><sentrova_version>6.0</sentrova_version></sentrova_configuration>",
        "<other><antivirus><enabled>1</enabled></antivirus></other>",
        "<sentrova_configuration><x><antivirus><enabled>1</enabled></antivirus></x></sentrova_configuration>",
        "<?xml version=\"1.0\"?><!-- no root -->"}) {
    EXPECT_EQ(Import(WriteFile("config.xml", xml)), 0) << xml;
  }
  EXPECT_EQ(RegDump(), before);
}

TEST_F(FrameTest, ImportTakesTheVersionAndComputesTheThresholds) {
  struct Case {
    const char* version_elements;
    bool gateway;
    const char* version;
    bool before_4_3_2, before_5_3_26, before_5_2_4;
  };
  // Versions compare like text: 10.0.0 counts as older than 4.3.2 because "1" sorts before "4",
  // and an empty version is older than all three thresholds. A gateway import leaves before_4_3_2
  // false even for 4.2.9. The version element is used when sentrova_version does not begin with
  // text.
  const Case cases[] = {
      {"<sentrova_version>5.2.3</sentrova_version>", false, "5.2.3", false, true, true},
      {"<sentrova_version>4.2.9</sentrova_version>", false, "4.2.9", true, true, true},
      {"<sentrova_version>4.2.9</sentrova_version>", true, "4.2.9", false, true, true},
      {"<sentrova_version>10.0.0</sentrova_version>", false, "10.0.0", true, true, true},
      {"<sentrova_version>5.3.10</sentrova_version>", false, "5.3.10", false, true, false},
      {"<sentrova_version>5.4.0</sentrova_version>", false, "5.4.0", false, false, false},
      {"<sentrova_version></sentrova_version><version>5.3.0</version>", false, "5.3.0", false, true, false},
      // Blank content is no text; a text first child is the version whatever follows it.
      {"<sentrova_version>\n    </sentrova_version>\n<version>5.3.0</version>", false, "5.3.0", false, true,
       false},
      {"<sentrova_version>5.4.0<!-- x --></sentrova_version>", false, "5.4.0", false, false, false},
      {"<sentrova_version><!-- x -->5.4.0</sentrova_version><version>5.3.0</version>", false, "5.3.0", false,
       true, false},
      {"", false, "", true, true, true},
  };
  for (const Case& c : cases) {
    // The version of one import carries over to the next, so without the reset the last case,
    // which names no version, would still see the one before it. The gateway flag is set after the
    // reset and before the import that reads it.
    ResetRunContext();
    run_context.gateway_import = c.gateway;
    const std::string xml = std::string("<sentrova_configuration>") + c.version_elements +
                            "<antivirus/></sentrova_configuration>";
    Import(WriteFile("config.xml", xml));
    EXPECT_EQ(run_context.file_version, c.version) << c.version_elements;
    EXPECT_EQ(run_context.before_4_3_2, c.before_4_3_2) << c.version_elements;
    EXPECT_EQ(run_context.before_5_3_26, c.before_5_3_26) << c.version_elements;
    EXPECT_EQ(run_context.before_5_2_4, c.before_5_2_4) << c.version_elements;
  }
}

TEST_F(FrameTest, VersionAndPartialFlagCarryOverToFilesWithoutThem) {
  Import(WriteFile("a.xml",
                   "<sentrova_configuration><sentrova_version>5.0</sentrova_version>"
                   "<partial_configuration>0</partial_configuration><antivirus/></sentrova_configuration>"));
  // This file has neither element, so the version and the flag from a.xml stay in the run context.
  // After the reset below, the same file shows the starting values instead: no version, and a
  // partial configuration.
  Import(WriteFile("b.xml", "<sentrova_configuration><antivirus/></sentrova_configuration>"));
  EXPECT_EQ(run_context.file_version, "5.0");
  EXPECT_FALSE(run_context.partial_configuration);
  ResetRunContext();
  Import(WriteFile("b.xml", "<sentrova_configuration><antivirus/></sentrova_configuration>"));
  EXPECT_EQ(run_context.file_version, "");
  EXPECT_TRUE(run_context.partial_configuration);
}

TEST_F(FrameTest, AFullConfigurationRemovesTheLocalExclusionLists) {
  struct Case {
    const char* partial;
    bool flag;
    bool removed;
  };
  // The flag is the number at the start of the element's leading text, so " 12x" is 12 and true.
  // An empty or blank element, or one that begins with a comment, counts as 0, which means a full
  // configuration. 4294967296 is 2 to the power of 32, so its lower 32 bits are all zero and
  // wrapping would turn it into 0.
  const Case cases[] = {{"<partial_configuration>0</partial_configuration>", false, true},
                        {"<partial_configuration/>", false, true},
                        {"<partial_configuration>1</partial_configuration>", true, false},
                        {"<partial_configuration> 12x</partial_configuration>", true, false},
                        {"<partial_configuration>\n    </partial_configuration>", false, true},
                        {"<partial_configuration>1<!-- only these --></partial_configuration>", true, false},
                        {"<partial_configuration><!-- x -->1</partial_configuration>", false, true},
                        // Numbers beyond 32 bits saturate; they never wrap to 0.
                        {"<partial_configuration>4294967296</partial_configuration>", true, false},
                        {"<partial_configuration>8589934592</partial_configuration>", true, false},
                        {"<partial_configuration>4294967296000</partial_configuration>", true, false},
                        {"<partial_configuration>-4294967296</partial_configuration>", true, false},
                        {"<partial_configuration>-0</partial_configuration>", false, true}};
  for (const Case& c : cases) {
    ResetRunContext();
    // A case that removes the lists leaves nothing for the next one to remove, so the values are
    // written anew each time.
    ApplyReg(
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV\\LocalConfig]\n"
        "\"exc_list\"=\"a\"\n\"exc_list2\"=\"b\"\n\"other\"=dword:00000001\n");
    Import(WriteFile("config.xml", std::string("<sentrova_configuration>") + c.partial +
                                       "<antivirus/></sentrova_configuration>"));
    EXPECT_EQ(run_context.partial_configuration, c.flag) << c.partial;
    const std::u16string key = u"software\\Vellmar\\Sentrova\\KX_AV\\LocalConfig";
    EXPECT_EQ(!String(key, u"exc_list").has_value(), c.removed) << c.partial;
    EXPECT_EQ(!String(key, u"exc_list2").has_value(), c.removed) << c.partial;
    // Only the two exclusion lists are removed; other values under the same key survive a full
    // configuration.
    EXPECT_EQ(Dword(key, u"other"), 1u);
  }
}

// The antivirus element is empty, so the change comes from values already in the registry: for a
// file older than 5.3.26, level 1 with action 3 becomes level 3 with action 2. Version 5.3.25 lies
// just under that limit, and 5.4.0 keeps the pair.
TEST_F(FrameTest, OldHeuristicPairIsConvertedOnlyForOldFiles) {
  for (const char* version : {"5.3.25", "5.4.0"}) {
    // The pair is written again for each version, because the first pass has already converted it.
    ApplyReg(
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n"
        "\"HeuristicScanLevel\"=dword:00000001\n\"HeuristicScanningAction\"=dword:00000003\n");
    Import(WriteFile("config.xml", std::string("<sentrova_configuration><sentrova_version>") + version +
                                       "</sentrova_version><antivirus/></sentrova_configuration>"));
    const bool old = std::string(version) == "5.3.25";
    EXPECT_EQ(Dword(u"software\\Vellmar\\Sentrova\\KX_FMON", u"HeuristicScanLevel"), old ? 3u : 1u)
        << version;
    EXPECT_EQ(Dword(u"software\\Vellmar\\Sentrova\\KX_FMON", u"HeuristicScanningAction"), old ? 2u : 3u)
        << version;
  }
}

}  // namespace
}  // namespace tvx::test
