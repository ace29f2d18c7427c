// The machine store's files: the store file and its folder, the machine key
// beside it, and the default path.
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <regtext.h>
#include <sys/stat.h>
#include <tvx/machine_store.h>
#include <tvx/registry.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/small_stack.h"
#include "unit/store_fixture.h"

namespace tvx::reg {
namespace {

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

// A store path as deep as a command line can make it: its folders are looked
// for and made without a call per level (here on a thread with a small stack),
// and one below a file is refused with the folder that cannot be made.
TEST_F(StoreTest, DeepPathIsWalkedWithoutACallPerFolder) {
  const std::string file = (dir_ / "plain").string();
  std::ofstream(file) << "not a folder";
  std::string deep = file;
  for (int level = 0; level < 3000; ++level) deep += "/a";
  store::SetPath(deep + "/machine.db");
  std::string message;
  long result = kOk;
  ASSERT_TRUE(tvx::test::RunOnStack(256 * 1024, [&] { result = store::OpenNow(&message); }));
  EXPECT_EQ(result, kBadDatabase);
  EXPECT_EQ(message.rfind("cannot create folder " + file + "/a: ", 0), 0u) << message.substr(0, 200);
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

// The key file is the one beside the store the process opened, also when
// the store was named by a relative path and the process has since moved
// to another folder.
TEST_F(MachineKeyTest, KeyFileStaysBesideTheOpenedStoreAfterAChangeOfFolder) {
  struct BackToFolder {
    std::filesystem::path folder = std::filesystem::current_path();
    ~BackToFolder() { std::filesystem::current_path(folder); }
  } back;
  for (const char* name : {"opened", "elsewhere"}) std::filesystem::create_directory(dir_ / name);
  std::filesystem::current_path(dir_ / "opened");
  store::SetPath("machine.db");
  ASSERT_TRUE(Protect(u"password", u"s3cret"));
  std::filesystem::current_path(dir_ / "elsewhere");
  EXPECT_EQ(Unprotect(u"password"), u"s3cret");
  ASSERT_TRUE(Protect(u"second", u"m0re"));
  EXPECT_EQ(store::MachineKeyPath(), (dir_ / "opened" / "machine.db.key").string());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "machine.db.key"));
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
  ::setenv("XDG_STATE_HOME", "state", 1);
  EXPECT_EQ(store::DefaultPath(), "/home/admin/.local/state/trevaux/machine.db")
      << "a relative one is passed over";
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
