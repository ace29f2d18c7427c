// A fresh machine on the builds with the machine store: a store file of its
// own in the test's folder.
#include <tvx/codepage.h>
#include <tvx/machine_store.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/machine_reset.h"

namespace tvx::test {

std::filesystem::path MakeTemporaryFolder() {
  // mkdtemp writes the unique name over the six X characters, so it needs a writable buffer, and
  // pattern then holds the path of the folder it created.
  std::string pattern = (std::filesystem::temp_directory_path() / "trevaux-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

void StartFreshMachine(const std::filesystem::path& dir) {
  tvx::store::SetPath((dir / "machine.db").string());
}

// Moves the store path off machine.db, so that the test's store is no longer the current one when
// TearDown removes the folder.
void LeaveMachine(const std::filesystem::path& dir) { tvx::store::SetPath((dir / "closed.db").string()); }

std::vector<std::u16string> MachineDumpKeys() { return {u"HKEY_LOCAL_MACHINE"}; }

bool ServicesAreEmulated() { return true; }

std::size_t OpenHandleCount() { return tvx::reg::OpenKeyCount(); }

bool SecurityCenterIsEmulated() { return true; }

bool MachineIsStore() { return true; }

std::filesystem::path DefaultLogFolder(const std::filesystem::path& dir) { return dir; }

void SetEnvironmentPath(const char* name, const std::filesystem::path& value) {
  // The final 1 replaces a variable that is already set; with 0, setenv would keep the old value
  // and still report success.
  if (::setenv(name, value.c_str(), 1) != 0) throw std::runtime_error("cannot set the environment");
}

void UnsetEnvironment(const char* name) { ::unsetenv(name); }

std::string PathUtf8(const std::filesystem::path& path) { return path.string(); }

std::u16string PathUtf16(const std::filesystem::path& path) { return tvx::cp::Utf8ToUtf16(path.string()); }

}  // namespace tvx::test
