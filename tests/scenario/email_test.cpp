// The "email" section through the exported functions: the email key, MIME
// scanning in both scanners' keys, and export after import.
#include <gtest/gtest.h>

#include <string>

#include "scenario/section_file.h"
#include "sections/sections.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

// Checks how the "email" section travels between a configuration file and the registry.
// ImportEmail wraps a section in a full configuration and imports it, after which the tests read
// the values directly; ExportEmail exports into an empty configuration and returns the section as
// one line of text. Most settings live in the email key, but MIME scanning is kept in the keys of
// both other scanners, so the tests vary which of the three keys exist.
constexpr char16_t kEmail[] = u"software\\Vellmar\\Sentrova\\KX_EMAIL";
constexpr char16_t kAv[] = u"software\\Vellmar\\Sentrova\\KX_AV";
constexpr char16_t kFmon[] = u"software\\Vellmar\\Sentrova\\KX_FMON";

// Creates the keys without values. The import does not create a missing email key, so a test that
// expects values there has to apply this first.
constexpr char kKeys[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EMAIL]\n";

class EmailTest : public MachineTest {
 protected:
  void ImportEmail(const std::string& email) {
    Import(WriteFile("import.xml", ConfigWithAntivirus("5.4.0", email)));
  }
  std::string ExportEmail() {
    // The file starts out empty, so whatever is found in the section was read from the registry.
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file), 0);
    return ExportedSection(file, "email");
  }
};

// The action "0x3" is read as hexadecimal and exported as decimal 3. The imap setting is stored on
// import but has no element in the export.
TEST_F(EmailTest, ImportWritesEveryValueAndExportGivesItBackWithoutImap) {
  ApplyReg(kKeys);
  ImportEmail(
      "<email><smtp>1</smtp><pop3>0</pop3><outlook>1</outlook><imap>1</imap>"
      "<wormdetection><enabled>1</enabled><action>0x3</action></wormdetection>"
      "<heuristic_scanning><enabled>1</enabled><action>2</action></heuristic_scanning>"
      "<mime_scanning><enabled>1</enabled></mime_scanning></email>");
  struct Expected {
    const char16_t* name;
    std::uint32_t value;
  };
  const Expected values[] = {
      {u"scan_smtp", 1}, {u"scan_pop3", 0},        {u"scan_outlook", 1},    {u"scan_imap", 1},
      {u"scan_worm", 1}, {u"scan_worm_action", 3}, {u"scan_heuristics", 1}, {u"HeuristicScanningAction", 2},
  };
  for (const Expected& expected : values)
    EXPECT_EQ(Dword(kEmail, expected.name), expected.value) << U8(expected.name);
  EXPECT_EQ(Dword(kAv, u"mime_scan"), 1u);
  EXPECT_EQ(Dword(kFmon, u"mime_scan"), 1u);
  // The other scanners' values of the same name are not the email scanner's.
  EXPECT_FALSE(Dword(kAv, u"HeuristicScanningAction").has_value());
  EXPECT_FALSE(Dword(kFmon, u"HeuristicScanningAction").has_value());

  EXPECT_EQ(ExportEmail(),
            "email{smtp=1;pop3=0;outlook=1;wormdetection{enabled=1;action=3};"
            "heuristic_scanning{enabled=1;action=2};mime_scanning{enabled=1}}");
}

// An element that is missing from the file leaves its value alone: scan_smtp stays 1,
// scan_worm_action stays 2 and scan_outlook is not created. An element that is present but no
// number, such as "yes", overwrites the 1 with 0.
TEST_F(EmailTest, PresentElementsOnly) {
  ApplyReg(std::string(kKeys) +
           "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EMAIL]\n\"scan_smtp\"=dword:1\n\"scan_"
           "pop3\"=dword:1\n"
           "\"scan_heuristics\"=dword:1\n\"scan_worm_action\"=dword:2\n"
           "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"mime_scan\"=dword:1\n"
           "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n\"mime_scan\"=dword:1\n");
  ImportEmail(
      "<email><pop3>yes</pop3><wormdetection><enabled>1</enabled></wormdetection>"
      "<heuristic_scanning><enabled>yes</enabled></heuristic_scanning></email>");
  EXPECT_EQ(Dword(kEmail, u"scan_smtp"), 1u);
  EXPECT_EQ(Dword(kEmail, u"scan_pop3"), 0u);
  EXPECT_EQ(Dword(kEmail, u"scan_worm"), 1u);
  EXPECT_EQ(Dword(kEmail, u"scan_worm_action"), 2u);
  EXPECT_EQ(Dword(kEmail, u"scan_heuristics"), 0u);
  EXPECT_FALSE(Dword(kEmail, u"scan_outlook").has_value());
  EXPECT_EQ(Dword(kAv, u"mime_scan"), 1u);
  EXPECT_EQ(Dword(kFmon, u"mime_scan"), 1u);

  // Read as a number: "true" is 0 in both keys.
  ImportEmail("<email><mime_scanning><enabled>true</enabled></mime_scanning></email>");
  EXPECT_EQ(Dword(kAv, u"mime_scan"), 0u);
  EXPECT_EQ(Dword(kFmon, u"mime_scan"), 0u);
}

// The two halves of the section are independent: smtp is dropped for lack of the email key, while
// the MIME setting still reaches both scanners. The 7 is stored as it is but exported as 1.
TEST_F(EmailTest, MimeScanningWithoutTheEmailKey) {
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n");
  ImportEmail("<email><smtp>1</smtp><mime_scanning><enabled>7</enabled></mime_scanning></email>");
  EXPECT_FALSE(KeyExists(kEmail));
  EXPECT_EQ(Dword(kAv, u"mime_scan"), 7u);
  EXPECT_EQ(Dword(kFmon, u"mime_scan"), 7u);

  // Export without the email key: zeros, still written in full.
  EXPECT_EQ(ExportEmail(),
            "email{smtp=0;pop3=0;outlook=0;wormdetection{enabled=0;action=0};"
            "heuristic_scanning{enabled=0;action=0};mime_scanning{enabled=1}}");
}

// No registry text is applied, so none of the three keys is there. The other settings are written
// as zeros, whereas mime_scanning is left out altogether.
TEST_F(EmailTest, NoMimeScanningWithoutTheOnDemandKey) {
  // The export driver needs the on-demand key, so the writer is asked alone.
  pugi::xml_document document;
  // The node is only a handle into the document, which therefore has to live until the section has
  // been read.
  const pugi::xml_node antivirus = document.append_child("antivirus");
  trevaux::ExportEmailSettings(antivirus);
  EXPECT_EQ(Flatten(antivirus.child("email")),
            "email{smtp=0;pop3=0;outlook=0;wormdetection{enabled=0;action=0};"
            "heuristic_scanning{enabled=0;action=0}}");
}

}  // namespace
}  // namespace tvx::test
