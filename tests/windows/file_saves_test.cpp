// Saves of the caller's files on Windows: a save is one rename of a new file
// that keeps what the file is; a save that fails (a file open in another
// program, read-only, a full disk) leaves the file as it was and nothing
// beside it; a drive's root folder is a folder like any other.
#include <gtest/gtest.h>
#include <tvx/files.h>
#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;

constexpr char kOld[] = "<old>the content before the save</old>\n";
constexpr char kNew[] = "<new>the content that the save gives, longer than the old one</new>\n";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class Owned {
 public:
  explicit Owned(HANDLE handle) : handle_(handle) {}
  ~Owned() {
    if (valid()) ::CloseHandle(handle_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

BY_HANDLE_FILE_INFORMATION Info(const fs::path& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  const Owned handle(::CreateFileW(file.wstring().c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(handle.valid() && ::GetFileInformationByHandle(handle.get(), &info)) << file;
  return info;
}

// The file's access list in the system's text form.
std::wstring AccessList(const fs::path& file) {
  DWORD needed = 0;
  ::GetFileSecurityW(file.wstring().c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<unsigned char> descriptor(needed);
  wchar_t* text = nullptr;
  if (needed == 0 ||
      !::GetFileSecurityW(file.wstring().c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                          &needed) ||
      !::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return {};
  }
  std::wstring list = text;
  ::LocalFree(text);
  return list;
}

bool SetAccessList(const fs::path& file, const wchar_t* list) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(list, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  const bool set = ::SetFileSecurityW(file.wstring().c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
  ::LocalFree(descriptor);
  return set;
}

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WindowsSaveTest : public MachineTest {
 protected:
  fs::path File() const { return dir_ / "configuration.xml"; }

  // Saves content into the file, the way an export does.
  static bool Save(const fs::path& file, const std::string& content, std::string* error) {
    return tvx::files::ReplaceContent(file.string(), content, error);
  }
};

// A new file renamed over the old one, which takes the old one's attributes
// and access list with it.
TEST_F(WindowsSaveTest, ASaveIsANewFileThatKeepsWhatTheFileWas) {
  Write(File(), kOld);
  ASSERT_TRUE(::SetFileAttributesW(File().wstring().c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetAccessList(File(), L"D:P(A;;FA;;;BA)(A;;FR;;;WD)"));
  const std::wstring access_list = AccessList(File());
  ASSERT_FALSE(access_list.empty());
  const BY_HANDLE_FILE_INFORMATION before = Info(File());
  std::string error;
  ASSERT_TRUE(Save(File(), kNew, &error)) << error;
  EXPECT_EQ(Read(File()), kNew);
  const BY_HANDLE_FILE_INFORMATION after = Info(File());
  EXPECT_NE(std::make_pair(after.nFileIndexHigh, after.nFileIndexLow),
            std::make_pair(before.nFileIndexHigh, before.nFileIndexLow))
      << "written in place, not replaced by a rename";
  EXPECT_NE(after.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(AccessList(File()), access_list);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"configuration.xml"});
}

// Another program holds the file open for reading with each share mode. The
// save goes through where the sharing lets the file be replaced (delete
// sharing) or written (write sharing); otherwise it fails with the file as it
// was. Nothing is ever left beside it. (Wine replaces a file held open only
// when its holder shares writing too; the save then fails as without delete
// sharing.)
TEST_F(WindowsSaveTest, AFileHeldOpenIsSavedOrKeptWithNothingBesideIt) {
  struct Case {
    const char* name;
    DWORD share;
    bool saved;
    bool may_fail_under_wine = false;
  };
  const Case cases[] = {
      {"no sharing", 0, false},
      {"read sharing", FILE_SHARE_READ, false},
      {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"read and delete sharing", FILE_SHARE_READ | FILE_SHARE_DELETE, true, true},
      {"all sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(File(), kOld);
    std::string error;
    bool saved = false;
    {
      const Owned holder(::CreateFileW(File().wstring().c_str(), GENERIC_READ, c.share, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(holder.valid());
      saved = Save(File(), kNew, &error);
      EXPECT_EQ(Names(dir_), std::set<std::string>{"configuration.xml"});
    }
    if (!(saved != c.saved && c.may_fail_under_wine && UnderWine())) {
      EXPECT_EQ(saved, c.saved) << error;
    }
    // The reason is in the system's words, not only its number.
    if (!saved) {
      EXPECT_EQ(error.find(": Windows error"), std::string::npos) << error;
    }
    EXPECT_EQ(Read(File()), saved ? kNew : kOld);
    EXPECT_EQ(Names(dir_), std::set<std::string>{"configuration.xml"});
    fs::remove(File());
  }
}

TEST_F(WindowsSaveTest, AReadOnlyFileIsKeptWithNothingBesideIt) {
  Write(File(), kOld);
  ASSERT_TRUE(::SetFileAttributesW(File().wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  std::string error;
  EXPECT_FALSE(Save(File(), kNew, &error));
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
  ::SetFileAttributesW(File().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Read(File()), kOld);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"configuration.xml"});
}

// A new file that a save still writes is open without delete sharing; the
// removal of what killed saves left passes it over until it is closed.
TEST_F(WindowsSaveTest, ANewFileThatASaveStillWritesIsNotRemoved) {
  Write(File(), kOld);
  const fs::path running = dir_ / ".configuration.xml.0123456789abcdef";
  std::string error;
  {
    const Owned writing(::CreateFileW(running.wstring().c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writing.valid());
    ASSERT_TRUE(Save(File(), kNew, &error)) << error;
    EXPECT_TRUE(fs::exists(running));
  }
  ASSERT_TRUE(Save(File(), kOld, &error)) << error;
  EXPECT_EQ(Names(dir_), std::set<std::string>{"configuration.xml"});
}

// An export into the root folder of drive C, of a file there and of a new
// one.
TEST_F(WindowsSaveTest, ADrivesRootFolderIsAFolderLikeAnyOther) {
  const fs::path in_root = "C:\\tvx-save-" + std::to_string(::GetCurrentProcessId()) + ".xml";
  const fs::path created = "C:\\tvx-save-" + std::to_string(::GetCurrentProcessId()) + ".reg";
  const std::string original = ReadFile(fs::path(TVX_SAMPLES_DIR) / "configuration.xml");
  ApplyReg(ReadFile(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
  Write(in_root, original);
  EXPECT_EQ(Export(in_root), 0);
  const std::string exported = Read(in_root);
  std::string error;
  EXPECT_TRUE(tvx::files::WriteContent(created.string(), kNew, &error)) << error;
  EXPECT_EQ(Read(created), kNew);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator("C:\\")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tvx-save-", 0) == 0) left.insert(name);
  }
  fs::remove(in_root);
  fs::remove(created);
  EXPECT_NE(exported, original) << LogText();
  EXPECT_NE(exported.find("<antivirus>"), std::string::npos) << LogText();
  EXPECT_TRUE(left.empty());
}

// A drive with no room left, which scripts/test-windows maps for the tests
// and names in TVX_FULL_DRIVE: the save by rename and the one in place (the
// file has a second name) both fail and keep the file.
TEST_F(WindowsSaveTest, AFullDiskKeepsTheFileWithNothingBesideIt) {
  const char* drive = std::getenv("TVX_FULL_DRIVE");
  if (drive == nullptr || *drive == '\0') GTEST_SKIP() << "no small drive mapped (TVX_FULL_DRIVE)";
  const fs::path folder = fs::path(drive) / ("full-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(folder);
  const fs::path file = folder / "configuration.xml";
  const fs::path filler = folder / "filler";
  Write(file, kOld);
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(512, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
  }
  const std::string large(256 * 1024, 'n');
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "by rename");
    if (in_place) {
      ASSERT_TRUE(
          ::CreateHardLinkW((folder / "second-name.xml").wstring().c_str(), file.wstring().c_str(), nullptr));
    }
    std::string error;
    EXPECT_FALSE(Save(file, large, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Read(file), kOld);
    std::set<std::string> expected{"configuration.xml", "filler"};
    if (in_place) expected.insert("second-name.xml");
    EXPECT_EQ(Names(folder), expected);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tvx::test
