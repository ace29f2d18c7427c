// The machine store's units of work: transactions, a kill inside one, and
// what happens when the store is busy or unusable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tvx/machine_store.h>
#include <tvx/registry.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "unit/store_fixture.h"

namespace tvx::reg {
namespace {

// A unit of work compares itself with the file the store opened, also when
// the store was named by a relative path and the process has since moved
// to a folder where that path names another store.
TEST_F(StoreTest, UnitOfWorkComparesWithTheStoreItOpenedAfterAChangeOfFolder) {
  const std::filesystem::path started_in = std::filesystem::current_path();
  struct BackToFolder {
    std::filesystem::path folder;
    ~BackToFolder() { std::filesystem::current_path(folder); }
  } back{started_in};
  for (const char* name : {"opened", "elsewhere"}) std::filesystem::create_directory(dir_ / name);
  // The store elsewhere already holds what the unit of work will write.
  std::filesystem::current_path(dir_ / "elsewhere");
  store::SetPath("machine.db");
  ASSERT_EQ(SetDword(Create(u"moved"), u"v", 2), kOk);
  TearDownKeys();
  std::filesystem::current_path(dir_ / "opened");
  store::SetPath("machine.db");
  ASSERT_EQ(SetDword(Create(u"moved"), u"v", 1), kOk);
  std::filesystem::current_path(dir_ / "elsewhere");
  {
    CallScope unit_of_work;
    ASSERT_EQ(SetDword(Create(u"moved"), u"v", 2), kOk);
  }
  EXPECT_EQ(Dword(Create(u"moved"), u"v"), 2u);
  TearDownKeys();
  store::SetPath((dir_ / "opened" / "machine.db").string());  // the file itself, read anew
  EXPECT_EQ(Dword(Create(u"moved"), u"v"), 2u);
}

TEST_F(StoreTest, CallScopeCommitsAtTheEndOfTheOutermostScope) {
  ASSERT_EQ(store::OpenNow(nullptr), kOk);
  const std::unique_ptr<Peer> peer = StartPeer();
  ASSERT_TRUE(peer->started());
  {
    CallScope outer;
    {
      CallScope inner;
      Create(u"scoped\\a");
    }
    // The inner scope neither commits nor lets go of the store.
    EXPECT_EQ(peer->Ask(Peer::kOpenScopedB), kBusy);
    Create(u"scoped\\b");
  }
  EXPECT_EQ(peer->Ask(Peer::kOpenScopedB), kOk);
  TearDownKeys();
  store::SetPath(db_path_);  // reopened: the work is in the file
  Key out = nullptr;
  EXPECT_EQ(Open(u"scoped\\a", kKeyRead, &out), kOk);
}

TEST_F(StoreTest, AUnitOfWorkThatChangesNothingOnBalanceWritesAndSyncsNothing) {
  {
    CallScope scope;
    SetDword(Create(u"net"), u"v", 1);
  }
  TearDownKeys();
  const std::filesystem::path log = db_path_ + "-wal";
  const auto written = std::filesystem::last_write_time(log);
  const auto size = std::filesystem::file_size(log);
  // File times move in clock ticks: a write now would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (const bool early_commit : {false, true}) {
    CallScope scope;
    const Key key = Create(u"net");
    ASSERT_EQ(SetDword(key, u"v", 2), kOk);
    ASSERT_EQ(SetDword(key, u"v", 1), kOk);
    Create(u"net\\passing\\deeper");
    ASSERT_EQ(DeleteKeyTree(LocalMachine(), u"net\\passing"), kOk);
    if (early_commit) {
      EXPECT_EQ(scope.Commit(), kOk);
    }
  }
  TearDownKeys();
  EXPECT_EQ(std::filesystem::last_write_time(log), written);
  EXPECT_EQ(std::filesystem::file_size(log), size);
  {
    CallScope scope;
    ASSERT_EQ(SetDword(Create(u"net"), u"v", 3), kOk);
  }
  EXPECT_NE(std::filesystem::last_write_time(log), written);
}

TEST_F(StoreTest, AnEarlyCommitIsTheOutermostScopesAndLaterCallsAreUnitsOfTheirOwn) {
  ASSERT_EQ(store::OpenNow(nullptr), kOk);
  const std::unique_ptr<Peer> peer = StartPeer();
  ASSERT_TRUE(peer->started());
  {
    CallScope outer;
    {
      CallScope inner;
      Create(u"scoped\\b");
      EXPECT_EQ(inner.Commit(), kOk);  // nested: the outermost decides
    }
    EXPECT_EQ(peer->Ask(Peer::kOpenScopedB), kBusy);
    EXPECT_EQ(outer.Commit(), kOk);
    EXPECT_EQ(peer->Ask(Peer::kOpenScopedB), kOk);  // kept before the scope ends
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

}  // namespace
}  // namespace tvx::reg
