#include "change_journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tvx::journal {
namespace {

constexpr char kMark[4] = {'T', 'V', 'X', 'J'};
constexpr std::size_t kHeaderBytes = 16;

void PutU32(std::string* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutText(std::string* out, const std::u16string& text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  for (const char16_t unit : text) {
    out->push_back(static_cast<char>(unit & 0xFF));
    out->push_back(static_cast<char>(unit >> 8));
  }
}

std::uint32_t Crc(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most a uInt at a time.
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
    bytes.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

// Reads the payload front to back; every read fails once past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool U8(std::uint8_t* value) {
    if (bytes_.empty()) return false;
    *value = static_cast<std::uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return true;
  }
  bool U32(std::uint32_t* value) {
    if (bytes_.size() < 4) return false;
    *value = 0;
    for (int i = 3; i >= 0; --i) *value = (*value << 8) | static_cast<std::uint8_t>(bytes_[i]);
    bytes_.remove_prefix(4);
    return true;
  }
  bool Text(std::u16string* text) {
    std::uint32_t units = 0;
    if (!U32(&units) || bytes_.size() / 2 < units) return false;
    text->resize(units);
    for (std::uint32_t i = 0; i < units; ++i) {
      (*text)[i] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes_[2 * i]) |
                                         (static_cast<std::uint8_t>(bytes_[2 * i + 1]) << 8));
    }
    bytes_.remove_prefix(2 * static_cast<std::size_t>(units));
    return true;
  }
  bool Data(std::vector<unsigned char>* data) {
    std::uint32_t size = 0;
    if (!U32(&size) || bytes_.size() < size) return false;
    data->assign(bytes_.begin(), bytes_.begin() + size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

bool KnownKind(std::uint8_t kind) {
  return kind >= reg::Change::kDeleteKey && kind <= reg::Change::kDeleteValue;
}

}  // namespace

std::string Encode(const std::vector<reg::Change>& changes) {
  std::string payload;
  PutU32(&payload, static_cast<std::uint32_t>(changes.size()));
  for (const reg::Change& change : changes) {
    payload.push_back(static_cast<char>(change.kind));
    payload.push_back(static_cast<char>(change.current_user ? 1 : 0));
    PutText(&payload, change.path);
    PutText(&payload, change.name);
    PutU32(&payload, change.type);
    PutU32(&payload, static_cast<std::uint32_t>(change.data.size()));
    payload.append(change.data.begin(), change.data.end());
  }
  std::string out(kMark, sizeof kMark);
  PutU32(&out, kVersion);
  PutU32(&out, static_cast<std::uint32_t>(payload.size()));
  PutU32(&out, Crc(payload));
  return out + payload;
}

ReadResult Decode(std::string_view bytes, std::vector<reg::Change>* changes) {
  if (bytes.size() < sizeof kMark) return ReadResult::kCutShort;
  if (std::memcmp(bytes.data(), kMark, sizeof kMark) != 0) return ReadResult::kNotAJournal;
  if (bytes.size() < kHeaderBytes) return ReadResult::kCutShort;
  Reader header(bytes.substr(sizeof kMark, kHeaderBytes - sizeof kMark));
  std::uint32_t version = 0, length = 0, crc = 0;
  header.U32(&version);
  header.U32(&length);
  header.U32(&crc);
  if (version != kVersion) return ReadResult::kUnknownVersion;
  const std::string_view payload = bytes.substr(kHeaderBytes);
  if (payload.size() != length || Crc(payload) != crc) return ReadResult::kCutShort;

  Reader read(payload);
  std::uint32_t count = 0;
  std::vector<reg::Change> decoded;
  if (!read.U32(&count)) return ReadResult::kMalformed;
  for (std::uint32_t i = 0; i < count; ++i) {
    reg::Change change;
    std::uint8_t kind = 0, root = 0;
    if (!read.U8(&kind) || !read.U8(&root) || !KnownKind(kind) || root > 1) return ReadResult::kMalformed;
    change.kind = static_cast<reg::Change::Kind>(kind);
    change.current_user = root == 1;
    if (!read.Text(&change.path) || !read.Text(&change.name) || !read.U32(&change.type) ||
        !read.Data(&change.data)) {
      return ReadResult::kMalformed;
    }
    decoded.push_back(std::move(change));
  }
  if (!read.AtEnd()) return ReadResult::kMalformed;
  *changes = std::move(decoded);
  return ReadResult::kOk;
}

const char* Describe(ReadResult result) {
  switch (result) {
    case ReadResult::kOk:
      return "whole";
    case ReadResult::kCutShort:
      return "cut short or damaged (its length or checksum does not match)";
    case ReadResult::kUnknownVersion:
      return "of a version of the journal this build cannot read";
    case ReadResult::kNotAJournal:
      return "not a journal";
    case ReadResult::kMalformed:
      return "not readable as changes although its length and checksum match";
  }
  return "unreadable";
}

}  // namespace tvx::journal
