// The machine store behind the registry interface: Windows' name rules,
// limits, handles, transactions and what happens when the store is busy or
// unusable.
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <regtext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tvx/machine_store.h>
#include <tvx/registry.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvx::reg {
namespace {

constexpr std::uint32_t kReadWrite = kKeyRead | kKeyWrite;

// Another process on the same store, driven over pipes: it answers each
// command byte with the registry result it got.
class Peer {
 public:
  enum Command : char {
    kHoldScope = 'h',
    kEndScope = 'e',
    kOpenScopedB = 'o',
    kSetKeptValue = 'v',
    kQuit = 'q'
  };

  // The caller must not have the store open: a connection does not cross fork.
  explicit Peer(const std::string& db_path) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      Serve(db_path, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~Peer() {
    if (pid_ <= 0) return;
    Ask(kQuit);
    ::close(to_child_);
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  long Ask(Command command) {
    long result = -1;
    if (::write(to_child_, &command, 1) != 1) return -1;
    if (::read(from_child_, &result, sizeof result) != sizeof result) return -1;
    return result;
  }

 private:
  [[noreturn]] static void Serve(const std::string& db_path, int in, int out) {
    store::SetPath(db_path);
    store::SetBusyTimeoutMs(200);
    CallScope* scope = nullptr;
    char command = 0;
    while (::read(in, &command, 1) == 1) {
      long result = kOk;
      Key key = nullptr;
      switch (command) {
        case kHoldScope:
          scope = new CallScope;
          result = OpenKey(LocalMachine(), u"", kKeyRead, &key);  // the scope's transaction is open
          break;
        case kEndScope:
          delete scope;
          scope = nullptr;
          break;
        case kOpenScopedB:
          result = OpenKey(LocalMachine(), u"scoped\\b", kKeyRead, &key);
          break;
        case kSetKeptValue: {  // kept\v = 2
          const std::uint32_t value = 2;
          result = OpenKey(LocalMachine(), u"kept", kKeyRead | kKeyWrite, &key);
          if (result == kOk) result = SetValue(key, u"v", kTypeDword, &value, sizeof value);
          break;
        }
        default:
          break;
      }
      if (key != nullptr) CloseKey(key);
      if (::write(out, &result, sizeof result) != sizeof result || command == kQuit) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// An ASCII name as text for messages.
std::string Narrow(std::u16string_view name) {
  std::string text;
  for (char16_t unit : name) text.push_back(static_cast<char>(unit));
  return text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_path_ = (dir_ / "state" / "machine.db").string();
    store::SetBusyTimeoutMs(5000);
    store::SetPath(db_path_);
  }
  void TearDown() override {
    store::SetPath((dir_ / "closed.db").string());  // lets go of the file
    std::filesystem::remove_all(dir_);
  }

  Key Create(const std::u16string& path, Key parent = LocalMachine()) {
    Key key = nullptr;
    EXPECT_EQ(CreateKey(parent, path.c_str(), kReadWrite, &key), kOk) << "creating key";
    keys_.push_back(key);
    return key;
  }
  long Open(const std::u16string& path, std::uint32_t access, Key* key, Key parent = LocalMachine()) {
    const long rc = OpenKey(parent, path.c_str(), access, key);
    if (rc == kOk) keys_.push_back(*key);
    return rc;
  }
  static std::vector<std::u16string> SubkeyNames(Key key) {
    std::vector<std::u16string> names;
    char16_t name[kMaxKeyNameChars + 1];
    for (std::uint32_t i = 0;; ++i) {
      std::uint32_t chars = kMaxKeyNameChars + 1;
      const long rc = EnumKey(key, i, name, &chars);
      if (rc != kOk) {
        EXPECT_EQ(rc, kNoMoreItems);
        return names;
      }
      names.emplace_back(name, chars);
    }
  }
  static std::vector<std::u16string> ValueNames(Key key) {
    std::vector<std::u16string> names;
    std::vector<char16_t> name(kMaxValueNameChars + 1);
    for (std::uint32_t i = 0;; ++i) {
      std::uint32_t chars = static_cast<std::uint32_t>(name.size());
      const long rc = EnumValue(key, i, name.data(), &chars, nullptr, nullptr, nullptr);
      if (rc != kOk) {
        EXPECT_EQ(rc, kNoMoreItems);
        return names;
      }
      names.emplace_back(name.data(), chars);
    }
  }
  static long SetDword(Key key, const char16_t* name, std::uint32_t value) {
    return SetValue(key, name, kTypeDword, &value, sizeof value);
  }
  static std::uint32_t Dword(Key key, const char16_t* name) {
    std::uint32_t value = 0xDEADBEEF;
    std::uint32_t size = sizeof value;
    EXPECT_EQ(QueryValue(key, name, nullptr, &value, &size), kOk);
    return value;
  }
  void TearDownKeys() {
    for (Key key : keys_) CloseKey(key);
    keys_.clear();
  }
  ~StoreTest() override { TearDownKeys(); }

  std::filesystem::path dir_;
  std::string db_path_;
  std::vector<Key> keys_;
};

TEST_F(StoreTest, NamesCompareUpperCasedBeyondAsciiAndKeepTheirCase) {
  struct Case {
    std::u16string created;
    std::u16string other_case;
  };
  const Case cases[] = {
      {u"software\\Vellmar", u"SOFTWARE\\vellmar"},
      {u"grün", u"GRÜN"},
      {u"жук", u"ЖУК"},
      {u"ÿ-end", u"Ÿ-END"},                                // upper case outside Latin-1
      {u"\U00010428\U00010429", u"\U00010400\U00010401"},  // letters beyond the BMP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.created.begin(), c.created.end()));
    Key created = Create(c.created);
    ASSERT_EQ(SetDword(created, c.created.c_str(), 1), kOk);
    Key again = Create(c.other_case);  // opens, does not add a second key
    ASSERT_EQ(SetDword(again, c.other_case.c_str(), 2), kOk);
    Key opened = nullptr;
    ASSERT_EQ(Open(c.other_case, kKeyRead, &opened), kOk);
    EXPECT_EQ(Dword(opened, c.created.c_str()), 2u);
    EXPECT_EQ(ValueNames(opened), std::vector<std::u16string>{c.created});  // first spelling kept
  }
  Key root = nullptr;
  ASSERT_EQ(Open(u"", kKeyRead, &root), kOk);
  EXPECT_EQ(SubkeyNames(root),
            (std::vector<std::u16string>{u"grün", u"software", u"ÿ-end", u"жук", u"\U00010428\U00010429"}));
  Key software = nullptr;
  ASSERT_EQ(Open(u"SOFTWARE", kKeyRead, &software), kOk);
  EXPECT_EQ(SubkeyNames(software), std::vector<std::u16string>{u"Vellmar"});

  // Letters without a one-to-one upper case stay apart.
  Key s = Create(u"ß");
  Key ss = Create(u"SS");
  EXPECT_EQ(SetDword(s, u"v", 1), kOk);
  EXPECT_EQ(SetDword(ss, u"v", 2), kOk);
  EXPECT_EQ(Dword(s, u"v"), 1u);
}

TEST_F(StoreTest, EnumeratesSubkeysAndValuesByUpperCasedCodeUnits) {
  // '_' (0x5F) comes after the letters; U+FF41 (upper U+FF21) after a
  // surrogate pair (0xD801...), as UTF-16 code units order them.
  const std::u16string created[] = {u"_x", u"\uFF41", u"ж", u"b", u"\U00010428", u"Z", u"ä", u"A"};
  const std::vector<std::u16string> expected = {u"A", u"b", u"Z",          u"_x",
                                                u"ä", u"ж", u"\U00010428", u"\uFF41"};
  Key parent = Create(u"order");
  for (const std::u16string& name : created) {
    Create(name, parent);
    ASSERT_EQ(SetDword(parent, name.c_str(), 1), kOk);
  }
  EXPECT_EQ(SubkeyNames(parent), expected);
  EXPECT_EQ(ValueNames(parent), expected);
}

// Inside a call scope value enumeration continues from where its last step
// stood; whatever is written between steps, every step gives what the same
// index gives outside a scope, where each step counts from the start.
TEST_F(StoreTest, ValueEnumerationInsideAScopeAnswersAsByIndex) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> indices;
    std::function<void(Key key, Key other)> between;  // after the fourth step
  };
  const auto set = [](const char16_t* name, std::uint32_t value) {
    return [=](Key key, Key) { SetDword(key, name, value); };
  };
  const Case cases[] = {
      {"each index once", {0, 1, 2, 3, 4, 5, 6, 7}, [](Key, Key) {}},
      {"each index twice, as the .reg writer asks", {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, [](Key, Key) {}},
      {"back and ahead", {0, 1, 2, 5, 1, 2, 7, 6, 7}, [](Key, Key) {}},
      {"a new name before the last step", {0, 1, 2, 3, 4, 5, 6, 7}, set(u"a", 9)},
      {"a new name after it", {0, 1, 2, 3, 4, 5, 6, 7}, set(u"z", 9)},
      {"the same index after a new name", {0, 1, 2, 3, 3, 4}, set(u"a", 9)},
      {"new data of the last name", {0, 1, 2, 3, 3, 4}, set(u"v3", 9)},
      {"the last name deleted", {0, 1, 2, 3, 3, 4, 5, 6}, [](Key key, Key) { DeleteValue(key, u"v3"); }},
      {"an earlier name deleted", {0, 1, 2, 3, 4, 5, 6}, [](Key key, Key) { DeleteValue(key, u"V0"); }},
      {"another key written", {0, 1, 2, 3, 4, 5}, [](Key, Key other) { SetDword(other, u"a", 1); }},
      {"another key's tree deleted",
       {0, 1, 2, 3, 4, 5},
       [](Key, Key) { DeleteKeyTree(LocalMachine(), u"enum_other"); }},
      {"the key itself deleted", {0, 1, 2, 3, 4}, [](Key, Key) { DeleteKeyTree(LocalMachine(), u"enum"); }},
  };
  const auto run = [&](const Case& test, bool in_scope) {
    DeleteKeyTree(LocalMachine(), u"enum");
    DeleteKeyTree(LocalMachine(), u"enum_other");
    std::vector<std::string> steps;
    std::optional<CallScope> scope;
    if (in_scope) scope.emplace();
    Key key = Create(u"enum");
    Key other = Create(u"enum_other");
    for (char16_t digit = u'0'; digit < u'6'; ++digit) {
      SetDword(key, std::u16string{u'v', digit}.c_str(), static_cast<std::uint32_t>(digit - u'0'));
    }
    SetValue(key, u"", kTypeSz, nullptr, 0);  // the default value: an empty name first, with no data
    for (std::size_t step = 0; step < test.indices.size(); ++step) {
      if (step == 4) test.between(key, other);
      char16_t name[8];
      std::uint32_t chars = 8;
      std::uint32_t value = 0;
      std::uint32_t size = sizeof value;
      const long rc = EnumValue(key, test.indices[step], name, &chars, nullptr, &value, &size);
      steps.push_back(rc != kOk ? "error " + std::to_string(rc)
                                : Narrow(std::u16string_view(name, chars)) + "=" + std::to_string(value));
    }
    return steps;
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(run(test, true), run(test, false));
  }
}

// Inside a call scope the store keeps the values it read or wrote; every
// write, through any handle and through the settings library as well, must
// show in the next read, exactly as outside a scope, where each read goes to
// the file.
TEST_F(StoreTest, ValuesReadInsideAScopeFollowEveryWrite) {
  const std::string big(5000, 'b');  // larger than what a scope keeps
  const auto run = [&](bool in_scope) {
    DeleteKeyTree(LocalMachine(), u"kept");
    std::vector<std::string> seen;
    std::optional<CallScope> scope;
    if (in_scope) scope.emplace();
    Key a = Create(u"kept");
    Key b = nullptr;
    EXPECT_EQ(Open(u"KEPT", kReadWrite, &b), kOk);
    Key read_only = nullptr;
    EXPECT_EQ(Open(u"kept", kKeyRead, &read_only), kOk);
    SetDword(a, u"v", 1);
    const auto look = [&](const char* after) {
      for (const char16_t* name : {u"v", u"W"}) {
        std::uint32_t type = 0;
        char data[8] = {};
        std::uint32_t size = sizeof data;
        const long rc = QueryValue(a, name, &type, data, &size);
        std::string line = std::string(after) + ": " + std::to_string(rc) + " type " + std::to_string(type) +
                           " size " + std::to_string(size) + " ";
        if (rc == kOk) line.append(data, size);
        seen.push_back(line);
      }
    };
    const std::uint32_t two = 2;
    look("first read");
    SetValue(b, u"V", kTypeDword, &two, sizeof two);
    look("set through another handle");
    reg_setDWORDW(b, reinterpret_cast<const kx_char*>(u"v"), 3);
    look("set through the settings library");
    SetDword(a, u"v", 3);
    look("set to what it holds");
    std::uint32_t three = 3;
    SetValue(b, u"v", kTypeBinary, &three, sizeof three);
    look("same bytes, another type");
    SetValue(b, u"v", kTypeSz, "abcdefgh", 8);
    look("a value too large for the reader's buffer");
    DeleteValue(b, u"v");
    look("deleted");
    SetDword(read_only, u"v", 9);
    look("refused write");
    SetValue(b, u"w", kTypeBinary, big.data(), static_cast<std::uint32_t>(big.size()));
    look("a large value");
    SetValue(b, u"w", kTypeBinary, "small", 5);
    look("the large value made small");
    DeleteKeyTree(LocalMachine(), u"kept");
    Key again = Create(u"kept");
    SetDword(again, u"v", 7);
    look("key deleted and made again");
    return seen;
  };
  EXPECT_EQ(run(true), run(false));
}

TEST_F(StoreTest, ValuesReadInsideAScopeAreForgottenWhenItEnds) {
  store::SetPath((dir_ / "other.db").string());
  Peer peer(db_path_);
  ASSERT_TRUE(peer.started());
  store::SetPath(db_path_);
  Key key = Create(u"kept");
  ASSERT_EQ(SetDword(key, u"v", 1), kOk);
  {
    CallScope scope;
    EXPECT_EQ(Dword(key, u"v"), 1u);
  }
  ASSERT_EQ(peer.Ask(Peer::kSetKeptValue), kOk);  // another process writes between the scopes
  CallScope scope;
  EXPECT_EQ(Dword(key, u"v"), 2u);
}

TEST_F(StoreTest, RefusesWhatGoesBeyondTheLimits) {
  Key key = Create(u"limits");
  const std::u16string longest_key(kMaxKeyNameChars, u'k');
  const std::u16string longest_value(kMaxValueNameChars, u'v');
  Key out = nullptr;
  EXPECT_EQ(CreateKey(key, longest_key.c_str(), kReadWrite, &out), kOk);
  CloseKey(out);
  EXPECT_EQ(CreateKey(key, (longest_key + u"k").c_str(), kReadWrite, &out), kInvalidParameter);
  EXPECT_EQ(SetDword(key, longest_value.c_str(), 1), kOk);
  EXPECT_EQ(SetDword(key, (longest_value + u"v").c_str(), 1), kInvalidParameter);
  std::uint32_t size = 0;
  EXPECT_EQ(QueryValue(key, (longest_value + u"v").c_str(), nullptr, nullptr, &size), kInvalidParameter);

  // "limits" is one deep: 511 more reach the limit of 512.
  std::u16string deep = u"d";
  for (int i = 1; i < 511; ++i) deep += u"\\d";
  EXPECT_EQ(CreateKey(key, deep.c_str(), kReadWrite, &out), kOk);
  CloseKey(out);
  EXPECT_EQ(CreateKey(key, (deep + u"\\d").c_str(), kReadWrite, &out), kInvalidParameter);

  for (const char16_t* bad_path : {u"\\lead", u"a\\\\b", u"\\", u"a\\\\"}) {
    EXPECT_EQ(CreateKey(key, bad_path, kReadWrite, &out), kInvalidParameter);
  }
  EXPECT_EQ(CreateKey(key, u"trail\\", kReadWrite, &out), kOk);  // one trailing backslash is ignored
  CloseKey(out);
  EXPECT_EQ(Open(u"limits\\trail", kKeyRead, &out), kOk);
}

TEST_F(StoreTest, MissingKeysAndValuesLeaveOutParametersUntouched) {
  Key key = Create(u"present");
  const Key sentinel = reinterpret_cast<Key>(static_cast<std::uintptr_t>(0x1234));
  Key out = sentinel;
  EXPECT_EQ(OpenKey(LocalMachine(), u"absent\\below", kKeyRead, &out), kFileNotFound);
  EXPECT_EQ(OpenKey(key, u"absent", kKeyRead, &out), kFileNotFound);
  EXPECT_EQ(out, sentinel);

  std::uint32_t type = 77;
  std::uint32_t value = 0xDEADBEEF;
  std::uint32_t size = sizeof value;
  EXPECT_EQ(QueryValue(key, u"absent", &type, &value, &size), kFileNotFound);
  EXPECT_EQ(type, 77u);
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_EQ(size, sizeof value);
  EXPECT_EQ(DeleteValue(key, u"absent"), kFileNotFound);
  EXPECT_EQ(OpenKey(reinterpret_cast<Key>(static_cast<std::uintptr_t>(0x80000000u)), u"x", kKeyRead, &out),
            kInvalidHandle);
}

TEST_F(StoreTest, KeepsValueBytesAndTypesAndReportsSizes) {
  Key key = Create(u"values");
  const unsigned char blob[] = {0, 1, 2, 0xFF, 0};
  ASSERT_EQ(SetValue(key, u"blob", kTypeBinary, blob, sizeof blob), kOk);
  ASSERT_EQ(SetValue(key, u"", kTypeSz, u"d", 4), kOk);  // the default value
  ASSERT_EQ(SetValue(key, u"empty", 0x12345u, nullptr, 0), kOk);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(QueryValue(key, u"BLOB", &type, nullptr, &size), kOk);
  EXPECT_EQ(type, kTypeBinary);
  EXPECT_EQ(size, sizeof blob);
  unsigned char small[2] = {9, 9};
  size = sizeof small;
  EXPECT_EQ(QueryValue(key, u"blob", nullptr, small, &size), kMoreData);
  EXPECT_EQ(size, sizeof blob);
  EXPECT_EQ(small[0], 9);
  unsigned char buffer[16] = {};
  size = sizeof buffer;
  EXPECT_EQ(QueryValue(key, u"blob", nullptr, buffer, &size), kOk);
  EXPECT_EQ(std::memcmp(buffer, blob, sizeof blob), 0);

  char16_t text[4] = {};
  size = sizeof text;
  EXPECT_EQ(QueryValue(key, nullptr, &type, text, &size), kOk);
  EXPECT_EQ(type, kTypeSz);
  EXPECT_EQ(std::u16string(text), u"d");

  size = 99;
  EXPECT_EQ(QueryValue(key, u"empty", &type, buffer, &size), kOk);
  EXPECT_EQ(type, 0x12345u);
  EXPECT_EQ(size, 0u);

  // The same bytes again under another type, then the same type again.
  for (const std::uint32_t new_type : {kTypeNone, kTypeNone, kTypeBinary}) {
    ASSERT_EQ(SetValue(key, u"BLOB", new_type, blob, sizeof blob), kOk);
    size = sizeof buffer;
    EXPECT_EQ(QueryValue(key, u"blob", &type, buffer, &size), kOk);
    EXPECT_EQ(type, new_type);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"", u"blob", u"empty"})) << "keeps its spelling";
  }

  EXPECT_EQ(DeleteValue(key, u"Blob"), kOk);
  EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"", u"empty"}));

  char16_t name[3];
  std::uint32_t chars = 3;  // "empty" does not fit
  EXPECT_EQ(EnumValue(key, 1, name, &chars, nullptr, nullptr, nullptr), kMoreData);
  Create(u"values\\long_name");
  chars = 3;
  EXPECT_EQ(EnumKey(key, 0, name, &chars), kMoreData);
  chars = 3;
  EXPECT_EQ(EnumKey(key, 1, name, &chars), kNoMoreItems);
}

TEST_F(StoreTest, ReadOnlyHandleRefusesEveryWrite) {
  Key writable = Create(u"ro\\child");
  ASSERT_EQ(SetDword(writable, u"v", 1), kOk);
  Key read_only = nullptr;
  ASSERT_EQ(Open(u"ro", kKeyRead, &read_only), kOk);
  Key child = nullptr;
  ASSERT_EQ(Open(u"child", kKeyRead, &child, read_only), kOk);

  EXPECT_EQ(SetDword(child, u"v", 2), kAccessDenied);
  EXPECT_EQ(DeleteValue(child, u"v"), kAccessDenied);
  Key out = nullptr;
  EXPECT_EQ(CreateKey(read_only, u"new", kReadWrite, &out), kAccessDenied);
  EXPECT_EQ(DeleteKeyTree(read_only, u"child"), kAccessDenied);
  EXPECT_EQ(Dword(child, u"v"), 1u);
  EXPECT_EQ(SubkeyNames(read_only), std::vector<std::u16string>{u"child"});
}

TEST_F(StoreTest, DeleteKeyTreeRemovesTheSubtreeAndStaleHandlesFail) {
  Key doomed = Create(u"tree\\doomed\\deep\\deeper");
  ASSERT_EQ(SetDword(doomed, u"v", 1), kOk);
  Key kept = Create(u"tree\\kept");
  ASSERT_EQ(SetDword(kept, u"v", 1), kOk);
  Key doomed_top = Create(u"tree\\doomed");

  EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"TREE\\Doomed"), kOk);
  Key out = nullptr;
  EXPECT_EQ(OpenKey(LocalMachine(), u"tree\\doomed", kKeyRead, &out), kFileNotFound);
  EXPECT_EQ(Dword(kept, u"v"), 1u);
  EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"tree\\doomed"), kFileNotFound);

  // Handles to deleted keys fail, also when the same path is created again.
  Create(u"tree\\doomed\\deep\\deeper");
  std::uint32_t size = 0;
  EXPECT_EQ(QueryValue(doomed, u"v", nullptr, nullptr, &size), kFileNotFound);
  EXPECT_EQ(SetDword(doomed, u"v", 2), kFileNotFound);
  EXPECT_EQ(CreateKey(doomed_top, u"x", kReadWrite, &out), kFileNotFound);
  char16_t name[8];
  std::uint32_t chars = 8;
  EXPECT_EQ(EnumKey(doomed_top, 0, name, &chars), kFileNotFound);

  for (Key root : {LocalMachine(), CurrentUser()}) {
    EXPECT_EQ(DeleteKeyTree(root, u""), kAccessDenied);
    EXPECT_EQ(DeleteKeyTree(root, nullptr), kAccessDenied);
  }
  EXPECT_EQ(Open(u"tree\\kept", kKeyRead, &out), kOk);
}

TEST_F(StoreTest, CurrentUserIsARootOfItsOwn) {
  Key user = Create(u"software\\only_user", CurrentUser());
  ASSERT_EQ(SetDword(user, u"v", 1), kOk);
  Key out = nullptr;
  EXPECT_EQ(OpenKey(LocalMachine(), u"software\\only_user", kKeyRead, &out), kFileNotFound);
}

TEST_F(StoreTest, CallScopeCommitsAtTheEndOfTheOutermostScope) {
  ASSERT_EQ(store::OpenNow(nullptr), kOk);
  store::SetPath((dir_ / "other.db").string());
  Peer peer(db_path_);
  ASSERT_TRUE(peer.started());
  store::SetPath(db_path_);
  {
    CallScope outer;
    {
      CallScope inner;
      Create(u"scoped\\a");
    }
    // The inner scope neither commits nor lets go of the store.
    EXPECT_EQ(peer.Ask(Peer::kOpenScopedB), kBusy);
    Create(u"scoped\\b");
  }
  EXPECT_EQ(peer.Ask(Peer::kOpenScopedB), kOk);
  TearDownKeys();
  store::SetPath(db_path_);  // reopened: the work is in the file
  Key out = nullptr;
  EXPECT_EQ(Open(u"scoped\\a", kKeyRead, &out), kOk);
}

TEST_F(StoreTest, AnEarlyCommitIsTheOutermostScopesAndLaterCallsAreUnitsOfTheirOwn) {
  ASSERT_EQ(store::OpenNow(nullptr), kOk);
  store::SetPath((dir_ / "other.db").string());
  Peer peer(db_path_);
  ASSERT_TRUE(peer.started());
  store::SetPath(db_path_);
  {
    CallScope outer;
    {
      CallScope inner;
      Create(u"scoped\\b");
      EXPECT_EQ(inner.Commit(), kOk);  // nested: the outermost decides
    }
    EXPECT_EQ(peer.Ask(Peer::kOpenScopedB), kBusy);
    EXPECT_EQ(outer.Commit(), kOk);
    EXPECT_EQ(peer.Ask(Peer::kOpenScopedB), kOk);  // kept before the scope ends
    EXPECT_EQ(outer.Commit(), kOk);
    Create(u"scoped\\after");
  }
  {
    CallScope abandoned;
    ASSERT_EQ(abandoned.Abandon(), kOk);
    Create(u"scoped\\dropped");
    EXPECT_EQ(abandoned.Commit(), kOk);  // nothing to keep
  }
  EXPECT_EQ(CallScope().Commit(), kOk);
  TearDownKeys();
  store::SetPath(db_path_);  // reopened: what was kept is in the file
  Key out = nullptr;
  EXPECT_EQ(Open(u"scoped\\after", kKeyRead, &out), kOk);
  EXPECT_EQ(Open(u"scoped\\dropped", kKeyRead, &out), kFileNotFound);
}

TEST_F(StoreTest, KillInsideACallScopeLeavesTheStoreAsItWas) {
  Key key = Create(u"crash");
  ASSERT_EQ(SetDword(key, u"v", 1), kOk);
  TearDownKeys();
  store::SetPath((dir_ / "other.db").string());  // the child opens the store on its own
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    store::SetPath(db_path_);
    CallScope scope;
    Key in_child = nullptr;
    if (CreateKey(LocalMachine(), u"crash\new", kReadWrite, &in_child) == kOk) {
      const std::uint32_t value = 2;
      SetValue(in_child, u"v", kTypeDword, &value, sizeof value);
      DeleteKeyTree(LocalMachine(), u"crash");
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  store::SetPath(db_path_);
  Key out = nullptr;
  ASSERT_EQ(Open(u"crash", kKeyRead, &out), kOk);
  EXPECT_EQ(Dword(out, u"v"), 1u);
  EXPECT_TRUE(SubkeyNames(out).empty());
}

TEST_F(StoreTest, BusyStoreFailsCallsAfterTheBoundedWait) {
  Key key = Create(u"busy");
  ASSERT_EQ(SetDword(key, u"v", 1), kOk);
  TearDownKeys();
  store::SetPath((dir_ / "other.db").string());
  Peer peer(db_path_);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.Ask(Peer::kHoldScope), kOk);

  store::SetPath(db_path_);  // the first call opens the store, then waits and fails
  store::SetBusyTimeoutMs(200);
  const Key sentinel = reinterpret_cast<Key>(static_cast<std::uintptr_t>(0x1234));
  Key out = sentinel;
  EXPECT_EQ(OpenKey(LocalMachine(), u"busy", kKeyRead, &out), kBusy);
  ASSERT_EQ(peer.Ask(Peer::kEndScope), kOk);
  key = Create(u"busy");

  ASSERT_EQ(peer.Ask(Peer::kHoldScope), kOk);
  EXPECT_EQ(OpenKey(LocalMachine(), u"busy", kKeyRead, &out), kBusy);
  EXPECT_EQ(CreateKey(LocalMachine(), u"busy\\new", kReadWrite, &out), kBusy);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(SetDword(key, u"v", 2), kBusy);
  {
    CallScope scope;
    EXPECT_EQ(OpenKey(LocalMachine(), u"busy", kKeyRead, &out), kBusy);
    std::uint32_t size = 0;
    EXPECT_EQ(QueryValue(key, u"v", nullptr, nullptr, &size), kBusy);
  }
  ASSERT_EQ(peer.Ask(Peer::kEndScope), kOk);

  EXPECT_EQ(Dword(key, u"v"), 1u);
  EXPECT_EQ(SetDword(key, u"v", 3), kOk);
  store::SetPath(db_path_);
  EXPECT_EQ(SetDword(key, u"v", 4), kInvalidHandle);  // handles do not outlive the store they came from
}

TEST_F(StoreTest, UnusableStoreFailsEveryCallAndSaysWhy) {
  const std::filesystem::path not_a_database = dir_ / "text.db";
  std::ofstream(not_a_database) << "this is not a database, just some text that is long enough to matter\n";
  std::ofstream(dir_ / "plain_file") << "x";
  for (const std::filesystem::path& path : {not_a_database, dir_ / "plain_file" / "machine.db"}) {
    SCOPED_TRACE(path.string());
    store::SetPath(path.string());
    std::string message;
    EXPECT_EQ(store::OpenNow(&message), kBadDatabase);
    EXPECT_FALSE(message.empty());
    Key out = nullptr;
    EXPECT_EQ(CreateKey(LocalMachine(), u"x", kReadWrite, &out), kBadDatabase);
    EXPECT_EQ(OpenKey(LocalMachine(), u"x", kKeyRead, &out), kBadDatabase);
    CallScope scope;
    EXPECT_EQ(SetValue(LocalMachine(), u"x", kTypeDword, "abcd", 4), kBadDatabase);
  }
}

TEST_F(StoreTest, CreatesThePrivateFileAndFolder) {
  std::string message;
  ASSERT_EQ(store::OpenNow(&message), kOk) << message;
  EXPECT_EQ(store::Path(), db_path_);
  struct stat info {};
  ASSERT_EQ(::stat(db_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// ---- The machine key of the values protected at rest ---------------------------

class MachineKeyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store::TakeMachineKeyProblem();
  }
  static const kx_char* Kx(const char16_t* text) { return reinterpret_cast<const kx_char*>(text); }
  std::string KeyFile() const { return db_path_ + ".key"; }

  // Seals text under HKLM\secrets; true when the library says it did.
  static bool Protect(const char16_t* name, const char16_t* text) {
    const kx_hkey key = reg_createkeyW(KX_HKEY_LOCAL_MACHINE, Kx(u"secrets"));
    const bool done = key != nullptr && (reg_setstring_encW(key, Kx(name), Kx(text)) & 1) != 0;
    reg_closekeyW(key);
    return done;
  }
  // The text back, or nothing when it cannot be read.
  static std::optional<std::u16string> Unprotect(const char16_t* name) {
    const kx_hkey key = reg_openkeyW(KX_HKEY_LOCAL_MACHINE, Kx(u"secrets"));
    kx_char* text = nullptr;
    const bool read = key != nullptr && (reg_getstringW(key, Kx(name), &text, 0) & 1) != 0;
    reg_closekeyW(key);
    if (!read) return std::nullopt;
    std::u16string result(reinterpret_cast<const char16_t*>(text));
    reg_free(text);
    return result;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string WholeMachine() {
    std::string text;
    regtext::Error error;
    EXPECT_TRUE(regtext::Export(u"HKEY_LOCAL_MACHINE", regtext::Form::kText, &text, &error)) << error.message;
    return text;
  }
  // Lets go of the store (and of what the process kept of it).
  void CloseTheStore() { store::SetPath((dir_ / "closed.db").string()); }
};

TEST_F(MachineKeyTest, KeyIsAPrivateFileBesideTheStoreAndNeverInIt) {
  // The store and its journal exist already; the key file's mode does not
  // depend on the umask.
  ASSERT_EQ(SetDword(Create(u"secrets"), u"plain", 1), kOk);
  const mode_t saved_umask = ::umask(0777);
  const bool sealed = Protect(u"password", u"s3cret");
  ::umask(saved_umask);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(store::MachineKeyPath(), KeyFile());
  struct stat info {};
  ASSERT_EQ(::lstat(KeyFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, static_cast<off_t>(store::kMachineKeyBytes));
  EXPECT_EQ(Unprotect(u"password"), u"s3cret");

  const std::string key = ReadFile(KeyFile());
  std::string key_as_reg;  // as a .reg export would print it
  for (unsigned char byte : key) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x,", byte);
    key_as_reg += hex;
  }
  key_as_reg.pop_back();
  const std::string exported = WholeMachine();
  EXPECT_EQ(exported.find("MachineKey"), std::string::npos) << exported;
  EXPECT_EQ(exported.find(key_as_reg), std::string::npos);
  CloseTheStore();
  EXPECT_EQ(ReadFile(db_path_).find(key), std::string::npos);
  EXPECT_EQ(store::TakeMachineKeyProblem(), "");
}

TEST_F(MachineKeyTest, StoreWithoutItsKeyFileOpensNoProtectedValueAndSaysWhy) {
  ASSERT_TRUE(Protect(u"password", u"s3cret"));
  Key plain = Create(u"secrets");
  ASSERT_EQ(SetDword(plain, u"plain", 7), kOk);
  TearDownKeys();
  CloseTheStore();
  // A copy of the store file alone, as someone who took it would hold it.
  const std::string copy = (dir_ / "copy" / "machine.db").string();
  std::filesystem::create_directories(dir_ / "copy");
  std::filesystem::copy_file(db_path_, copy);
  store::SetPath(copy);

  EXPECT_EQ(Unprotect(u"password"), std::nullopt);
  const std::string problem = store::TakeMachineKeyProblem();
  EXPECT_NE(problem.find(copy + ".key"), std::string::npos) << problem;
  EXPECT_NE(problem.find("missing"), std::string::npos) << problem;
  EXPECT_EQ(store::TakeMachineKeyProblem(), "");
  // Nothing else is lost: plain values read, and a new secret gets a new key.
  Key key = nullptr;
  ASSERT_EQ(Open(u"secrets", kKeyRead, &key), kOk);
  EXPECT_EQ(Dword(key, u"plain"), 7u);
  ASSERT_TRUE(Protect(u"other", u"new secret"));
  EXPECT_EQ(Unprotect(u"other"), u"new secret");
  EXPECT_EQ(Unprotect(u"password"), std::nullopt);
  EXPECT_NE(ReadFile(copy + ".key"), ReadFile(KeyFile()));
}

TEST_F(MachineKeyTest, KeyFileThatIsNoKeyIsRefusedAndLeftAlone) {
  ASSERT_TRUE(Protect(u"password", u"s3cret"));
  const std::string key = ReadFile(KeyFile());
  const std::string elsewhere = (dir_ / "elsewhere.key").string();
  std::ofstream(elsewhere, std::ios::binary) << key;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"too short", [&](const std::string& path) { std::ofstream(path, std::ios::binary) << key.substr(1); }},
      {"too long", [&](const std::string& path) { std::ofstream(path, std::ios::binary) << key << 'x'; }},
      {"a symbolic link to the key",
       [&](const std::string& path) { ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0); }},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::filesystem::remove_all(KeyFile());
    test.make(KeyFile());
    std::filesystem::file_time_type before =
        std::filesystem::last_write_time(std::filesystem::is_symlink(KeyFile()) ? elsewhere : KeyFile());
    EXPECT_EQ(Unprotect(u"password"), std::nullopt);
    EXPECT_FALSE(Protect(u"password", u"replaced")) << "nothing is sealed with a key it cannot keep";
    EXPECT_NE(store::TakeMachineKeyProblem().find(KeyFile()), std::string::npos);
    EXPECT_EQ(
        std::filesystem::last_write_time(std::filesystem::is_symlink(KeyFile()) ? elsewhere : KeyFile()),
        before);
  }
  std::filesystem::remove_all(KeyFile());
  std::ofstream(KeyFile(), std::ios::binary) << key;
  EXPECT_EQ(Unprotect(u"password"), u"s3cret");
}

TEST_F(MachineKeyTest, AbandonedUnitOfWorkMakesNoKeyFile) {
  {
    CallScope scope;
    ASSERT_EQ(scope.Abandon(), kOk);
    ASSERT_TRUE(Protect(u"password", u"s3cret"));
    EXPECT_EQ(Unprotect(u"password"), u"s3cret");
    EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  }
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  ASSERT_TRUE(Protect(u"password", u"s3cret"));  // a real one makes it
  EXPECT_TRUE(std::filesystem::exists(KeyFile()));
  EXPECT_EQ(Unprotect(u"password"), u"s3cret");
}

TEST(StoreDefaultPath, FollowsTheEnvironment) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* name : {"AVCONFIG_STORE", "XDG_STATE_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value != nullptr ? value : "", value != nullptr});
  }
  ::setenv("AVCONFIG_STORE", "/x/store.db", 1);
  ::setenv("XDG_STATE_HOME", "/state", 1);
  ::setenv("HOME", "/home/admin", 1);
  EXPECT_EQ(store::DefaultPath(), "/x/store.db");
  ::unsetenv("AVCONFIG_STORE");
  EXPECT_EQ(store::DefaultPath(), "/state/trevaux/machine.db");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(store::DefaultPath(), "/home/admin/.local/state/trevaux/machine.db");
  for (const Saved& s : saved) {
    if (s.set) {
      ::setenv(s.name, s.value.c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace tvx::reg
