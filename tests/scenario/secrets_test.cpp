// The pass phrase and the submission account: never in the log, the store
// (its file and its write-ahead log), the configuration file, a message or a
// command line; the run context wiped after every call; a changed "EncX"
// value refused instead of decrypted to garbage; key derivation at today's
// recommended strength.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tvx/machine_store.h>

#include <regex>

#include "frame/run_context.h"
#include "reliability_support.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;
using namespace reliability;
using ::testing::HasSubstr;
using ::testing::Not;

// Must stay character for character equal to kPassPhraseUtf8: exports take this form, while
// avconfig and the searches use the other. If they differed, the searches would look for a phrase
// that was not used and pass without proving anything.
constexpr char16_t kPassPhrase[] = u"Gl4cier-Moraine-7-Quartz";
constexpr char kPassPhraseUtf8[] = "Gl4cier-Moraine-7-Quartz";
constexpr char kAccountName[] = "relay-user@corp.example";
constexpr char kAccountPassword[] = "Tr0ub4dor-and-3";

// Works for ASCII only, because each character simply gets a zero high byte: "Tr" becomes 54 00 72
// 00. The braces matter, since std::string(c, '\0') would build c copies of NUL instead of the
// two-byte pair.
std::string Utf16Bytes(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

// The secret as UTF-8 and as UTF-16LE bytes, the two forms it could leak in.
void ExpectAbsent(const std::string& where, const std::string& what, const std::string& secret) {
  EXPECT_THAT(where, Not(HasSubstr(secret))) << what;
  EXPECT_THAT(where, Not(HasSubstr(Utf16Bytes(secret)))) << what;
}

// Reads two digits per byte, so "0A1F" gives 10 and 31. An odd last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoul throw.
std::vector<std::uint8_t> HexBytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Inverse of HexBytes. Upper case matches the digits that EncryptedValues accepts, so a changed
// value goes back to avconfig in the notation the export used.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t byte : bytes) text += std::string{kDigits[byte >> 4], kDigits[byte & 15]};
  return text;
}

// Each test starts with the sample registry applied and the account already imported, so a later
// export has a user name and a password to encrypt. Avconfig runs the program as a separate
// process with its own store, avconfig.db, next to the machine.db that the first test reads.
class SecretsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
    // The account reaches the store through an import, as on a managed machine.
    const fs::path account = WriteFile(
        "account.xml",
        std::string("<sentrova_configuration><sentrova_version>5.4.0</sentrova_version>"
                    "<partial_configuration>1</partial_configuration><antivirus><on_demand_scanning>"
                    "<automatic_virus_submission><enabled>1</enabled><smtp_server>relay.corp.example"
                    "</smtp_server><username>") +
            kAccountName + "</username><password>" + kAccountPassword +
            "</password></automatic_virus_submission></on_demand_scanning></antivirus>"
            "</sentrova_configuration>");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test searches for an
    // account that was never imported.
    ASSERT_EQ(Import(account, kPassPhrase), 0);
    ApplyReg(
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n\"auth_method\"=dword:00000001\n");
  }

  // Exports into a copy of the sample configuration; the file's text.
  std::string ExportText(const char16_t* pass_phrase, const std::string& name = "export.xml") {
    const fs::path file = WriteFile(name, ReadBytes(fs::path(TVX_SAMPLES_DIR) / "configuration.xml"));
    // EXPECT, because ASSERT macros need a function returning void. After a failed export the text
    // is still returned, which is why callers check the number of encrypted values before relying
    // on them.
    EXPECT_EQ(Export(file, pass_phrase), 0);
    return ReadFile(file);
  }

  static std::vector<std::string> EncryptedValues(const std::string& text) {
    std::vector<std::string> values;
    // Matches only values already in "EncX" form, so one left in clear lowers the count. The
    // second group keeps the digits without the prefix, in document order.
    const std::regex value("<(username|password)>EncX ([0-9A-F]+)</");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), value); it != std::sregex_iterator();
         ++it) {
      values.push_back((*it)[2]);
    }
    return values;
  }

  RunResult Avconfig(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> full{"--store", (dir_ / "avconfig.db").string(), "--log-dir", dir_.string()};
    full.insert(full.end(), args.begin(), args.end());
    return RunProgram(TVX_AVCONFIG_PATH, full, environment, dir_);
  }
};

TEST_F(SecretsTest, ThePassPhraseAndTheAccountStayOutOfLogStoreAndFile) {
  const std::string exported = ExportText(kPassPhrase);
  // The results of these two calls are not checked; they are here to give the log and the store
  // more chances to pick up the secrets.
  Advanced(WriteFile("install.xml", exported), u"export-install", kPassPhrase);
  Import(WriteFile("again.xml", exported), kPassPhrase);
  // Without this the searches below would also succeed on an export that contained no account at
  // all.
  ASSERT_EQ(EncryptedValues(exported).size(), 2u) << exported;

  // Read while the store is still open: its write-ahead log holds the
  // latest pages.
  const std::string store = ReadBytes(dir_ / "machine.db") + ReadBytes(dir_ / "machine.db-wal");
  const std::string log = LogText();
  for (const auto& [what, where] :
       std::vector<std::pair<std::string, std::string>>{{"file", exported}, {"store", store}, {"log", log}}) {
    ExpectAbsent(where, what, kPassPhraseUtf8);
    ExpectAbsent(where, what, kAccountName);
    ExpectAbsent(where, what, kAccountPassword);
  }
  // Without a pass phrase the account is encrypted all the same.
  const std::string unprotected = ExportText(nullptr, "no-phrase.xml");
  EXPECT_EQ(EncryptedValues(unprotected).size(), 2u);
  ExpectAbsent(unprotected, "file exported without pass phrase", kAccountName);
  ExpectAbsent(unprotected, "file exported without pass phrase", kAccountPassword);
}

TEST_F(SecretsTest, EveryCallLeavesThePassPhraseBufferZero) {
  const fs::path good = WriteFile("good.xml", ReadBytes(fs::path(TVX_SAMPLES_DIR) / "configuration.xml"));
  const fs::path broken = WriteFile("broken.xml", "<sentrova_configuration><antivirus>");
  const fs::path missing = dir_ / "missing.xml";
  const std::u16string long_phrase(300, u'q');
  // The calls may succeed or fail, and their results are ignored: the wipe must happen on every
  // path. Six calls, three files and two phrases, of 24 and 300 units, give 36 runs. Files are not
  // rewritten between runs, so later calls see what earlier ones left in them.
  const std::function<void(const fs::path&, const char16_t*)> calls[] = {
      [this](const fs::path& f, const char16_t* p) { Export(f, p); },
      [this](const fs::path& f, const char16_t* p) { Import(f, p); },
      [this](const fs::path& f, const char16_t* p) { Advanced(f, u"export-install", p); },
      [this](const fs::path& f, const char16_t* p) { Advanced(f, u"gwb_import", p); },
      [this](const fs::path& f, const char16_t* p) { Advanced(f, u"epc_unregistered", p); },
      [this](const fs::path& f, const char16_t* p) { Advanced(f, u"no-such-operation", p); },
  };
  int call_number = 0;
  for (const auto& call : calls) {
    for (const fs::path& file : {good, broken, missing}) {
      for (const char16_t* phrase : {kPassPhrase, long_phrase.c_str()}) {
        SCOPED_TRACE(testing::Message() << "call " << call_number << " on " << file);
        call(file, phrase);
        // Checks the whole buffer rather than stopping at the first zero, so a phrase whose first
        // unit alone was cleared still fails.
        for (char16_t unit : trevaux::run_context.pass_phrase) ASSERT_EQ(unit, u'\0');
        EXPECT_EQ(trevaux::run_context.log_handle, nullptr);
      }
    }
    ++call_number;
  }
}

TEST_F(SecretsTest, TheKeyDerivationIsAtRecommendedStrengthWithAFreshSaltPerExportAndANoncePerValue) {
  const std::vector<std::string> first = EncryptedValues(ExportText(kPassPhrase));
  const std::vector<std::string> second = EncryptedValues(ExportText(kPassPhrase, "second.xml"));
  // Guards the indexing in the loop below.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  std::set<std::string> salts;
  std::set<std::string> nonces;
  for (const std::string& value : {first[0], first[1], second[0], second[1]}) {
    const std::vector<std::uint8_t> bytes = HexBytes(value);
    // version, key derivation, iterations (big-endian), 16-byte salt,
    // 12-byte nonce, the data, 16-byte tag.
    ASSERT_GE(bytes.size(), 6u + 16 + 12 + 16);
    EXPECT_EQ(bytes[0], 1) << "format version";
    EXPECT_EQ(bytes[1], 1) << "PBKDF2-HMAC-SHA256";
    // The bytes 00 09 27 C0 give 600000, the lowest count accepted. The first byte is cast before
    // its shift because a promoted int would overflow from 0x80 upwards; the smaller shifts fit.
    const std::uint32_t iterations =
        static_cast<std::uint32_t>(bytes[2]) << 24 | bytes[3] << 16 | bytes[4] << 8 | bytes[5];
    EXPECT_GE(iterations, 600000u);
    // The salt follows the 6 header bytes and ends at 22, where the nonce starts and runs to 34.
    // The sets drop duplicates, so their sizes count distinct values.
    salts.insert(Hex(std::vector<std::uint8_t>(bytes.begin() + 6, bytes.begin() + 22)));
    nonces.insert(Hex(std::vector<std::uint8_t>(bytes.begin() + 22, bytes.begin() + 34)));
  }
  // One derivation per export: its two values share the salt (and the key),
  // never a nonce.
  EXPECT_EQ(salts.size(), 2u) << "a salt was used by two exports, or two within one";
  EXPECT_EQ(nonces.size(), 4u) << "a nonce was used twice";
  // The data is as long as the plain text, with no padding: 34 bytes before it, 23 for the account
  // name and 16 for the tag make 73.
  EXPECT_EQ(HexBytes(first[0]).size(), 6u + 16 + 12 + std::string(kAccountName).size() + 16);
}

TEST_F(SecretsTest, AChangedValueIsRefusedInsteadOfDecryptedToGarbage) {
  const std::vector<std::string> values = EncryptedValues(ExportText(kPassPhrase));
  ASSERT_EQ(values.size(), 2u);
  const std::vector<std::uint8_t> original = HexBytes(values[0]);
  const std::vector<std::string> environment{std::string("AVCONFIG_PASS_PHRASE=") + kPassPhraseUtf8};
  // The control case: it shows that the phrase and the environment work, so the refusals below
  // come from the changed bytes and not from a faulty setup.
  const RunResult intact = Avconfig({"decrypt", "EncX " + values[0]}, environment);
  ASSERT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, std::string(kAccountName) + "\n");

  // Offset 34. With 73 bytes in all, the tag fills 57 to 72, so size - 17 is 56, the last data
  // byte.
  const std::size_t data_at = 6 + 16 + 12;
  const struct {
    const char* part;
    std::size_t at;
  } flips[] = {{"version", 0},
               {"key derivation", 1},
               {"iterations", 5},
               {"salt", 6},
               {"nonce", 6 + 16},
               {"data", data_at},
               {"last data", original.size() - 17},
               {"tag", original.size() - 1}};
  std::vector<std::vector<std::uint8_t>> tampered;
  for (const auto& flip : flips) {
    std::vector<std::uint8_t> bytes = original;
    // Flipping one bit always changes the byte, whatever its value, and each copy carries a single
    // change. In the iteration count it hits the lowest byte, so the count moves by just one and
    // stays plausible.
    bytes[flip.at] ^= 0x01;
    tampered.push_back(bytes);
  }
  tampered.emplace_back(original.begin(), original.end() - 1);  // cut short
  // One byte too many moves the last 16 bytes off the real tag, just as the shortened value does.
  std::vector<std::uint8_t> longer = original;
  longer.push_back(0);
  tampered.push_back(longer);
  for (const std::vector<std::uint8_t>& bytes : tampered) {
    const RunResult result = Avconfig({"decrypt", "EncX " + Hex(bytes)}, environment);
    EXPECT_EQ(result.status, 1) << Hex(bytes);
    // Nothing may reach standard output, not even part of the plain text, before the value is
    // refused.
    EXPECT_EQ(result.out, "");
    ExpectAbsent(result.err, "decrypt's message", kPassPhraseUtf8);
    ExpectAbsent(result.err, "decrypt's message", kAccountName);
  }
}

TEST_F(SecretsTest, AvconfigNeverShowsThePassPhrase) {
  const fs::path file = WriteFile("cli.xml", ReadBytes(fs::path(TVX_SAMPLES_DIR) / "configuration.xml"));
  WriteBytes(dir_ / "phrase.txt", std::string(kPassPhraseUtf8) + "\n");
  const std::vector<std::string> environment{std::string("AVCONFIG_PASS_PHRASE=") + kPassPhraseUtf8};
  // Braced initialisers run in order, so these processes run one after another and have ended
  // before the log, store and file are read. They cover a phrase from the command line, a file and
  // the environment, mostly on failing paths where a message could quote it.
  const RunResult runs[] = {
      // On the command line it is refused, and not echoed.
      Avconfig({"export", file.string(), "--pass-phrase", kPassPhraseUtf8}),
      Avconfig({"--verbose", "export", "--pass-phrase-file", (dir_ / "phrase.txt").string(), file.string()}),
      Avconfig({"--verbose", "import", (dir_ / "missing.xml").string()}, environment),
      Avconfig({"--verbose", "export", (dir_ / "missing.xml").string()}, environment),
      Avconfig({"decrypt", "EncX 00"}, environment),
      Avconfig({"decrypt", "--pass-phrase-file", (dir_ / "no-such-file").string(), "EncX 00"}),
  };
  // Status 2 sets the refused command line apart from the 1 that decrypt returns for a changed
  // value.
  EXPECT_EQ(runs[0].status, 2);
  for (const RunResult& run : runs) ExpectAbsent(run.out + run.err, "avconfig output", kPassPhraseUtf8);
  ExpectAbsent(LogText() + ReadBytes(dir_ / "avconfig.db") + ReadBytes(file), "log, store and file",
               kPassPhraseUtf8);
}

}  // namespace
}  // namespace tvx::test
