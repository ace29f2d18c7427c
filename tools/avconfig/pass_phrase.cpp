/*
 * Keeps a pass phrase as UTF-16 text in memory that is overwritten before it is freed, and loads
 * it from a file, standard input or the environment. For a file, LoadPassPhrase has ReadSecretLine
 * fill a SecretBytes buffer and FromUtf8 convert it; otherwise ReadEnvironmentSecret supplies the
 * text. A SecretText is the sole owner of its units, and a move leaves its source empty.
 */
#include "pass_phrase.h"

#include <tvx/codepage.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "host_platform.h"

namespace avconfig {
namespace {

constexpr const char* kEnvironmentVariable = "AVCONFIG_PASS_PHRASE";

// The module reads no more than 127 code units of a pass phrase; a first line
// of this many bytes holds far more than that, so the rest is never needed.
constexpr std::size_t kMaxLineBytes = 4096;

}  // namespace

SecretBytes::SecretBytes(std::size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}

// The whole capacity is wiped, since a read can leave bytes behind the end of the line.
SecretBytes::~SecretBytes() { WipeSecret(bytes_.get(), capacity_); }

SecretText::SecretText(SecretText&& other) noexcept
    : units_(std::move(other.units_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old text must be wiped first: assigning the pointer would free it with its contents
    // intact.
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
  // The wiped range starts at the new end, so its first zero is also the new terminator. Cutting
  // 200 units to 127 clears units 127 to 199.
  WipeSecret(units_.get() + max_units, (size_ - max_units) * sizeof(char16_t));
  size_ = max_units;
}

SecretText SecretText::FromUtf8(const char* bytes, std::size_t length) {
  SecretText text;
  // Never more code units than bytes, plus the terminator.
  text.capacity_ = length + 1;
  text.units_.reset(new char16_t[text.capacity_]);
  const std::string_view input(bytes, length);
  std::size_t index = 0;
  std::size_t out = 0;
  while (index < length) {
    // What is not well-formed gives U+FFFD for its first byte.
    const tvx::cp::Utf8Step step = tvx::cp::DecodeUtf8(input.substr(index));
    out += tvx::cp::EncodeUtf16(step.length != 0 ? step.code_point : tvx::cp::kReplacementCharacter,
                                text.units_.get() + out);
    // A malformed byte reports length 0; stepping over one byte keeps the loop moving.
    index += step.length != 0 ? step.length : 1;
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
    // The result is ignored on purpose: without the variable the pass phrase stays empty, and that
    // is no error.
    ReadEnvironmentSecret(kEnvironmentVariable, pass_phrase);
    return true;
  }

  // Its destructor wipes the raw line on both returns below.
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
