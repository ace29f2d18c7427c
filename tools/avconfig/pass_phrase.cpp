#include "pass_phrase.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "host_platform.h"

namespace avconfig {
namespace {

constexpr const char* kEnvironmentVariable = "AVCONFIG_PASS_PHRASE";

// The module reads no more than 127 code units of a pass phrase; a first line
// of this many bytes holds far more than that, so the rest is never needed.
constexpr std::size_t kMaxLineBytes = 4096;

constexpr char32_t kReplacement = 0xFFFD;

// One code point of UTF-8 at bytes[*index]; advances *index. Malformed,
// overlong and surrogate sequences give U+FFFD for their first byte.
char32_t DecodeOne(const unsigned char* bytes, std::size_t length, std::size_t* index) {
  const unsigned char lead = bytes[*index];
  std::size_t count = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++*index;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    count = 1, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 2, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 3, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    ++*index;
    return kReplacement;
  }
  if (*index + count >= length) {
    ++*index;
    return kReplacement;
  }
  for (std::size_t i = 1; i <= count; ++i) {
    const unsigned char next = bytes[*index + i];
    if ((next & 0xC0) != 0x80) {
      ++*index;
      return kReplacement;
    }
    code_point = (code_point << 6) | (next & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    ++*index;
    return kReplacement;
  }
  *index += count + 1;
  return code_point;
}

}  // namespace

SecretBytes::SecretBytes(std::size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}

SecretBytes::~SecretBytes() { WipeSecret(bytes_.get(), capacity_); }

SecretText::SecretText(SecretText&& other) noexcept
    : units_(std::move(other.units_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    Wipe();
    units_ = std::move(other.units_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::~SecretText() { Wipe(); }

void SecretText::Wipe() {
  if (units_ != nullptr) WipeSecret(units_.get(), capacity_ * sizeof(char16_t));
  units_.reset();
  capacity_ = 0;
  size_ = 0;
}

void SecretText::Truncate(std::size_t max_units) {
  if (units_ == nullptr || size_ <= max_units) return;
  WipeSecret(units_.get() + max_units, (size_ - max_units) * sizeof(char16_t));
  size_ = max_units;
}

SecretText SecretText::FromUtf8(const char* bytes, std::size_t length) {
  SecretText text;
  // Never more code units than bytes, plus the terminator.
  text.capacity_ = length + 1;
  text.units_.reset(new char16_t[text.capacity_]);
  const auto* input = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t index = 0;
  std::size_t out = 0;
  while (index < length) {
    char32_t code_point = DecodeOne(input, length, &index);
    if (code_point < 0x10000) {
      text.units_[out++] = static_cast<char16_t>(code_point);
    } else {
      code_point -= 0x10000;
      text.units_[out++] = static_cast<char16_t>(0xD800 + (code_point >> 10));
      text.units_[out++] = static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    }
  }
  text.units_[out] = u'\0';
  text.size_ = out;
  return text;
}

SecretText SecretText::FromUtf16(const char16_t* units, std::size_t length) {
  SecretText text;
  text.capacity_ = length + 1;
  text.units_.reset(new char16_t[text.capacity_]);
  std::copy(units, units + length, text.units_.get());
  text.units_[length] = u'\0';
  text.size_ = length;
  return text;
}

bool LoadPassPhrase(const std::optional<std::string>& file, SecretText* pass_phrase, std::string* error) {
  *pass_phrase = SecretText();
  if (!file.has_value()) {
    ReadEnvironmentSecret(kEnvironmentVariable, pass_phrase);
    return true;
  }

  SecretBytes line(kMaxLineBytes);
  std::size_t length = 0;
  std::string reason;
  if (!ReadSecretLine(*file, line.data(), line.capacity(), &length, &reason)) {
    *error = "cannot read the pass phrase from " + (*file == "-" ? std::string("standard input") : *file) +
             ": " + reason;
    return false;
  }
  *pass_phrase = SecretText::FromUtf8(line.data(), length);
  return true;
}

}  // namespace avconfig
