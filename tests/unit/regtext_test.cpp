// The .reg text form: what import accepts and refuses, and that export
// gives back every key and value exactly. The keys are the client's, so that
// on Windows the tests keep to the part of the registry the fixture resets.
#include "regtext.h"

#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/machine_fixture.h"

namespace tvx::regtext {
namespace {

// Tests the import and export of registry text by comparing the text side with the raw registry
// calls. A test imports text or sets raw bytes, then reads back bytes or exported text, so that
// import and export are not only checked against each other. The refusal test feeds malformed
// texts and expects the line of the first error and an untouched registry. The round trip exports
// odd values in both forms, starts a fresh machine for each and imports them again. Comparisons
// are byte for byte, terminators included.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n";

// A value as the registry holds it. The bytes are kept raw, so equality also covers terminators,
// odd lengths and NULs inside.
struct Value {
  std::uint32_t type = 0;
  std::string bytes;
  bool operator==(const Value&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when a comparison of
// values fails.
void PrintTo(const Value& value, std::ostream* os) {
  *os << "type " << value.type << ", bytes";
  // The mask undoes sign extension where char is signed: the byte A5 would otherwise print as
  // ffffffa5.
  for (char c : value.bytes) *os << ' ' << std::hex << (static_cast<unsigned>(c) & 0xFF) << std::dec;
}

// Writes each code unit low byte first, so U+00E4 becomes E4 00. No terminator is added; callers
// that want one put it in the text.
std::string Utf16Bytes(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The whole literal, NULs inside and the one written at its end included.
template <std::size_t N>
std::u16string U(const char16_t (&text)[N]) {
  // N also counts the NUL that the compiler appends. U(u"a\0b\0") has an array of five units and
  // gives four: a, NUL, b, NUL. Building the string from the pointer alone would stop at the first
  // NUL.
  return std::u16string(text, N - 1);
}

class RegTextTest : public test::MachineTest {
 protected:
  // A machine as fresh as the one the test started on.
  void FreshMachine() {
    // The counter gives each machine of a test a folder of its own, so no state of an earlier one
    // can be picked up.
    const std::filesystem::path folder = dir_ / ("machine" + std::to_string(++machines_));
    std::filesystem::create_directory(folder);
    test::StartFreshMachine(folder);
  }

  // A failed ASSERT leaves only this helper. The calling test goes on, so later failures may
  // merely follow from this one.
  static void MustImport(const std::string& text) {
    Error error;
    ASSERT_TRUE(regtext::Import(text, &error)) << "line " << error.line << ": " << error.message;
  }
  static std::string MustExport(const std::u16string& key, Form form = Form::kText) {
    std::string out;
    Error error;
    // EXPECT is used because GoogleTest's ASSERT macros need a function that returns void. On
    // failure the caller gets whatever was written to the text so far.
    EXPECT_TRUE(regtext::Export(key, form, &out, &error)) << error.message;
    return out;
  }
  static bool KeyExists(reg::Key root, const std::u16string& path) {
    reg::ScopedKey key;
    return reg::OpenKey(root, path.c_str(), reg::kKeyRead, &key) == reg::kOk;
  }
  // No value means that the key or the value is missing or unreadable. A value that exists without
  // data comes back as a Value with empty bytes, and the tests rely on that difference.
  static std::optional<Value> Raw(const std::u16string& path, const std::u16string& name,
                                  reg::Key root = reg::LocalMachine()) {
    reg::ScopedKey key;
    if (reg::OpenKey(root, path.c_str(), reg::kKeyRead, &key) != reg::kOk) return std::nullopt;
    Value value;
    std::uint32_t size = 0;
    // The first query has no buffer and only yields the size; the second one fills a string of
    // exactly that size.
    long rc = reg::QueryValue(key.get(), name.c_str(), &value.type, nullptr, &size);
    if (rc == reg::kOk) {
      value.bytes.assign(size, '\0');
      rc = reg::QueryValue(key.get(), name.c_str(), &value.type, value.bytes.data(), &size);
    }
    if (rc != reg::kOk) return std::nullopt;
    return value;
  }
  static void Set(const std::u16string& path, const std::u16string& name, std::uint32_t type,
                  const std::string& bytes) {
    // Goes past the text import, so a test can store bytes that do not suit their type. The key is
    // created when it is not there yet.
    reg::ScopedKey key;
    ASSERT_EQ(reg::CreateKey(reg::LocalMachine(), path.c_str(), reg::kKeyRead | reg::kKeyWrite, &key),
              reg::kOk);
    ASSERT_EQ(
        reg::SetValue(key.get(), name.c_str(), type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
        reg::kOk);
  }

  int machines_ = 0;
};

TEST_F(RegTextTest, RefusesFilesThatDoNotParseWithTheFirstErrorLineAndAppliesNothing) {
  using namespace std::string_literals;
  const std::string applied =
      std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\applied]\n\"v\"=dword:1\n";
  struct Case {
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"", 1},
      {"REGEDIT5\n[HKLM\\a]\n", 1},
      {"\n" + std::string(kHeader), 1},
      {std::string(kHeader) + "\"v\"=dword:1\n", 2},  // a value before any key
      {applied + "#comment\n", 4},
      {applied + "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\a\n", 4},
      {applied + "[-HKEY_LOCAL_MACHINE]\n", 4},
      {applied + "[-HKLM\\]\n", 4},
      {applied + "[HKEY_USERS\\a]\n", 4},
      {applied + "[HKLM\\software\\Vellmar\\a\\\\b]\n", 4},
      {applied + "[HKLM\\\\a]\n", 4},
      {applied + "[HKLM\\software\\Vellmar\\" + std::string(256, 'k') + "]\n", 4},
      {applied + "[-HKLM\\software\\Vellmar\\gone]\n\"v\"=dword:1\n", 5},  // a value of a deleted key
      {applied + "\"a\"=dword:123456789\n", 4},
      {applied + "\"a\"=dword:\n", 4},
      {applied + "\"a\"=dword:12 34\n", 4},
      {applied + "\"a\"=hex:0g\n", 4},
      {applied + "\"a\"=hex:012\n", 4},
      {applied + "\"a\"=hex:01,02,\n", 4},
      {applied + "\"a\"=hex:01,\\\n\n; between the pieces\n  zz\n", 7},
      {applied + "\"a\"=hex:01,\\\n", 4},
      {applied + "\"a\"=hex:01,\\\n[HKLM\\software\\Vellmar\\b]\n", 5},
      {applied + "\"a\"=hex:01 \\\n  02\n", 4},
      {applied + "\"a\"=hex(zz):00\n", 4},
      {applied + "\"a\"=hex(1)00\n", 4},
      {applied + "\"a\"=\"open\n", 4},
      {applied + "\"a\"=\"x\" junk\n", 4},
      {applied + "\"a\\q\"=\"x\"\n", 4},
      {applied + "\"a\" \"x\"\n", 4},
      {applied + "\"a\"=\n", 4},
      {applied + "\"a\"=text\n", 4},
      {applied + "junk\n", 4},
      {applied + "\"" + std::string(16384, 'n') + "\"=dword:1\n", 4},
      {applied + "\"a\"=\"\xFF\"\n", 4},  // not UTF-8 (and no REGEDIT4 file)
      // A NUL anywhere in a line, also where the rest of the line would parse.
      {applied + "\"a\"=\"x\0y\"\n"s, 4},
      {applied + "; a note \0 more\n"s, 4},
      {applied + "\"a\"=hex:01,\\\n  02\0\n"s, 5},
      // A continuation line of hex data made of a lone '\'.
      {applied + "\"a\"=hex:01,\\\n  \\\n  02\n", 5},
      {applied + "\"a\"=hex:01,\\\n\\ ; a note\n  02\n", 5},
  };
  for (const Case& c : cases) {
    // The trace is cut because one case has a name of 16384 characters.
    SCOPED_TRACE(c.text.substr(0, 120));
    Error error;
    EXPECT_FALSE(regtext::Import(c.text, &error));
    EXPECT_EQ(error.line, c.line) << error.message;
    EXPECT_FALSE(error.message.empty());
    // The key named in the valid lines must not exist, even where the error comes after them.
    EXPECT_FALSE(KeyExists(reg::LocalMachine(), u"software\\Vellmar\\applied"));
  }
}

TEST_F(RegTextTest, ExportWritesTheEditorsTextExactly) {
  std::string blob = "\"blob\"=hex:";
  // Thirty bytes, 00 to 1d, are more than the export puts on one line, so the wrapping is tested
  // too.
  for (int i = 0; i < 30; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", i);
    // The comma goes before each byte but the first, since a trailing comma in hex data is an
    // error.
    blob += std::string(i > 0 ? "," : "") + byte;
  }
  // The input differs from the expected export on purpose: short root name, unsorted values and
  // subkeys, a dword of two digits and the long data on a single line.
  MustImport(std::string(kHeader) +
             "\n[HKLM\\software\\Vellmar]\n"
             "\"Zeta\"=dword:1f\n"
             "@=\"default\"\n"
             "\"path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\n" +
             blob +
             "\n"
             "\"exp\"=hex(2):25,00,50,00,25,00,00,00\n"
             "[HKLM\\software\\Vellmar\\Empty]\n"
             "[HKLM\\software\\Vellmar\\a_sub]\n"
             "\"q\"=hex(b):01,00,00,00,00,00,00,00\n");
  // The export names the root in full, puts the default value first, sorts the rest without regard
  // to case, pads dwords to eight digits and ends each key with a blank line. The first line of
  // the blob stops after 22 bytes: 11 characters of name and type, 22 times 3 for bytes and
  // commas, and the continuation sign make 78 characters.
  const std::string expected =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar]\n"
      "@=\"default\"\n"
      "\"blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
      "  16,17,18,19,1a,1b,1c,1d\n"
      "\"exp\"=hex(2):25,00,50,00,25,00,00,00\n"
      "\"path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\n"
      "\"Zeta\"=dword:0000001f\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\a_sub]\n"
      "\"q\"=hex(b):01,00,00,00,00,00,00,00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Empty]\n"
      "\n";
  EXPECT_EQ(MustExport(u"HKLM\\software\\Vellmar"), expected);

  // The editor form is the same text as UTF-16 with a byte order mark and CR LF line ends. It is
  // derived from the expected text here, so the two forms cannot drift apart.
  std::u16string editor_text = u"\uFEFF";
  for (char c : expected) {
    if (c == '\n') editor_text += u'\r';
    // Widening each char to one code unit is correct only because the expected text is pure ASCII.
    editor_text += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  // The key is given with its full root name and a trailing backslash this time and must lead to
  // the same export.
  EXPECT_EQ(MustExport(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\", Form::kEditorFile),
            Utf16Bytes(editor_text));

  std::string out;
  Error error;
  EXPECT_FALSE(regtext::Export(u"HKLM\\software\\absent", Form::kText, &out, &error));
  EXPECT_FALSE(error.message.empty());
}

TEST_F(RegTextTest, ExportListsValuesAndSubkeysInTheRegistrysOrderOfNames) {
  // Created out of order, and with names where upper-cased and lower-cased
  // comparison disagree ("_" lies between the upper and the lower letters).
  MustImport(std::string(kHeader) +
             "\n[HKLM\\software\\Vellmar]\n"
             "\"scan_ext_list\"=dword:1\n"
             "\"ScanCompressedFile\"=dword:2\n"
             "\"b\"=dword:3\n"
             "\"A\"=dword:4\n"
             "\"\xc3\xa4\"=dword:5\n"  // "ä" sorts as "Ä", after the ASCII letters
             "[HKLM\\software\\Vellmar\\k_b]\n"
             "[HKLM\\software\\Vellmar\\kc]\n");
  // In upper case "SCANC" comes before "SCAN_" because C is 0x43 and the underscore 0x5F. In lower
  // case c is 0x63 and the order would turn round. The subkeys kc and k_b show the same for keys.
  EXPECT_EQ(MustExport(u"HKLM\\software\\Vellmar"),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\software\\Vellmar]\n"
            "\"A\"=dword:00000004\n"
            "\"b\"=dword:00000003\n"
            "\"ScanCompressedFile\"=dword:00000002\n"
            "\"scan_ext_list\"=dword:00000001\n"
            "\"\xc3\xa4\"=dword:00000005\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\kc]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\k_b]\n"
            "\n");
}

TEST_F(RegTextTest, ExportThenImportGivesBackEveryValueByteForByte) {
  const std::string text_with_lf = Utf16Bytes(U(u"line1\nline2\r\0"));
  // Besides ordinary values the list holds data that strains the text forms: a line feed, a NUL
  // inside a string, half a surrogate pair, a string of three bytes, a dword of two and an unusual
  // type number. Byte strings with NULs are given their length, since "\x00\x01\x02" without it
  // would be an empty string.
  const std::vector<std::pair<std::u16string, Value>> values = {
      {u"plain", {reg::kTypeSz, Utf16Bytes(U(u"Grüße \"quoted\" \\ ; = \U0001F600\0"))}},
      {u"with_lf", {reg::kTypeSz, text_with_lf}},
      {u"inner_nul", {reg::kTypeSz, Utf16Bytes(U(u"a\0b\0"))}},
      {u"lone_surrogate", {reg::kTypeSz, Utf16Bytes(U(u"x\xD800y\0"))}},
      {u"odd_sz", {reg::kTypeSz, std::string("a\0\0", 3)}},
      {u"dword", {reg::kTypeDword, std::string("\x78\x56\x34\x12", 4)}},
      {u"short_dword", {reg::kTypeDword, std::string("\x01\x02", 2)}},
      {u"qword", {reg::kTypeQword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)}},
      {u"empty_binary", {reg::kTypeBinary, ""}},
      {u"long_binary", {reg::kTypeBinary, std::string(300, '\xA5')}},
      {u"none", {reg::kTypeNone, std::string("\x00\x01\x02", 3)}},
      {u"odd_type", {0x7FFFFFFFu, "x"}},
      {u"multi", {reg::kTypeMultiSz, Utf16Bytes(U(u"a\0b\0\0"))}},
      {u"empty_multi", {reg::kTypeMultiSz, ""}},
      {u"empty_expand", {reg::kTypeExpandSz, ""}},
      {u"empty_sz", {reg::kTypeSz, ""}},
      {u"expand", {reg::kTypeExpandSz, Utf16Bytes(U(u"%TEMP%\\x\0"))}},
      {u"", {reg::kTypeSz, Utf16Bytes(U(u"default\0"))}},
      {u"name \"with\" \\ ; = ]", {reg::kTypeDword, std::string(4, '\0')}},
  };
  // The names contain a semicolon, a closing bracket, letters beyond ASCII and outer spaces, all
  // of which the key line must keep. The third path also creates a key in between that has no
  // values of its own.
  const std::u16string keys[] = {u"software\\Vellmar\\rt", u"software\\Vellmar\\rt\\Ключ; ]x",
                                 u"software\\Vellmar\\rt\\empty\\below", u"software\\Vellmar\\rt\\ spaced "};
  // What the registry holds is what must come back; the Windows registry adds
  // the terminator that a string was written without.
  std::vector<std::optional<Value>> held;
  // The list is filled key by key and, within a key, value by value. The comparison after the
  // import walks it by position, so both loops must keep this order.
  for (const std::u16string& key : keys) {
    for (const auto& [name, value] : values) {
      Set(key, name, value.type, value.bytes);
      held.push_back(Raw(key, name));
      ASSERT_TRUE(held.back().has_value());
    }
  }
  // Both forms are exported before the first fresh machine is started, because the source keys are
  // gone after that.
  const std::string text = MustExport(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\rt");
  const std::string editor_file = MustExport(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\rt", Form::kEditorFile);

  for (const std::string* exported : {&text, &editor_file}) {
    // Each form gets an empty registry; otherwise values left from the first import could hide
    // what the second one lost.
    FreshMachine();
    MustImport(*exported);
    auto expected = held.begin();
    for (const std::u16string& key : keys) {
      for (const auto& entry : values) {
        EXPECT_EQ(Raw(key, entry.first), *expected++) << std::string(entry.first.begin(), entry.first.end());
      }
    }
    // Whichever form was imported, the text export must be the same as the first one, which also
    // covers the key without values.
    EXPECT_EQ(MustExport(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\rt"), text);
  }
}

TEST_F(RegTextTest, ReadsUtf16WithByteOrderMarkAndUtf8WithOne) {
  const std::u16string text =
      u"Windows Registry Editor Version "
      u"5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\Vellmar\\enc]\r\n\"v\"=\"Grüße ж\"\r\n";
  // The mark FF FE announces UTF-16 with the low byte first, the order in which Utf16Bytes writes.
  MustImport("\xFF\xFE" + Utf16Bytes(text));
  EXPECT_EQ(Raw(u"software\\Vellmar\\enc", u"v"), (Value{reg::kTypeSz, Utf16Bytes(U(u"Grüße ж\0"))}));

  // The header line here ends in LF and the others in CR LF, so the line ends may be mixed.
  MustImport("\xEF\xBB\xBF" + std::string(kHeader) + "[HKLM\\software\\Vellmar\\enc]\r\n\"w\"=\"ä\"\r\n");
  EXPECT_EQ(Raw(u"software\\Vellmar\\enc", u"w"), (Value{reg::kTypeSz, Utf16Bytes(U(u"ä\0"))}));
}

TEST_F(RegTextTest, StringHexDataIsCodePageTextInRegedit4AndGetsOneTerminator) {
  // Under this header the hex data of string types has one byte for each character, while the
  // registry holds UTF-16.
  MustImport(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\software\\Vellmar\\old]\n"
      "\"sz\"=hex(1):80,e4,9f,00\n"
      "\"expand\"=hex(2):25,50,25\n"
      "\"multi\"=hex(7):61,00,62,00,00\n"
      "\"text\"=\"M\xFCller\"\n");  // REGEDIT4 text in the code page, not UTF-8
  // The data ends in 00 already, so no second terminator is added: three characters and one NUL,
  // eight bytes in all.
  EXPECT_EQ(Raw(u"software\\Vellmar\\old", u"sz"), (Value{reg::kTypeSz, Utf16Bytes(U(u"€äŸ\0"))}));
  // This data has no 00 at its end and gets the terminator on import.
  EXPECT_EQ(Raw(u"software\\Vellmar\\old", u"expand"), (Value{reg::kTypeExpandSz, Utf16Bytes(U(u"%P%\0"))}));
  EXPECT_EQ(Raw(u"software\\Vellmar\\old", u"multi"), (Value{reg::kTypeMultiSz, Utf16Bytes(U(u"a\0b\0\0"))}));
  EXPECT_EQ(Raw(u"software\\Vellmar\\old", u"text"), (Value{reg::kTypeSz, Utf16Bytes(U(u"Müller\0"))}));

  // With the newer header the hex data of string types is UTF-16 already and is taken as it
  // stands, apart from a missing terminator.
  MustImport(std::string(kHeader) +
             "[HKLM\\software\\Vellmar\\new]\n"
             "\"open\"=hex(2):25,00,50,00\n"
             "\"closed\"=hex(1):41,00,00,00\n"
             "\"empty\"=hex(7):\n"
             "\"empty_sz\"=hex(1):\n"
             "\"empty_expand\"=hex(2):\n"
             "\"binary\"=hex:41,00\n");
  // The four bytes given become six through the added terminator.
  EXPECT_EQ(Raw(u"software\\Vellmar\\new", u"open"),
            (Value{reg::kTypeExpandSz, std::string("%\0P\0\0\0", 6)}));
  EXPECT_EQ(Raw(u"software\\Vellmar\\new", u"closed"), (Value{reg::kTypeSz, std::string("A\0\0\0", 4)}));
  // Empty string data stays empty: a terminator goes only after data.
  EXPECT_EQ(Raw(u"software\\Vellmar\\new", u"empty"), (Value{reg::kTypeMultiSz, ""}));
  EXPECT_EQ(Raw(u"software\\Vellmar\\new", u"empty_sz"), (Value{reg::kTypeSz, ""}));
  EXPECT_EQ(Raw(u"software\\Vellmar\\new", u"empty_expand"), (Value{reg::kTypeExpandSz, ""}));
  // Binary data is no string: its two bytes stay two, though they would also read as a letter
  // without terminator.
  EXPECT_EQ(Raw(u"software\\Vellmar\\new", u"binary"), (Value{reg::kTypeBinary, std::string("A\0", 2)}));
}

TEST_F(RegTextTest, ReadsHexDataContinuedAcrossLinesWithCommentsBetween) {
  // Spaces around the name, the equals sign and the key line are allowed, and a continuation may
  // be followed by blank lines and comments, or carry a comment behind its sign.
  MustImport(std::string(kHeader) +
             "[HKLM\\software\\Vellmar\\wrap]  \n"
             "  \"b\" = hex:01,02,\\\n"
             "\n"
             "   ; a note between the pieces\n"
             "  03,04,\\ ; and one after\n"
             "  05 ; the end\n"
             "\"d\"=dword:0000001F ; comment\n"
             "\"s\"=\"semi;colon\" ; comment\n");
  EXPECT_EQ(Raw(u"software\\Vellmar\\wrap", u"b"), (Value{reg::kTypeBinary, "\x01\x02\x03\x04\x05"}));
  EXPECT_EQ(Raw(u"software\\Vellmar\\wrap", u"d"), (Value{reg::kTypeDword, std::string("\x1F\0\0\0", 4)}));
  // A semicolon inside the quotes belongs to the text; only the one after the closing quote starts
  // a comment.
  EXPECT_EQ(Raw(u"software\\Vellmar\\wrap", u"s"), (Value{reg::kTypeSz, Utf16Bytes(U(u"semi;colon\0"))}));
}

TEST_F(RegTextTest, DeletesValuesAndTreesAndIgnoresWhatIsAlreadyGone) {
  MustImport(std::string(kHeader) +
             "[HKLM\\software\\Vellmar\\del\\tree\\below]\n\"v\"=dword:1\n"
             "[HKLM\\software\\Vellmar\\del\\kept]\n\"gone\"=dword:1\n\"stays\"=dword:2\n");
  // The tree and the value are named in another case than they were created in, and two targets do
  // not exist. MustImport also asserts that deleting something absent is no error.
  MustImport(std::string(kHeader) +
             "[-HKLM\\software\\Vellmar\\del\\TREE]\n"
             "[-HKLM\\software\\Vellmar\\del\\never_there]\n"
             "[HKLM\\software\\Vellmar\\del\\kept]\n\"GONE\"=-\n\"never_there\"=-\n");
  EXPECT_FALSE(KeyExists(reg::LocalMachine(), u"software\\Vellmar\\del\\tree"));
  EXPECT_FALSE(Raw(u"software\\Vellmar\\del\\kept", u"gone").has_value());
  // The neighbour of the deleted value must survive, so a value deletion may not clear the key.
  EXPECT_TRUE(Raw(u"software\\Vellmar\\del\\kept", u"stays").has_value());
}

TEST_F(RegTextTest, CurrentUserKeysGoToTheirOwnRoot) {
  if (!test::MachineIsStore()) GTEST_SKIP() << "the fixture resets no part of the system's user hive";
  MustImport(std::string(kHeader) + "[HKEY_CURRENT_USER\\user_only]\n\"v\"=dword:1\n");
  EXPECT_TRUE(Raw(u"user_only", u"v", reg::CurrentUser()).has_value());
  // A mix-up of the two roots would put the key under the local machine.
  EXPECT_FALSE(KeyExists(reg::LocalMachine(), u"user_only"));
  EXPECT_EQ(
      MustExport(u"HKEY_CURRENT_USER\\user_only"),
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\user_only]\n\"v\"=dword:00000001\n\n");
}

}  // namespace
}  // namespace tvx::regtext
