// The pass phrase of a command: from a file's first line, from standard
// input, or from $AVCONFIG_PASS_PHRASE; never from the command line. Every
// buffer that holds it is ours and is wiped before it is released, so no
// copy outlives the command.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace avconfig {

// A byte buffer for secrets (a pass phrase, a decrypted value) that is wiped
// when it goes.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t capacity);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();
  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
};

// A UTF-16, NUL-terminated secret that wipes itself.
class SecretText {
 public:
  SecretText() = default;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  // Decodes UTF-8 (what does not decode becomes U+FFFD) without any
  // intermediate copy.
  static SecretText FromUtf8(const char* bytes, std::size_t length);
  // Copies UTF-16 code units as they are.
  static SecretText FromUtf16(const char16_t* units, std::size_t length);

  bool present() const { return units_ != nullptr; }
  // Null when there is no pass phrase, as the module expects it then.
  const char16_t* get() const { return units_.get(); }
  std::size_t size() const { return size_; }
  // Cuts the text to its first max_units code units.
  void Truncate(std::size_t max_units);

 private:
  void Wipe();

  std::unique_ptr<char16_t[]> units_;
  std::size_t capacity_ = 0;  // in code units, terminator included
  std::size_t size_ = 0;
};

// file: the --pass-phrase-file argument ("-" for standard input). Without it
// the environment variable is used when set; else no pass phrase (an empty
// SecretText). False with error when the file cannot be read.
bool LoadPassPhrase(const std::optional<std::string>& file, SecretText* pass_phrase, std::string* error);

}  // namespace avconfig
