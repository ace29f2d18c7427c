// The machine store behind the registry interface: Windows' name rules,
// limits, handles and values.
#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unit/store_fixture.h"

namespace tvx::reg {
namespace {

// Checks the registry calls against a real store file: how names compare and sort, which sizes and
// depths are refused, what a failed call leaves alone, and how handles behave once closed or once
// their key is deleted. The tests write through one handle or spelling and read back through
// another, so a match shows that both reach the same key. Two tests run the same steps with and
// without a CallScope and compare the transcripts, which makes the run outside a scope the measure
// for the one inside. One test has a second process write between two scopes.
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
    // The whole path serves as the value's name too. In the first case that name holds a
    // backslash, which divides a key path but is an ordinary character in a value name.
    ASSERT_EQ(SetDword(created, c.created.c_str(), 1), kOk);
    Key again = Create(c.other_case);  // opens, does not add a second key
    ASSERT_EQ(SetDword(again, c.other_case.c_str(), 2), kOk);
    Key opened = nullptr;
    ASSERT_EQ(Open(c.other_case, kKeyRead, &opened), kOk);
    // For u"grün", 1 was written under that spelling and then 2 under u"GRÜN". Reading 2 under the
    // first spelling shows that both the key and the value were found again, not added.
    EXPECT_EQ(Dword(opened, c.created.c_str()), 2u);
    EXPECT_EQ(ValueNames(opened), std::vector<std::u16string>{c.created});  // first spelling kept
  }
  Key root = nullptr;
  ASSERT_EQ(Open(u"", kKeyRead, &root), kOk);
  // The order follows the first upper-cased unit: G is 0x47, S 0x53, Ÿ 0x178, Ж 0x416, and the
  // last name starts with the surrogate 0xD801.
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
  // Had ß matched SS, the write of 2 would have replaced this 1.
  EXPECT_EQ(Dword(s, u"v"), 1u);
}

TEST_F(StoreTest, EnumeratesSubkeysAndValuesByUpperCasedCodeUnits) {
  // '_' (0x5F) comes after the letters; U+FF41 (upper U+FF21) after a
  // surrogate pair (0xD801...), as UTF-16 code units order them.
  const std::u16string created[] = {u"_x", u"\uFF41", u"ж", u"b", u"\U00010428", u"Z", u"ä", u"A"};
  // u"b" counts as B (0x42) and so stands between A and Z; its own unit 0x62 would put it after
  // '_'. Likewise u"ä" counts as 0xC4.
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
  // The returned function runs long after this call is over, so it captures name and value by
  // copy.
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
    // Each run starts from nothing, whatever the run before left behind. On the first run there is
    // no such key yet, so the result is not checked.
    DeleteKeyTree(LocalMachine(), u"enum");
    DeleteKeyTree(LocalMachine(), u"enum_other");
    std::vector<std::string> steps;
    // Optional, so that the same steps run with or without a scope. It ends when run returns,
    // before another run begins.
    std::optional<CallScope> scope;
    if (in_scope) scope.emplace();
    Key key = Create(u"enum");
    Key other = Create(u"enum_other");
    for (char16_t digit = u'0'; digit < u'6'; ++digit) {
      SetDword(key, std::u16string{u'v', digit}.c_str(), static_cast<std::uint32_t>(digit - u'0'));
    }
    // With v0 to v5 this makes seven values: index 0 is the empty name, 1 to 6 are v0 to v5, and 7
    // is past the end unless a name was added.
    SetValue(key, u"", kTypeSz, nullptr, 0);  // the default value: an empty name first, with no data
    for (std::size_t step = 0; step < test.indices.size(); ++step) {
      // The change comes after four steps. With u"a" added after indices 0 to 3, the new name
      // takes index 1 and pushes v2 from 3 to 4, so the fifth step must give v2 once more; going
      // on from the last position would give v3.
      if (step == 4) test.between(key, other);
      char16_t name[8];
      std::uint32_t chars = 8;
      // Reset at each step, so that the default value, which has no data, shows as 0 and not as
      // the number of the step before.
      std::uint32_t value = 0;
      std::uint32_t size = sizeof value;
      const long rc = EnumValue(key, test.indices[step], name, &chars, nullptr, &value, &size);
      // An error is noted as a step and the loop goes on, so both runs must fail at the same steps
      // with the same code.
      steps.push_back(rc != kOk ? "error " + std::to_string(rc)
                                : Narrow(std::u16string_view(name, chars)) + "=" + std::to_string(value));
    }
    return steps;
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Either run may be evaluated first, since each clears both trees before it starts.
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
    // Three handles to one key: a does the reading in look, b most of the writing, and read_only
    // tries the write that must be refused.
    Key a = Create(u"kept");
    Key b = nullptr;
    EXPECT_EQ(Open(u"KEPT", kReadWrite, &b), kOk);
    Key read_only = nullptr;
    EXPECT_EQ(Open(u"kept", kKeyRead, &read_only), kOk);
    SetDword(a, u"v", 1);
    const auto look = [&](const char* after) {
      // u"W" is missing until the large value is written as u"w", so look also follows a name that
      // was first read as absent.
      for (const char16_t* name : {u"v", u"W"}) {
        std::uint32_t type = 0;
        char data[8] = {};
        std::uint32_t size = sizeof data;
        const long rc = QueryValue(a, name, &type, data, &size);
        std::string line = std::string(after) + ": " + std::to_string(rc) + " type " + std::to_string(type) +
                           " size " + std::to_string(size) + " ";
        // On failure size can be larger than data: for the 5000-byte value it reports 5000 while
        // the buffer has 8. Only a successful read may be appended.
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
    // The four bytes stay the same and only the type changes, so comparing the bytes alone would
    // miss this write.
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
    // The five bytes now fit the reader's buffer, so the line changes from an error with size 5000
    // to the data itself.
    SetValue(b, u"w", kTypeBinary, "small", 5);
    look("the large value made small");
    DeleteKeyTree(LocalMachine(), u"kept");
    Key again = Create(u"kept");
    SetDword(again, u"v", 7);
    // look still reads through a, which belongs to the deleted key. The 7 written through the new
    // handle must not show there, although the path is the same.
    look("key deleted and made again");
    return seen;
  };
  EXPECT_EQ(run(true), run(false));
}

TEST_F(StoreTest, ValuesReadInsideAScopeAreForgottenWhenItEnds) {
  // The store is moved away before the fork and back after it, because the peer must open the file
  // on a connection of its own.
  store::SetPath((dir_ / "other.db").string());
  Peer peer(db_path_);
  ASSERT_TRUE(peer.started());
  store::SetPath(db_path_);
  Key key = Create(u"kept");
  ASSERT_EQ(SetDword(key, u"v", 1), kOk);
  {
    CallScope scope;
    // This read gives the scope a value to keep, which is what the second scope must not see
    // again.
    EXPECT_EQ(Dword(key, u"v"), 1u);
  }
  // The first scope must have ended by now: while it held the store, the peer would give up after
  // its 200 ms and answer kBusy.
  ASSERT_EQ(peer.Ask(Peer::kSetKeptValue), kOk);  // another process writes between the scopes
  CallScope scope;
  EXPECT_EQ(Dword(key, u"v"), 2u);
}

TEST_F(StoreTest, RefusesWhatGoesBeyondTheLimits) {
  Key key = Create(u"limits");
  const std::u16string longest_key(kMaxKeyNameChars, u'k');
  const std::u16string longest_value(kMaxValueNameChars, u'v');
  Key out = nullptr;
  // Each limit is tried from both sides: the longest name is accepted, and one unit more is
  // refused.
  EXPECT_EQ(CreateKey(key, longest_key.c_str(), kReadWrite, &out), kOk);
  CloseKey(out);
  EXPECT_EQ(CreateKey(key, (longest_key + u"k").c_str(), kReadWrite, &out), kInvalidParameter);
  EXPECT_EQ(SetDword(key, longest_value.c_str(), 1), kOk);
  EXPECT_EQ(SetDword(key, (longest_value + u"v").c_str(), 1), kInvalidParameter);
  std::uint32_t size = 0;
  // A name that is too long is a bad parameter for reading as well, not merely a value that is
  // missing.
  EXPECT_EQ(QueryValue(key, (longest_value + u"v").c_str(), nullptr, nullptr, &size), kInvalidParameter);

  // "limits" is one deep: 511 more reach the limit of 512.
  std::u16string deep = u"d";
  // One name to begin with and 510 more from the loop make 511; below "limits" that is depth 512.
  // The further name added below would be the 513th.
  for (int i = 1; i < 511; ++i) deep += u"\\d";
  EXPECT_EQ(CreateKey(key, deep.c_str(), kReadWrite, &out), kOk);
  CloseKey(out);
  EXPECT_EQ(CreateKey(key, (deep + u"\\d").c_str(), kReadWrite, &out), kInvalidParameter);

  // A leading, a doubled and a lone backslash are refused, and so are two at the end, since no
  // more than one is ignored there.
  for (const char16_t* bad_path : {u"\\lead", u"a\\\\b", u"\\", u"a\\\\"}) {
    EXPECT_EQ(CreateKey(key, bad_path, kReadWrite, &out), kInvalidParameter);
  }
  EXPECT_EQ(CreateKey(key, u"trail\\", kReadWrite, &out), kOk);  // one trailing backslash is ignored
  CloseKey(out);
  EXPECT_EQ(Open(u"limits\\trail", kKeyRead, &out), kOk);
}

TEST_F(StoreTest, MissingKeysAndValuesLeaveOutParametersUntouched) {
  Key key = Create(u"present");
  // A recognisable pointer value that is only compared, never used as a key. If out still equals
  // it, the failed calls wrote nothing there.
  const Key sentinel = reinterpret_cast<Key>(static_cast<std::uintptr_t>(0x1234));
  Key out = sentinel;
  // A missing parent on the way gives the same error as a missing last name.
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

TEST_F(StoreTest, ClosedHandlesAreRefusedInsideAndOutsideAScope) {
  for (const bool in_scope : {false, true}) {
    std::optional<CallScope> scope;
    if (in_scope) scope.emplace();
    Key key = nullptr;
    // The first round leaves the key in the store, so in the second round this call opens it
    // inside the scope.
    ASSERT_EQ(CreateKey(LocalMachine(), u"closed", kReadWrite, &key), kOk);
    ASSERT_EQ(SetDword(key, u"v", 1), kOk);
    ASSERT_EQ(CloseKey(key), kOk);
    std::uint32_t size = 0;
    EXPECT_EQ(QueryValue(key, u"v", nullptr, nullptr, &size), kInvalidHandle);
    EXPECT_EQ(SetDword(key, u"v", 2), kInvalidHandle);
    EXPECT_EQ(CloseKey(key), kInvalidHandle);
    // Many keys open at once, then closed, and opened again.
    std::vector<Key> many(40);
    // Opened with OpenKey and not the fixture's Open, because the test closes these handles itself
    // and checks each result.
    for (Key& each : many) ASSERT_EQ(OpenKey(LocalMachine(), u"closed", kKeyRead, &each), kOk);
    for (Key each : many) EXPECT_EQ(Dword(each, u"v"), 1u);
    // If two opens had returned the same handle, its second close in this loop would fail.
    for (Key each : many) EXPECT_EQ(CloseKey(each), kOk);
    for (Key each : many) EXPECT_EQ(CloseKey(each), kInvalidHandle);
  }
}

TEST_F(StoreTest, KeepsValueBytesAndTypesAndReportsSizes) {
  Key key = Create(u"values");
  // Zero bytes inside and at the end show that the given size counts and not a terminator.
  const unsigned char blob[] = {0, 1, 2, 0xFF, 0};
  ASSERT_EQ(SetValue(key, u"blob", kTypeBinary, blob, sizeof blob), kOk);
  // Sizes are in bytes: the letter and its terminator are two units of two bytes each.
  ASSERT_EQ(SetValue(key, u"", kTypeSz, u"d", 4), kOk);  // the default value
  // The type number is kept as given, also when it is none of the named types.
  ASSERT_EQ(SetValue(key, u"empty", 0x12345u, nullptr, 0), kOk);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(QueryValue(key, u"BLOB", &type, nullptr, &size), kOk);
  EXPECT_EQ(type, kTypeBinary);
  EXPECT_EQ(size, sizeof blob);
  unsigned char small[2] = {9, 9};
  size = sizeof small;
  // A buffer that is too small gets nothing, not even the part that would fit; size then tells the
  // 5 bytes needed.
  EXPECT_EQ(QueryValue(key, u"blob", nullptr, small, &size), kMoreData);
  EXPECT_EQ(size, sizeof blob);
  EXPECT_EQ(small[0], 9);
  unsigned char buffer[16] = {};
  size = sizeof buffer;
  EXPECT_EQ(QueryValue(key, u"blob", nullptr, buffer, &size), kOk);
  EXPECT_EQ(std::memcmp(buffer, blob, sizeof blob), 0);

  char16_t text[4] = {};
  size = sizeof text;
  // A null name means the default value, the same one that was written under the empty name.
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
  // Only one subkey exists, so index 1 is past the end, and that is reported whatever the size of
  // the buffer.
  EXPECT_EQ(EnumKey(key, 1, name, &chars), kNoMoreItems);
}

TEST_F(StoreTest, ReadOnlyHandleRefusesEveryWrite) {
  Key writable = Create(u"ro\\child");
  ASSERT_EQ(SetDword(writable, u"v", 1), kOk);
  Key read_only = nullptr;
  ASSERT_EQ(Open(u"ro", kKeyRead, &read_only), kOk);
  Key child = nullptr;
  // Opened relative to the read-only handle: reading downwards needs no write access.
  ASSERT_EQ(Open(u"child", kKeyRead, &child, read_only), kOk);

  EXPECT_EQ(SetDword(child, u"v", 2), kAccessDenied);
  EXPECT_EQ(DeleteValue(child, u"v"), kAccessDenied);
  Key out = nullptr;
  // The access asked for the new key does not help; what counts is the handle it would be created
  // through.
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
  // The key exists already as part of the longer path, so this opens it and gives a handle to the
  // top of the tree to be deleted.
  Key doomed_top = Create(u"tree\\doomed");

  EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"TREE\\Doomed"), kOk);
  Key out = nullptr;
  EXPECT_EQ(OpenKey(LocalMachine(), u"tree\\doomed", kKeyRead, &out), kFileNotFound);
  EXPECT_EQ(Dword(kept, u"v"), 1u);
  EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"tree\\doomed"), kFileNotFound);

  // Handles to deleted keys fail, also when the same path is created again.
  Create(u"tree\\doomed\\deep\\deeper");
  std::uint32_t size = 0;
  // The handle itself is still open, so the answer is kFileNotFound for its key and not
  // kInvalidHandle as after CloseKey.
  EXPECT_EQ(QueryValue(doomed, u"v", nullptr, nullptr, &size), kFileNotFound);
  EXPECT_EQ(SetDword(doomed, u"v", 2), kFileNotFound);
  EXPECT_EQ(CreateKey(doomed_top, u"x", kReadWrite, &out), kFileNotFound);
  char16_t name[8];
  std::uint32_t chars = 8;
  EXPECT_EQ(EnumKey(doomed_top, 0, name, &chars), kFileNotFound);

  // An empty or null path names the root itself, which may not be deleted. The last check of the
  // test shows that the keys below it are still there.
  for (Key root : {LocalMachine(), CurrentUser()}) {
    EXPECT_EQ(DeleteKeyTree(root, u""), kAccessDenied);
    EXPECT_EQ(DeleteKeyTree(root, nullptr), kAccessDenied);
  }
  EXPECT_EQ(Open(u"tree\\kept", kKeyRead, &out), kOk);
}

TEST_F(StoreTest, KeysOpenedAgainInsideAScopeFollowCreatesAndDeletes) {
  // Held for the whole test, so every open and delete below happens inside one unit of work.
  const CallScope scope;
  Key deep = Create(u"tree\\Doomed\\deep");
  ASSERT_EQ(SetDword(deep, u"v", 1), kOk);
  Key again = nullptr;
  for (int round = 0; round < 2; ++round) {  // the second open finds the path it walked before
    ASSERT_EQ(Open(u"TREE\\doomed\\DEEP", kKeyRead, &again), kOk);
    EXPECT_EQ(Dword(again, u"v"), 1u);
  }
  // A handle that may not create keys opens those in place and makes none.
  Key read_only = nullptr;
  ASSERT_EQ(Open(u"tree", kKeyRead, &read_only), kOk);
  Key out = nullptr;
  for (int round = 0; round < 2; ++round) {
    // Asking for write access through a read-only handle succeeds as long as the whole path
    // exists; the handle's own access matters only when a key would have to be made.
    ASSERT_EQ(CreateKey(read_only, u"doomed\\DEEP", kReadWrite, &out), kOk);
    keys_.push_back(out);
    EXPECT_EQ(CreateKey(read_only, u"doomed\\missing", kReadWrite, &out), kAccessDenied);
    // Confirms that the refused create left no key behind, and in the second round that asking
    // before has not changed the answer.
    EXPECT_EQ(OpenKey(LocalMachine(), u"tree\\doomed\\missing", kKeyRead, &out), kFileNotFound);
  }

  Key writable = nullptr;
  ASSERT_EQ(Open(u"Tree", kReadWrite, &writable), kOk);
  EXPECT_EQ(DeleteKeyTree(writable, u"DOOMED"), kOk);
  // This path was opened inside the scope before, so a remembered result must be gone, both from
  // the root and relative to read_only.
  EXPECT_EQ(OpenKey(LocalMachine(), u"TREE\\doomed\\DEEP", kKeyRead, &out), kFileNotFound);
  EXPECT_EQ(OpenKey(read_only, u"doomed\\deep", kKeyRead, &out), kFileNotFound);
  Key recreated = Create(u"tree\\doomed\\deep");
  std::uint32_t size = 0;
  // The new key starts without values, though the path is the one that held u"v" before.
  EXPECT_EQ(QueryValue(recreated, u"v", nullptr, nullptr, &size), kFileNotFound);
  // again still stands for the deleted key and does not move over to the new one until it is
  // opened anew below.
  EXPECT_EQ(QueryValue(again, u"v", nullptr, nullptr, &size), kFileNotFound);
  ASSERT_EQ(Open(u"TREE\\doomed\\DEEP", kKeyRead, &again), kOk);
  // The handle to the parent outlives the deletion below it. The spelling is now the one of the
  // second create, not the earlier "Doomed".
  EXPECT_EQ(SubkeyNames(read_only), std::vector<std::u16string>{u"doomed"});
}

TEST_F(StoreTest, CurrentUserIsARootOfItsOwn) {
  Key user = Create(u"software\\only_user", CurrentUser());
  ASSERT_EQ(SetDword(user, u"v", 1), kOk);
  Key out = nullptr;
  // The same path exists under CurrentUser alone, so the machine root must not find it.
  EXPECT_EQ(OpenKey(LocalMachine(), u"software\\only_user", kKeyRead, &out), kFileNotFound);
}

}  // namespace
}  // namespace tvx::reg
