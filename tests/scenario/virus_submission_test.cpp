// "automatic_virus_submission" through the exported functions: the server
// and its default, the account written encrypted, and what import stores.
#include "sections/virus_submission.h"

#include <gtest/gtest.h>
#include <tvx/build_settings.h>

#include <cctype>
#include <string>
#include <vector>

#include "scenario/general_on_demand_support.h"
#include "storage/registry.h"

namespace tvx::test {
namespace {

// Checks how the submission account and server travel between KX_SUBMIT and the
// automatic_virus_submission element. Export tests seed the key, export into an empty file and
// decrypt the username and password found there; import tests feed a partial configuration and
// read the registry back; one test calls the settings loader directly. The fixture applies the
// client keys before each test, and a test that needs KX_SUBMIT missing deletes it itself.
constexpr char kSubmitReg[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n";

class VirusSubmissionTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(kClientKeys);
  }
  void ImportSubmission(const std::string& content) {
    Import(
        WriteFile("import.xml", ConfigFileText("5.4.0", Partial::kYes,
                                               "<on_demand_scanning><automatic_virus_submission>" + content +
                                                   "</automatic_virus_submission></on_demand_scanning>")));
  }
  // The exported element, with the account decrypted.
  std::string ExportSubmission(const char16_t* pass_phrase = u"phrase") {
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file, pass_phrase), 0);
    pugi::xml_document document;
    if (!document.load_file(file.c_str())) return "(file does not parse)";
    const pugi::xml_node submission =
        ExportedElement(document, "on_demand_scanning/automatic_virus_submission");
    // The two account values are flattened by name only, since their encrypted text differs from
    // one export to the next; the loop below adds them decrypted.
    std::string out = Flatten(submission, {"username", "password"});
    for (const char* name : {"username", "password"}) {
      // A missing element adds nothing, while one with an empty value still adds " username=", so
      // the expected strings tell the two apart.
      if (const pugi::xml_node element = submission.child(name)) {
        out += std::string(" ") + name + "=" + DecryptValue(element.child_value(), pass_phrase);
      }
    }
    return out;
  }
  static std::u16string DefaultServer() { return tvx::build::kDefaultSubmissionServer; }
};

TEST_F(VirusSubmissionTest, ExportOfTheStoredAccount) {
  // The stored 2 is exported as enabled=1, and the blanks around the server name are trimmed.
  ApplyReg(std::string(kSubmitReg) +
           "\"auto_submit_heuristic\"=dword:2\n\"smtp_server\"=\"  mail.example.org  "
           "\"\n\"auth_method\"=dword:1\n");
  trevaux::CRegistry key(true, false);
  ASSERT_TRUE(key.Open(kSubmitKey));
  ASSERT_TRUE(key.SetString(u"auth_name", u"user \u00e9", true));
  ASSERT_TRUE(key.SetString(u"auth_pass", u"p&ss", true));
  key.Close();
  EXPECT_EQ(ExportSubmission(),
            "automatic_virus_submission{enabled=1;smtp_server=mail.example.org;username;password} "
            "username=user \u00e9 password=p&ss");
}

TEST_F(VirusSubmissionTest, ServerDefaultsAndAccountWithoutAuthentication) {
  // Blanks only: the default server. auth_method 0: no account, whatever is
  // stored.
  ApplyReg(std::string(kSubmitReg) +
           "\"smtp_server\"=\"   "
           "\"\n\"auth_method\"=dword:0\n\"auth_name\"=\"someone\"\n\"auth_pass\"=\"secret\"\n");
  // The account elements are written even when authentication is off; they decrypt to nothing
  // although someone and secret are stored.
  EXPECT_EQ(ExportSubmission(), "automatic_virus_submission{enabled=0;smtp_server=" + U8(DefaultServer()) +
                                    ";username;password} username= password=");
}

TEST_F(VirusSubmissionTest, LoadWithoutTheKeyGivesTheDefaults) {
  ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n");
  trevaux::SubmissionSettings settings;
  // A value set beforehand proves that loading clears the field rather than leaving it alone when
  // the key is missing.
  settings.auth_name = u"left over";
  trevaux::LoadSubmissionSettings(&settings);
  EXPECT_EQ(settings.smtp_server, DefaultServer());
  EXPECT_EQ(settings.auth_name, u"");
  EXPECT_EQ(settings.auth_pass, u"");

  // Tabs are not trimmed; a stored server without auth_method keeps the
  // account empty.
  ApplyReg(std::string(kSubmitReg) + "\"auth_name\"=\"someone\"\n");
  trevaux::CRegistry key(true, false);
  ASSERT_TRUE(key.Open(kSubmitKey));
  ASSERT_TRUE(key.SetString(u"smtp_server", u"\thost ", false));
  key.Close();
  // The same object is loaded again, so the default server from the first load has to be replaced.
  trevaux::LoadSubmissionSettings(&settings);
  // Only the trailing blank goes; the leading tab stays part of the name.
  EXPECT_EQ(settings.smtp_server, u"\thost");
  EXPECT_EQ(settings.auth_name, u"");
}

TEST_F(VirusSubmissionTest, AccountTooLongToEncryptIsLeftOut) {
  ApplyReg(std::string(kSubmitReg) + "\"auth_method\"=dword:1\n");
  // 1200 characters is past what can be encrypted, while the password next to it is short enough.
  const std::u16string long_name(1200, u'n');
  trevaux::CRegistry key(true, false);
  ASSERT_TRUE(key.Open(kSubmitKey));
  ASSERT_TRUE(key.SetString(u"auth_name", long_name.c_str(), true));
  ASSERT_TRUE(key.SetString(u"auth_pass", u"short", true));
  key.Close();
  const auto file = WriteFile("export.xml", kEmptyConfig);
  ASSERT_EQ(Export(file), 0);
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.find("nnnnnnnn"), std::string::npos);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(file.c_str()));
  const pugi::xml_node submission =
      ExportedElement(document, "on_demand_scanning/automatic_virus_submission");
  EXPECT_FALSE(submission.child("username"));
  // The limit applies to each value by itself: the password is written although the username is
  // missing.
  EXPECT_EQ(DecryptValue(submission.child_value("password"), u""), "short");
}

TEST_F(VirusSubmissionTest, OneExportDerivesOneKeyForBothValues) {
  ApplyReg(std::string(kSubmitReg) + "\"auth_method\"=dword:1\n");
  trevaux::CRegistry key(true, false);
  ASSERT_TRUE(key.Open(kSubmitKey));
  ASSERT_TRUE(key.SetString(u"auth_name", u"name", true));
  ASSERT_TRUE(key.SetString(u"auth_pass", u"pass", true));
  key.Close();
  // The salt follows the six header bytes; the nonce follows the salt.
  struct Sealed {
    std::string salt, nonce;
  };
  auto export_values = [&](const char16_t* pass_phrase) {
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file, pass_phrase), 0);
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(file.c_str()));
    const pugi::xml_node submission =
        ExportedElement(document, "on_demand_scanning/automatic_virus_submission");
    std::vector<Sealed> values;
    for (const char* name : {"username", "password"}) {
      const std::string text = submission.child_value(name);
      EXPECT_NE(DecryptValue(text, pass_phrase), "(cannot decrypt)") << name;
      // Each byte takes two characters: the prefix of 5 and the header's 12 put the salt at 17,
      // its 32 characters end at 49, and the nonce takes the 24 from there to 73.
      const std::size_t salt_at = std::string("EncX ").size() + 2 * 6;
      values.push_back({text.substr(salt_at, 2 * 16), text.substr(salt_at + 2 * 16, 2 * 12)});
    }
    return values;
  };
  // The cast gives both list entries one type, which the loop's braced list needs; null stands for
  // an export without a pass phrase.
  for (const char16_t* pass_phrase : {u"phrase", static_cast<const char16_t*>(nullptr)}) {
    const std::vector<Sealed> first = export_values(pass_phrase);
    const std::vector<Sealed> second = export_values(pass_phrase);
    // ASSERT rather than EXPECT, because the lines below index both entries.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].salt, first[1].salt) << "one salt, so one key, per export";
    // With one key for both values, the nonce is what keeps their encryptions distinct.
    EXPECT_NE(first[0].nonce, first[1].nonce) << "each value has a nonce of its own";
    EXPECT_NE(first[0].salt, second[0].salt) << "each export derives afresh";
  }
}

TEST_F(VirusSubmissionTest, ImportOfTheServer) {
  const std::string default_server = U8(DefaultServer());
  std::string upper_default = default_server;
  // toupper takes an int in the range of unsigned char, so a negative char must be converted
  // first.
  for (char& c : upper_default) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison with the default is exact: another case or a leading blank counts as a custom
  // server, stored as written with use_default 0. Empty text, blanks only, or text only inside a
  // child element give the default with use_default 1.
  const struct {
    std::string element;
    std::string stored;
    std::uint32_t use_default;
  } cases[] = {
      {"<smtp_server/>", default_server, 1},
      {"<smtp_server>\n    </smtp_server>", default_server, 1},
      {"<smtp_server>" + default_server + "</smtp_server>", default_server, 1},
      {"<smtp_server>" + upper_default + "</smtp_server>", upper_default, 0},
      {"<smtp_server> " + default_server + "</smtp_server>", " " + default_server, 0},
      {"<smtp_server>mail.example.org</smtp_server>", "mail.example.org", 0},
      {"<smtp_server><x>mail</x></smtp_server>", default_server, 1},
  };
  for (const auto& c : cases) {
    ImportSubmission(c.element);
    EXPECT_EQ(String(kSubmitKey, u"smtp_server"), U16(c.stored)) << c.element;
    EXPECT_EQ(Dword(kSubmitKey, u"use_default"), c.use_default) << c.element;
  }
}

TEST_F(VirusSubmissionTest, ImportOfTheAccountAndSwitch) {
  ApplyReg(std::string(kSubmitReg) + "\"auth_pass\"=\"kept\"\n\"auth_method\"=dword:0\n");
  // A username alone switches auth_method from 0 to 1 and leaves the stored password; the absent
  // smtp_server is not filled with the default.
  ImportSubmission("<enabled>2</enabled><username>user</username>");
  EXPECT_EQ(Dword(kSubmitKey, u"auto_submit_heuristic"), 2u);
  EXPECT_EQ(String(kSubmitKey, u"auth_name"), u"user");
  EXPECT_EQ(Dword(kSubmitKey, u"auth_method"), 1u);
  EXPECT_EQ(String(kSubmitKey, u"auth_pass"), u"kept");
  EXPECT_FALSE(String(kSubmitKey, u"smtp_server").has_value());

  // Encrypted texts pass unchanged; an empty name still sets auth_method;
  // "true" as a number is 0.
  ApplyReg(std::string(kSubmitReg) + "\"auth_method\"=dword:0\n");
  ImportSubmission("<enabled>true</enabled><username/><password>EncX 0A1B</password>");
  EXPECT_EQ(Dword(kSubmitKey, u"auto_submit_heuristic"), 0u);
  EXPECT_EQ(String(kSubmitKey, u"auth_name"), u"");
  // auth_method was set back to 0 above, so this 1 comes from the second import.
  EXPECT_EQ(Dword(kSubmitKey, u"auth_method"), 1u);
  EXPECT_EQ(String(kSubmitKey, u"auth_pass"), u"EncX 0A1B");
}

TEST_F(VirusSubmissionTest, ImportWithoutTheKeyStoresNothing) {
  ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n");
  ImportSubmission("<enabled>1</enabled><smtp_server>x</smtp_server><username>u</username>");
  // An import writes into an existing key but does not create it.
  EXPECT_FALSE(KeyExists(kSubmitKey));
}

}  // namespace
}  // namespace tvx::test
