/*
 * Gives the process one work folder that holds the store, the log and the configuration file, and
 * removes it at exit. SetUpMachine fills the path kept by Folder(), and an empty path marks the
 * machine as not yet set up. WriteConfigurationFile and TrimLog build their paths from it, so they
 * must run after SetUpMachine.
 */
#include "fuzz_machine.h"

#include <kxsettings.h>
#include <regtext.h>
#include <tvx/machine_store.h>
#include <tvx/registry.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "frame/run_context.h"

namespace tvx::fuzz {
namespace {

std::filesystem::path& Folder() {
  static std::filesystem::path folder;
  return folder;
}

std::filesystem::path MakeFolder() {
  std::error_code ignored;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ignored)
                                         ? "/dev/shm"
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / "trevaux-fuzz-XXXXXX").string();
  // mkdtemp replaces the trailing X's in the string's own buffer, so after the call pattern holds
  // the name of the folder just created.
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create the work folder");
  return pattern;
}

void RemoveFolder() {
  std::error_code ignored;
  if (!Folder().empty()) std::filesystem::remove_all(Folder(), ignored);
}

// Every subkey of a root, collected before deleting so that the enumeration
// indexes stay valid.
void ClearRoot(reg::Key root) {
  std::vector<std::u16string> names;
  reg::SubkeyIterator subkeys(root);
  while (subkeys.Next()) names.emplace_back(subkeys.Name());
  for (const std::u16string& name : names) reg::DeleteKeyTree(root, name.c_str());
}

}  // namespace

void Fail(std::string_view what) {
  // The precision bounds the print because a string_view need not end in a NUL.
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void SetUpMachine() {
  if (!Folder().empty()) return;
  Folder() = MakeFolder();
  // Registered after the first Folder() call has constructed the static path, so at exit
  // RemoveFolder runs before that path is destroyed.
  std::atexit(RemoveFolder);
  store::SetPath((Folder() / "machine.db").string());
  store::SetBusyTimeoutMs(1000);
  kx_set_log_dir(Folder().string().c_str());
  std::string message;
  if (store::OpenNow(&message) != reg::kOk) Fail("cannot open the store: " + message);
}

// The file is read on the first call and kept; an unreadable file leaves the text empty and so
// counts as missing.
const std::string& SampleMachineReg() {
  static const std::string text = [] {
    std::ifstream in(std::filesystem::path(TVX_SAMPLES_DIR) / "machine.reg", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (content.str().empty()) Fail("samples/machine.reg is missing");
    return content.str();
  }();
  return text;
}

void ClearMachine() {
  ClearRoot(reg::LocalMachine());
  ClearRoot(reg::CurrentUser());
}

void PrepareMachineOnce(bool with_sample) {
  static const bool prepared = [with_sample] {
    SetUpMachine();
    ResetMachine(with_sample);
    return true;
  }();
  (void)prepared;
}

void ResetMachine(bool with_sample) {
  // Opened before clearing, so that removing the old keys and importing the sample belong to one
  // unit of work.
  reg::CallScope unit_of_work;
  ClearMachine();
  if (!with_sample) return;
  regtext::Error error;
  if (!regtext::Import(SampleMachineReg(), &error))
    Fail("samples/machine.reg does not apply: " + error.message);
}

std::u16string WriteConfigurationFile(const std::uint8_t* data, std::size_t size) {
  const std::string path = (Folder() / "configuration.xml").string();
  // Written in place: the exported functions replace it by renaming, so it
  // is a fresh file every time anyway.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("cannot write the configuration file");
  // An empty input skips fwrite and leaves a file of length zero.
  if (size > 0 && std::fwrite(data, 1, size, file) != size) Fail("cannot write the configuration file");
  std::fclose(file);
  return std::u16string(path.begin(), path.end());  // the folder's path is ASCII
}

void TrimLog() {
  static unsigned runs = 0;
  // Calls 512, 1024 and so on remove the log; the others return here.
  if (++runs % 512 != 0) return;
  std::error_code ignored;
  std::filesystem::remove(Folder() / "KX_CONFIGD.log", ignored);
}

void ResetRunContext() { trevaux::run_context = trevaux::RunContext{}; }

}  // namespace tvx::fuzz
