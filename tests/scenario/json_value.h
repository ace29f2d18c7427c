// A small strict JSON reader for what avconfig prints with --json: enough to
// prove the output parses and to look into it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::test {

// Turns one JSON text into a tree of JsonValue by recursive descent. JsonReader::Parse starts
// Value, which picks the kind of value from the next character and calls itself for array items
// and object members. The steps share the position at_, which only moves forward. The first
// failure ends the parse with false and may leave the tree partly filled. The caller passes a
// fresh JsonValue, because parsing adds to its fields without clearing them.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  bool is_null() const { return type == Type::kNull; }
  // An absent name, or a value that is no object, gives a shared null value, so lookups can be
  // chained: v["a"]["b"] is null when "a" is missing.
  const JsonValue& operator[](const std::string& name) const {
    static const JsonValue kMissing;
    const auto found = members.find(name);
    return found == members.end() ? kMissing : found->second;
  }
};

class JsonReader {
 public:
  // False when text is not exactly one JSON value (blanks around it allowed).
  static bool Parse(std::string_view text, JsonValue* value) {
    JsonReader reader(text);
    if (!reader.Value(value)) return false;
    reader.Blanks();
    // Text left after the value, as in "1 2", makes the parse fail.
    return reader.at_ == text.size();
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void Blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Skips no blanks and moves at_ only on a full match. Value has already checked that at_ lies
  // inside the text.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Without the cast, bytes of UTF-8 from 0x80 up could be negative chars and be refused as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          const unsigned code =
              static_cast<unsigned>(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
          at_ += 4;
          if (code >= 0x80) return false;  // avconfig escapes control characters only
          out->push_back(static_cast<char>(code));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool Value(JsonValue* value) {
    Blanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value->type = JsonValue::Type::kObject;
      if (Take('}')) return true;
      do {
        std::string name;
        // The order of the three steps matters: name must be filled before members[name] creates
        // the entry that Value writes to.
        if (!String(&name) || !Take(':') || !Value(&value->members[name])) return false;
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++at_;
      value->type = JsonValue::Type::kArray;
      if (Take(']')) return true;
      // A comma demands another value, so "[1,]" fails when Value meets the bracket.
      do {
        value->items.emplace_back();
        if (!Value(&value->items.back())) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      value->type = JsonValue::Type::kString;
      return String(&value->text);
    }
    // The type is not set here, as a fresh JsonValue is already null.
    if (Word("null")) return true;
    if (Word("true") || Word("false")) {
      value->type = JsonValue::Type::kBool;
      // Tells the two words apart by their last two letters: "true" ends in "ue", "false" in "se".
      value->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    // A number is an optional minus and digits. "1.5" stops at the dot, which the caller then
    // refuses.
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == start) return false;
    value->type = JsonValue::Type::kNumber;
    value->number = std::stod(std::string(text_.substr(start, at_ - start)));
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace tvx::test
