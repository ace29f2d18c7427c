// The registry editor's .reg form. Import parses the whole file into a list
// of operations first and applies them only when every line parsed, inside
// one unit of work of the registry.
#include "regtext.h"

#include <tvx/registry.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ascii_case.h"
#include "text_codec.h"

namespace tvx::regtext {
namespace {

// A registry status for a message: its number and its words.
std::string RegistryError(long status) {
  // Starts with a blank so that it can be put straight after a message, as in "cannot create the
  // key (registry error 5: ...)".
  return " (registry error " + std::to_string(status) + ": " + reg::StatusText(status) + ")";
}

// Import accepts both headers; export writes kHeader5. The choice matters for string types given
// as hex bytes: under kHeader4 they are code page bytes, under kHeader5 they are already UTF-16.
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";
constexpr std::uint32_t kReadWrite = reg::kKeyRead | reg::kKeyWrite;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The result is a view into the caller's text, so that text must outlive it. Blanks here are space
// and tab; a CR is not one, which is why Import strips it from the line end.
std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Either name is accepted in any ASCII case. Export writes the long one, so a key asked for as
// HKCU\a appears as [HKEY_CURRENT_USER\a].
struct RootName {
  std::u16string_view name;
  std::u16string_view short_name;
  reg::Key key;
};

const RootName* FindRoot(std::u16string_view name) {
  // The table is static, so the pointers handed out stay valid after the call; callers use
  // root->key and root->name later.
  static const RootName kRoots[] = {
      {u"HKEY_LOCAL_MACHINE", u"HKLM", reg::LocalMachine()},
      {u"HKEY_CURRENT_USER", u"HKCU", reg::CurrentUser()},
  };
  for (const RootName& root : kRoots) {
    if (EqualsIgnoringAsciiCase(name, root.name) || EqualsIgnoringAsciiCase(name, root.short_name))
      return &root;
  }
  return nullptr;
}

// "ROOT" or "ROOT\path" split into its root and the path below it; the path
// is checked against the registry's limits so that import refuses it before
// anything is applied.
bool SplitKeyName(std::u16string_view full, const RootName** root, std::u16string* path,
                  std::string* message) {
  // Without a backslash split is npos, and substr(0, npos) is the whole text: "HKLM" gives the
  // root and an empty path.
  const std::size_t split = full.find(u'\\');
  *root = FindRoot(full.substr(0, split));
  if (*root == nullptr) {
    *message = "unknown root key \"" + Utf16ToUtf8(full.substr(0, split)) +
               "\" (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)";
    return false;
  }
  std::u16string_view rest =
      split == std::u16string_view::npos ? std::u16string_view() : full.substr(split + 1);
  if (rest.find(u'\0') != std::u16string_view::npos) {
    *message = "NUL character in a key name";
    return false;
  }
  // This must come before the trailing backslash is dropped: in "HKLM\\" the rest is a lone '\',
  // which would otherwise vanish and leave the root key itself.
  if (!rest.empty() && rest.front() == u'\\') {
    *message = "empty key name in the path";
    return false;
  }
  // One backslash at the end is forgiven, so "HKLM\a\" means "HKLM\a". A second one is caught at
  // the end of the loop below.
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  std::uint32_t depth = 0;
  // Walks the path part by part: "a\b" checks "a" at depth 1, then "b" at depth 2, and stops there
  // because no backslash is left. The root key is not counted in the depth.
  for (std::u16string_view remaining = rest; !remaining.empty();) {
    const std::size_t next = remaining.find(u'\\');
    const std::u16string_view part = remaining.substr(0, next);
    if (part.empty()) {
      *message = "empty key name in the path";
      return false;
    }
    if (part.size() > reg::kMaxKeyNameChars) {
      *message = "key name longer than 255 characters";
      return false;
    }
    if (++depth > reg::kMaxKeyDepth) {
      *message = "key path deeper than 512 keys";
      return false;
    }
    if (next == std::u16string_view::npos) break;
    remaining.remove_prefix(next + 1);
    // A separator with nothing behind it. "a\\" arrives here as "a\" after one backslash was
    // dropped; without this test the loop would simply end and accept it.
    if (remaining.empty()) {
      *message = "empty key name in the path";
      return false;
    }
  }
  *path = std::u16string(rest);
  return true;
}

// One step for Apply. Key operations carry root and path; value operations leave both unset and
// act on the key opened by the latest kOpenKey before them, so the order of the list is part of
// its meaning. The line goes into the error message when the registry refuses the step.
struct Operation {
  enum class Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue };
  Kind kind = Kind::kOpenKey;
  int line = 0;
  reg::Key root = nullptr;
  std::u16string path;  // keys
  std::u16string name;  // values
  std::uint32_t type = reg::kTypeNone;
  std::string data;
};

// Low byte first, whatever the byte order of the machine: U+20AC becomes ac 20.
void AppendUtf16Le(std::string* out, std::u16string_view text) {
  for (char16_t unit : text) {
    out->push_back(static_cast<char>(unit & 0xFF));
    out->push_back(static_cast<char>(unit >> 8));
  }
}

// The types that FinishHexValue treats as text: their data is converted from the code page in a
// REGEDIT4 file and gets a terminator when it lacks one.
bool IsStringType(std::uint32_t type) {
  return type == reg::kTypeSz || type == reg::kTypeExpandSz || type == reg::kTypeMultiSz;
}

// The reader: one state per kind of line it expects next.
class Parser {
 public:
  // Takes the lines in file order, the header first. After a false result error() tells why and
  // reading must stop; after the last line Finish must be called, since hex data may still be
  // waiting for its continuation.
  bool ReadLine(int number, std::u16string_view line);
  bool Finish(int last_line);
  const std::vector<Operation>& operations() const { return operations_; }
  const Error& error() const { return error_; }

 private:
  enum class State { kHeader, kBody, kHexContinuation };

  bool Fail(int line, std::string message) {
    error_.line = line;
    error_.message = std::move(message);
    return false;
  }
  bool ReadKeyLine(int number, std::u16string_view line);
  bool ReadValueLine(int number, std::u16string_view line);
  bool ReadQuoted(int number, std::u16string_view* rest, std::u16string* text);
  bool ExpectEndOfLine(int number, std::u16string_view rest);
  bool ReadHexPiece(int number, std::u16string_view piece);
  void FinishHexValue();

  State state_ = State::kHeader;
  bool regedit4_ = false;
  // Set by a key line that opens a key and cleared by one that deletes a key, so a value after
  // "[-HKCU\a]" is refused. Apply relies on this: it has no open key at that point.
  bool key_open_ = false;  // values may follow
  std::vector<Operation> operations_;
  // Filled by ReadValueLine with name and type, extended by ReadHexPiece and moved into
  // operations_ by FinishHexValue. Its content counts while state_ is kHexContinuation.
  Operation pending_;  // the hex value being read
  // Number of the latest line of the pending value that ended in '\', or 0 while its first line is
  // being read. ReadHexPiece uses it to tell the two cases apart.
  int pending_last_line_ = 0;
  Error error_;
};

bool Parser::ReadLine(int number, std::u16string_view raw) {
  // No part of a line may hold a NUL: the registry editor stops reading the
  // line there, so what follows it would be lost or read differently.
  if (raw.find(u'\0') != std::u16string_view::npos) return Fail(number, "NUL character in the line");
  const std::u16string_view line = Trim(raw);
  if (state_ == State::kHeader) {
    if (line == kHeader5) {
      regedit4_ = false;
    } else if (line == kHeader4) {
      regedit4_ = true;
    } else {
      return Fail(number, "the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
    }
    state_ = State::kBody;
    return true;
  }
  // Tested before the continuation state, so empty lines and comment lines between two pieces of
  // hex data are skipped and the value goes on after them.
  if (line.empty() || line.front() == u';') return true;
  if (line.front() == u'#') return Fail(number, "a line may not start with '#' (comments start with ';')");
  // Tested before '[' and '"': while hex data is open, a key line is not a new key but an invalid
  // hex byte, so a forgotten last piece is reported and not silently cut off.
  if (state_ == State::kHexContinuation) return ReadHexPiece(number, line);
  if (line.front() == u'[') return ReadKeyLine(number, line);
  if (line.front() == u'"' || line.front() == u'@') return ReadValueLine(number, line);
  return Fail(number, "expected a key in brackets or a value");
}

bool Parser::Finish(int last_line) {
  if (state_ == State::kHeader) return Fail(1, "the file is empty");
  // Reports the line that promised more data, not the end of the file, which may lie many empty
  // lines further down.
  if (state_ == State::kHexContinuation) {
    return Fail(pending_last_line_ > 0 ? pending_last_line_ : last_line,
                "hex data ends with ',\\' but no data follows");
  }
  return true;
}

// The line starts with '[' and must end with ']', so it has at least two characters and size() - 2
// cannot wrap. The last ']' closes the key, so "[HKCU\a]b]" names the key "a]b"; a comment after
// the bracket is refused.
bool Parser::ReadKeyLine(int number, std::u16string_view line) {
  if (line.back() != u']') return Fail(number, "a key line must end with ']'");
  std::u16string_view inner = line.substr(1, line.size() - 2);
  Operation operation;
  operation.line = number;
  operation.kind = Operation::Kind::kOpenKey;
  if (!inner.empty() && inner.front() == u'-') {
    operation.kind = Operation::Kind::kDeleteKey;
    inner.remove_prefix(1);
  }
  const RootName* root = nullptr;
  std::string message;
  if (!SplitKeyName(inner, &root, &operation.path, &message)) return Fail(number, message);
  // An empty path also comes from "[-HKLM\]", because SplitKeyName drops the trailing backslash.
  if (operation.kind == Operation::Kind::kDeleteKey && operation.path.empty()) {
    return Fail(number, "a whole root key is never deleted");
  }
  operation.root = root->key;
  key_open_ = operation.kind == Operation::Kind::kOpenKey;
  operations_.push_back(std::move(operation));
  return true;
}

// A quoted name or text with the escapes \\ and \"; rest starts at the
// opening quote and is left after the closing one.
bool Parser::ReadQuoted(int number, std::u16string_view* rest, std::u16string* text) {
  // Starts behind the opening quote. An escape moves i on to the escaped character, which is then
  // copied without being looked at, so \" does not end the text. Text is appended to, so the
  // caller passes an empty string.
  std::size_t i = 1;
  for (; i < rest->size(); ++i) {
    const char16_t c = (*rest)[i];
    if (c == u'"') break;
    if (c == u'\\') {
      if (i + 1 >= rest->size() || ((*rest)[i + 1] != u'\\' && (*rest)[i + 1] != u'"')) {
        return Fail(number, "unknown escape in quoted text (only \\\\ and \\\" are escapes)");
      }
      ++i;
    }
    text->push_back((*rest)[i]);
  }
  // The loop ended without meeting a closing quote.
  if (i >= rest->size()) return Fail(number, "quoted text without closing '\"'");
  rest->remove_prefix(i + 1);
  return true;
}

bool Parser::ExpectEndOfLine(int number, std::u16string_view rest) {
  rest = Trim(rest);
  if (!rest.empty() && rest.front() != u';') return Fail(number, "unexpected text after the value");
  return true;
}

bool Parser::ReadValueLine(int number, std::u16string_view line) {
  if (!key_open_) return Fail(number, "a value outside a key");
  Operation operation;
  operation.line = number;
  std::u16string_view rest = line;
  // '@' leaves the name empty, which addresses the default value of the key; a quoted empty name
  // ends up the same.
  if (rest.front() == u'@') {
    rest.remove_prefix(1);
  } else if (!ReadQuoted(number, &rest, &operation.name)) {
    return false;
  }
  if (operation.name.find(u'\0') != std::u16string::npos)
    return Fail(number, "NUL character in a value name");
  if (operation.name.size() > reg::kMaxValueNameChars) {
    return Fail(number, "value name longer than 16383 characters");
  }
  rest = Trim(rest);
  if (rest.empty() || rest.front() != u'=') return Fail(number, "expected '=' after the value name");
  rest = Trim(rest.substr(1));
  if (rest.empty()) return Fail(number, "missing value data after '='");

  if (rest.front() == u'-') {
    operation.kind = Operation::Kind::kDeleteValue;
    if (!ExpectEndOfLine(number, rest.substr(1))) return false;
    operations_.push_back(std::move(operation));
    return true;
  }
  operation.kind = Operation::Kind::kSetValue;
  if (rest.front() == u'"') {
    std::u16string text;
    if (!ReadQuoted(number, &rest, &text) || !ExpectEndOfLine(number, rest)) return false;
    operation.type = reg::kTypeSz;
    AppendUtf16Le(&operation.data, text);
    // The length is given explicitly because a view made from the bare literal would stop at the
    // NUL and be empty. With it "ab" is stored as 61 00 62 00 00 00.
    AppendUtf16Le(&operation.data, std::u16string_view(u"\0", 1));
    operations_.push_back(std::move(operation));
    return true;
  }
  if (StartsWithIgnoringAsciiCase(rest, u"dword:")) {
    rest.remove_prefix(6);
    std::uint32_t value = 0;
    std::size_t digits = 0;
    // Stops at the first character that is not a hex digit, and a ninth digit fails, so value
    // cannot lose its high bits. "dword:1f" gives 0x1f; a blank right after the colon counts as no
    // digits.
    for (; digits < rest.size() && HexDigit(rest[digits]) >= 0; ++digits) {
      if (digits == 8) return Fail(number, "dword: takes one to eight hexadecimal digits");
      value = (value << 4) | static_cast<std::uint32_t>(HexDigit(rest[digits]));
    }
    if (digits == 0) return Fail(number, "dword: takes one to eight hexadecimal digits");
    if (!ExpectEndOfLine(number, rest.substr(digits))) return false;
    operation.type = reg::kTypeDword;
    // Stored low byte first: 0x1f becomes 1f 00 00 00.
    for (int shift = 0; shift < 32; shift += 8)
      operation.data.push_back(static_cast<char>((value >> shift) & 0xFF));
    operations_.push_back(std::move(operation));
    return true;
  }
  if (StartsWithIgnoringAsciiCase(rest, u"hex")) {
    rest.remove_prefix(3);
    // Plain "hex:" is binary data; a number in brackets replaces the type below.
    operation.type = reg::kTypeBinary;
    if (!rest.empty() && rest.front() == u'(') {
      const std::size_t close = rest.find(u')');
      // '(' stands at index 0, so close - 1 is the number of digits: 1 means "()", and more than 9
      // means over eight digits, which would not fit the 32-bit type.
      if (close == std::u16string_view::npos || close == 1 || close > 9) {
        return Fail(number, "hex(N): needs a type number of one to eight hexadecimal digits");
      }
      std::uint32_t type = 0;
      for (std::size_t i = 1; i < close; ++i) {
        const int digit = HexDigit(rest[i]);
        if (digit < 0) return Fail(number, "hex(N): needs a type number of one to eight hexadecimal digits");
        type = (type << 4) | static_cast<std::uint32_t>(digit);
      }
      operation.type = type;
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != u':') return Fail(number, "expected ':' after hex");
    rest.remove_prefix(1);
    pending_ = std::move(operation);
    // Must be set before the piece is read: when the data ends on this same line, FinishHexValue
    // sets the state back to kBody, and setting it afterwards would undo that.
    state_ = State::kHexContinuation;
    return ReadHexPiece(number, rest);
  }
  return Fail(number, "unknown value data (expected \"text\", dword:, hex: or -)");
}

// One line's piece of hex data: bytes separated by commas, ending in ",\"
// when the data goes on, and perhaps a comment.
bool Parser::ReadHexPiece(int number, std::u16string_view piece) {
  const std::size_t comment = piece.find(u';');
  if (comment != std::u16string_view::npos) piece = piece.substr(0, comment);
  piece = Trim(piece);
  bool continues = false;
  if (!piece.empty() && piece.back() == u'\\') {
    continues = true;
    piece = Trim(piece.substr(0, piece.size() - 1));
    // A continuation line with no byte before its '\' is one the registry
    // editor drops the whole value for.
    if (piece.empty() && pending_last_line_ > 0) {
      return Fail(number, "a continuation line of hex data holds only '\\'");
    }
    // Piece is empty here for "hex:\", where the data starts on the next line. Otherwise the comma
    // before the '\' is removed, so that "01,02,\" is read below as "01,02".
    if (!piece.empty()) {
      if (piece.back() != u',') return Fail(number, "expected ',' before the '\\' that continues hex data");
      piece.remove_suffix(1);
      if (piece.empty()) return Fail(number, "invalid hex byte");
    }
  }
  // Reads byte by byte; one digit is enough, so "1,ff" gives 01 ff. An empty piece skips the loop,
  // which makes "hex:" a value with no data.
  while (!piece.empty()) {
    const std::size_t comma = piece.find(u',');
    const std::u16string_view token = Trim(piece.substr(0, comma));
    if (token.empty() || token.size() > 2 || HexDigit(token[0]) < 0 ||
        (token.size() == 2 && HexDigit(token[1]) < 0)) {
      return Fail(number, "invalid hex byte \"" + Utf16ToUtf8(token) + "\"");
    }
    int byte = HexDigit(token[0]);
    if (token.size() == 2) byte = byte * 16 + HexDigit(token[1]);
    pending_.data.push_back(static_cast<char>(byte));
    if (comma == std::u16string_view::npos) break;
    piece.remove_prefix(comma + 1);
    // A comma promises another byte. The comma before a '\' is already gone, so what is left here
    // is a line such as "01," with no continuation.
    if (piece.empty()) return Fail(number, "hex data ends with ','");
  }
  // The state stays kHexContinuation, and the line number marks that the next piece is no longer
  // the first.
  if (continues) {
    pending_last_line_ = number;
    return true;
  }
  FinishHexValue();
  return true;
}

void Parser::FinishHexValue() {
  Operation operation = std::move(pending_);
  // The reset, together with the zeroed line number, keeps type, data and position of this value
  // out of the next one.
  pending_ = Operation();
  pending_last_line_ = 0;
  state_ = State::kBody;
  if (IsStringType(operation.type)) {
    // In a REGEDIT4 file the bytes are Windows-1252 text: 80, the euro sign, becomes ac 20. This
    // must happen before the terminator is looked for: 61 00 becomes 61 00 00 00 and is complete,
    // while the unconverted bytes would seem to lack a terminator.
    if (regedit4_) {
      std::string converted;
      AppendUtf16Le(&converted, Windows1252ToUtf16(operation.data));
      operation.data = std::move(converted);
    }
    // Odd-sized data counts by its last two bytes too, so that what export
    // wrote for such a value comes back unchanged. Empty data stays empty,
    // as the registry editor keeps it.
    const std::string& data = operation.data;
    // For example 61 00 gets two zero bytes and becomes 61 00 00 00, while the odd-sized 61 00 00
    // already ends in two and stays as it is.
    const bool ends_in_nul = data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0;
    if (!data.empty() && !ends_in_nul) operation.data.append(2, '\0');
  }
  operations_.push_back(std::move(operation));
}

// The file's bytes as UTF-16 text.
bool DecodeFile(std::string_view bytes, std::u16string* text, Error* error) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) {
      *error = {0, "the UTF-16 file has an odd number of bytes"};
      return false;
    }
    text->resize(bytes.size() / 2);
    for (std::size_t i = 0; i < text->size(); ++i) {
      (*text)[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return true;
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    *error = {0, "UTF-16 big-endian files are not supported (use UTF-16LE or UTF-8)"};
    return false;
  }
  // A UTF-8 mark settles the encoding, so the fallback to the code page below is then closed.
  bool bom = false;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    bom = true;
  }
  std::size_t bad_offset = 0;
  if (Utf8ToUtf16(bytes, text, &bad_offset)) return true;
  // A REGEDIT4 file is often in the Windows code page rather than in UTF-8.
  if (!bom && bytes.substr(0, kHeader4.size()) == "REGEDIT4") {
    *text = Windows1252ToUtf16(bytes);
    return true;
  }
  // Counts the line ends before the bad byte. The offset starts after a removed mark, which holds
  // no line end, so the number still fits the file.
  int line = 1;
  for (std::size_t i = 0; i < bad_offset; ++i) line += bytes[i] == '\n' ? 1 : 0;
  *error = {line, "the file is not valid UTF-8"};
  return false;
}

// Runs the operations in file order inside one CallScope. Current is the key that value operations
// write to; the parser guarantees a key line before the first value and after a deleted key.
bool Apply(const std::vector<Operation>& operations, Error* error) {
  reg::CallScope scope;
  reg::ScopedKey current;
  auto fail = [&](const Operation& operation, const char* what, long rc) {
    current.reset();
    // A file is applied whole or not at all, also when the registry refuses a
    // write half way (a full disk): what was written is undone where the
    // registry can hold it back.
    scope.Abandon();
    *error = {operation.line, std::string(what) + RegistryError(rc)};
    return false;
  };
  for (const Operation& operation : operations) {
    long rc = reg::kOk;
    switch (operation.kind) {
      case Operation::Kind::kOpenKey:
        current.reset();
        rc = reg::CreateKey(operation.root, operation.path.c_str(), kReadWrite, &current);
        if (rc != reg::kOk) return fail(operation, "cannot create the key", rc);
        break;
      case Operation::Kind::kDeleteKey:
        // The open key may lie inside the tree about to be deleted, so it is closed first.
        current.reset();
        rc = reg::DeleteKeyTree(operation.root, operation.path.c_str());
        // A key that is already missing is the result the file asks for, so the same file can be
        // imported twice. Deleting a value follows the same rule.
        if (rc != reg::kOk && rc != reg::kFileNotFound) return fail(operation, "cannot delete the key", rc);
        break;
      case Operation::Kind::kSetValue:
        rc = reg::SetValue(current.get(), operation.name.c_str(), operation.type, operation.data.data(),
                           static_cast<std::uint32_t>(operation.data.size()));
        if (rc != reg::kOk) return fail(operation, "cannot set the value", rc);
        break;
      case Operation::Kind::kDeleteValue:
        rc = reg::DeleteValue(current.get(), operation.name.c_str());
        if (rc != reg::kOk && rc != reg::kFileNotFound) return fail(operation, "cannot delete the value", rc);
        break;
    }
  }
  // The last key is closed before the unit of work is committed.
  current.reset();
  // Only a unit of work that the registry kept counts as applied.
  const long rc = scope.Commit();
  if (rc != reg::kOk) {
    *error = {0, "the registry did not keep the changes" + RegistryError(rc)};
    return false;
  }
  return true;
}

// ---- Export ----

std::u16string Quoted(std::u16string_view text) {
  // The counterpart of ReadQuoted: C:\a is written as "C:\\a" and read back unchanged.
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// A REG_SZ is written as "text" only when that text gives back the same
// bytes: one terminating NUL, no NUL, CR or LF inside, and well-formed
// UTF-16 (the UTF-8 form could not carry a lone surrogate).
bool AsPlainText(const std::string& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string units(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                     (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  }
  // Takes off the one terminator. A second NUL stays inside and fails the test below, so such a
  // value is written as hex. Two zero bytes alone are the empty text "".
  if (units.back() != u'\0') return false;
  units.pop_back();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (c == u'\0' || c == u'\r' || c == u'\n') return false;
    // A high surrogate needs a low one right after it, and the pair is passed over together; a low
    // one met on its own is therefore stray.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  *text = std::move(units);
  return true;
}

// Writes a fixed number of digits, highest first: 0x1f with two digits uses shifts 4 and 0 and
// gives "1f"; with eight it gives "0000001f".
void AppendHex(std::u16string* out, unsigned value, int digits) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kDigits[(value >> shift) & 0xF]);
}

// Hex data wrapped as the registry editor wraps it: lines of at most 80
// columns, continued with ",\" and two blanks.
void AppendHexData(std::u16string* out, std::size_t column, const std::string& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    AppendHex(out, static_cast<unsigned char>(data[i]), 2);
    column += 2;
    if (i + 1 < data.size()) {
      out->push_back(u',');
      ++column;
      // At column 76 there is room for one more byte, its comma and the '\', which makes 80. A
      // continuation line starts at column 2 and takes three columns a byte, so it breaks after 25
      // bytes at column 77.
      if (column > 76) {
        out->append(u"\\\n  ");
        column = 2;
      }
    }
  }
}

void AppendValue(std::u16string* out, std::u16string_view name, std::uint32_t type, const std::string& data) {
  // Remembered so that the columns taken by name and type are counted when the hex data is
  // wrapped.
  const std::size_t line_start = out->size();
  if (name.empty()) {
    out->push_back(u'@');
  } else {
    out->append(Quoted(name));
  }
  out->push_back(u'=');
  std::u16string text;
  if (type == reg::kTypeSz && AsPlainText(data, &text)) {
    out->append(Quoted(text));
  } else if (type == reg::kTypeDword && data.size() == 4) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[i]);
    out->append(u"dword:");
    AppendHex(out, value, 8);
  } else {
    if (type == reg::kTypeBinary) {
      out->append(u"hex:");
    } else {
      out->append(u"hex(");
      // Finds the fewest digits that hold the type: 0 and 2 need one, 0x10 needs two. The bound of
      // 8 also keeps the shift below 32 bits.
      int digits = 1;
      while (digits < 8 && (type >> (digits * 4)) != 0) ++digits;
      AppendHex(out, type, digits);
      out->append(u"):");
    }
    AppendHexData(out, out->size() - line_start, data);
  }
  out->push_back(u'\n');
}

// What stops a key from being exported: nothing, the system refusing to let
// it be read (the key can be left out), or any other error.
enum class KeyExport { kDone, kRefused, kFailed };

KeyExport Refusal(long rc) {
  return rc == reg::kAccessDenied || rc == reg::kInvalidHandle ? KeyExport::kRefused : KeyExport::kFailed;
}

struct ExportedValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::string data;
};

// What one export reuses from key to key: the values of one key.
struct ExportBuffers {
  // One vector serves the whole recursion. That works because ExportKey has written a key's values
  // out before it goes down into a subkey, which clears the vector.
  std::vector<ExportedValue> values;
};

// Appends the key, its values and then its subkeys, depth first. When it does not return kDone the
// text may hold a half-written key; the caller must cut it off or drop the text. KRefused comes
// from reading this key's own values or subkey names, before any subkey was visited.
KeyExport ExportKey(reg::Key key, const std::u16string& full_name, std::u16string* out, Error* error,
                    std::vector<std::u16string>* left_out, ExportBuffers& buffers) {
  out->append(u"[" + full_name + u"]\n");
  // The system gives values in the order it keeps them (on Windows, the
  // order of their creation); the text lists them in the registry's order of
  // names, so that the same values always give the same text.
  std::vector<ExportedValue>& listed = buffers.values;
  listed.clear();
  reg::ValueIterator values(key);
  while (values.Next()) {
    listed.push_back({std::u16string(values.Name()), values.Type(),
                      std::string(values.Data().begin(), values.Data().end())});
  }
  if (values.Status() != reg::kOk) {
    *error = {0, "cannot read the values of " + Utf16ToUtf8(full_name) + RegistryError(values.Status())};
    return Refusal(values.Status());
  }
  std::stable_sort(listed.begin(), listed.end(), [](const ExportedValue& a, const ExportedValue& b) {
    return reg::NameBefore(a.name, b.name);
  });
  for (const ExportedValue& value : listed) AppendValue(out, value.name, value.type, value.data);
  out->push_back(u'\n');

  // Local, unlike the values, because the loop below is still walking this list while the
  // recursion runs.
  std::vector<std::u16string> subkeys;
  reg::SubkeyIterator names(key);
  while (names.Next()) subkeys.emplace_back(names.Name());
  if (names.Status() != reg::kOk) {
    *error = {0, "cannot read the subkeys of " + Utf16ToUtf8(full_name) + RegistryError(names.Status())};
    return Refusal(names.Status());
  }
  std::stable_sort(subkeys.begin(), subkeys.end(),
                   [](const std::u16string& a, const std::u16string& b) { return reg::NameBefore(a, b); });
  for (const std::u16string& subkey_name : subkeys) {
    const std::u16string subkey_full_name = full_name + u"\\" + subkey_name;
    // The length to return to if this subkey is refused after its heading was already written.
    const std::size_t written = out->size();
    reg::ScopedKey subkey;
    const long rc = reg::OpenKey(key, subkey_name.c_str(), reg::kKeyRead, &subkey);
    KeyExport result = KeyExport::kDone;
    if (rc != reg::kOk) {
      *error = {0, "cannot open " + Utf16ToUtf8(subkey_full_name) + RegistryError(rc)};
      result = Refusal(rc);
    } else {
      result = ExportKey(subkey.get(), subkey_full_name, out, error, left_out, buffers);
      subkey.reset();
    }
    if (result == KeyExport::kRefused && left_out != nullptr) {
      // Nothing of the refused key stays in the text, not even its name.
      out->resize(written);
      left_out->push_back(subkey_full_name);
      *error = {};
      continue;
    }
    // Reached also by a refused key when the caller gave no list: without a place to note the gap,
    // the whole export fails.
    if (result != KeyExport::kDone) return KeyExport::kFailed;
  }
  return KeyExport::kDone;
}

}  // namespace

bool Import(std::string_view file_bytes, Error* error) {
  Error ignored;
  if (error == nullptr) error = &ignored;
  std::u16string text;
  if (!DecodeFile(file_bytes, &text, error)) return false;
  Parser parser;
  int number = 0;
  // The bound is <= so that an empty file still yields one line, which the parser refuses for its
  // missing header. "a\n" yields "a" and then an empty rest, which is skipped below.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    ++number;
    // The final line end does not start another line.
    if (!(end == text.size() && line.empty() && number > 1)) {
      if (!parser.ReadLine(number, line)) {
        *error = parser.error();
        return false;
      }
    }
    start = end + 1;
  }
  if (!parser.Finish(number)) {
    *error = parser.error();
    return false;
  }
  // The first point where the registry is touched; a syntax error in the last line leaves it
  // unchanged.
  return Apply(parser.operations(), error);
}

bool Export(std::u16string_view key, Form form, std::string* out, Error* error,
            std::vector<std::u16string>* left_out) {
  Error ignored;
  if (error == nullptr) error = &ignored;
  const RootName* root = nullptr;
  std::u16string path;
  std::string message;
  if (!SplitKeyName(key, &root, &path, &message)) {
    *error = {0, message};
    return false;
  }
  std::u16string full_name(root->name);
  if (!path.empty()) full_name += u"\\" + path;

  reg::CallScope scope;
  reg::ScopedKey start;
  const long rc = reg::OpenKey(root->key, path.c_str(), reg::kKeyRead, &start);
  if (rc != reg::kOk) {
    *error = {0, rc == reg::kFileNotFound ? "no such key: " + Utf16ToUtf8(full_name)
                                          : "cannot open " + Utf16ToUtf8(full_name) + RegistryError(rc)};
    return false;
  }
  std::u16string text(kHeader5);
  text.append(u"\n\n");
  ExportBuffers buffers;
  // A refusal of the starting key itself is an error even with a left_out list. Out is assigned
  // further down, so a failed export leaves the caller's string as it was.
  const bool ok = ExportKey(start.get(), full_name, &text, error, left_out, buffers) == KeyExport::kDone;
  start.reset();
  if (!ok) return false;

  // The text form is UTF-8 with bare LF and no byte order mark.
  if (form == Form::kText) {
    *out = Utf16ToUtf8(text);
    return true;
  }
  // The mark ff fe is what DecodeFile recognises as UTF-16LE. In this form each '\n' built above
  // gets a CR before it.
  std::string bytes = "\xFF\xFE";
  bytes.reserve(text.size() * 2 + 256);
  for (char16_t c : text) {
    if (c == u'\n') AppendUtf16Le(&bytes, u"\r");
    AppendUtf16Le(&bytes, std::u16string_view(&c, 1));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace tvx::regtext
