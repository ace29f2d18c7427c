// What the tests of the machine store share: a store file of each test's
// own, owned key handles, and another process on the same store.
#pragma once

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
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvx::reg {

// Gives each test a store file in a fresh temporary folder: SetUp makes the folder and points the
// store into it, and TearDown points the store elsewhere before removing the folder. Keys made or
// opened through the fixture's helpers are collected and closed together when the test object
// goes. For tests that need a second process, a forked child opens the same file and carries out
// one-byte commands, and this process must have let go of the store before that fork.
inline constexpr std::uint32_t kReadWrite = kKeyRead | kKeyWrite;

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
    // When a pipe or the fork fails, pid_ stays below 1, so started() is false and the destructor
    // has nothing to stop.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      // Serve does not return, so the child never runs on into the rest of the test.
      Serve(db_path, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~Peer() {
    if (pid_ <= 0) return;
    // kQuit has no case of its own: Serve answers it with kOk and leaves its loop, so the wait
    // below ends.
    Ask(kQuit);
    ::close(to_child_);
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  // Blocks until the peer has answered, so on return the command is done. A failed pipe gives -1.
  long Ask(Command command) {
    long result = -1;
    if (::write(to_child_, &command, 1) != 1) return -1;
    if (::read(from_child_, &result, sizeof result) != sizeof result) return -1;
    return result;
  }

 private:
  [[noreturn]] static void Serve(const std::string& db_path, int in, int out) {
    store::SetPath(db_path);
    // The test waits in Ask meanwhile and cannot end a scope it holds, so a short wait is enough
    // to report kBusy.
    store::SetBusyTimeoutMs(200);
    // On the heap, because a scope begun by one command must last until a later command ends it.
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
inline std::string Narrow(std::u16string_view name) {
  std::string text;
  for (char16_t unit : name) text.push_back(static_cast<char>(unit));
  return text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the six X's, so the pattern must be a writable string.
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
    // One unit more than the longest name, for the terminator. EnumKey takes the room in chars and
    // puts the name's length there, hence the reset at each step.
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
  // Another process on this test's store. This process lets go of the store
  // while the peer starts, since a connection does not cross fork.
  std::unique_ptr<Peer> StartPeer() {
    store::SetPath((dir_ / "other.db").string());
    auto peer = std::make_unique<Peer>(db_path_);
    store::SetPath(db_path_);
    return peer;
  }
  void TearDownKeys() {
    for (Key key : keys_) CloseKey(key);
    keys_.clear();
  }
  // Runs after TearDown, when the store has already moved to another path, so the results of
  // CloseKey are not checked here.
  ~StoreTest() override { TearDownKeys(); }

  std::filesystem::path dir_;
  std::string db_path_;
  std::vector<Key> keys_;
};

}  // namespace tvx::reg
