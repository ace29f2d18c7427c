// Every allocation of an exported call may fail: the call then fails (or
// carries on) without leaving a registry key, a settings-library key or a
// scheduler list open. The program replaces the global operator new so that
// the N-th allocation of one call throws std::bad_alloc, and runs each call
// for N = 1, 2, ... until it gets through without reaching the N-th. After
// each call no more keys are open than after a call that met no failure (on
// the machine store, its open keys; on Windows, the process's handles, where
// the failures reach the module's own code). Run in the sanitizer build,
// LeakSanitizer reports at exit whatever a failure left behind.
#include <gtest/gtest.h>
#include <trevaux/trevaux.h>
#include <tvx/registry.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "allocation/failing_allocator.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace reg = tvx::reg;

// A machine of the client with scan entries in the scheduler and the
// antivirus switched off, so that the calls below open, write and walk all
// they can.
const std::string kMachine =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
    "\"enabled\"=dword:00000000\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV\\LocalConfig]\n"
    "\"exc_list\"=\"C:\\\\old\\\\\"\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n"
    "\"enabled\"=dword:00000001\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\001000]\n"
    "\"enabled\"=dword:00000001\n\"apptype\"=dword:00000001\n\"type\"=dword:00000003\n"
    "\"recursive_type\"=dword:00000007\n\"start_hour\"=dword:00000012\n\"day_of_week\"=dword:00000002\n"
    "\"cmd\"=\"av_task.exe\"\n\"param\"=\"-f -x -z -o 18\"\n\"description\"=\"Full Scan\"\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\001001]\n"
    "\"enabled\"=dword:00000001\n\"apptype\"=dword:00000001\n\"type\"=dword:00000003\n"
    "\"recursive_type\"=dword:00000006\n\"start_hour\"=dword:00000003\n"
    "\"cmd\"=\"av_task.exe\"\n\"param\"=\"-q\"\n\"description\"=\"Quick Scan\"\n";

const std::string kOldClientFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<sentrova_configuration><sentrova_version>4.3.1</sentrova_version></sentrova_configuration>\n";

const std::string kPartialFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<sentrova_configuration><sentrova_version>5.4.0</sentrova_version>\n"
    "<partial_configuration>1</partial_configuration>\n"
    "<antivirus><scheduled_scans><ignore_3rd_party_av_conflicts>1</ignore_3rd_party_av_conflicts>\n"
    "<full><enabled>1</enabled><repeat>1</repeat><days>2</days><time>18:00</time></full>\n"
    "</scheduled_scans></antivirus></sentrova_configuration>\n";

class AllocationFailureTest : public MachineTest {
 protected:
  // Runs call with its N-th allocation failing, for every N the call reaches.
  // Runs call on a fresh copy of the machine with its N-th allocation
  // failing, for every N the call reaches. (A call that fails half way keeps
  // what it wrote, and the next one would meet more.)
  void FailEachAllocation(const std::function<void()>& call) {
    // What stays open for the process (a loaded library's handles, say) is
    // open after a first call that meets no failure.
    FreshMachine();
    call();
    const std::size_t open = OpenHandleCount();
    for (std::size_t n = 1;; ++n) {
      FreshMachine();
      FailAllocation(n);
      call();
      const bool failed = AllocationFailed();
      FailAllocation(0);
      ASSERT_EQ(OpenHandleCount(), open) << "allocation " << n << " failing left a key or handle open";
      if (!failed) return;
    }
  }

  void FreshMachine() {
    const long cleared = reg::DeleteKeyTree(reg::LocalMachine(), u"software\\Vellmar");
    ASSERT_TRUE(cleared == reg::kOk || cleared == reg::kFileNotFound) << cleared;
    ApplyReg(kMachine);
    ResetRunContext();
  }
};

const trevaux_char* Wide(const std::u16string& text) {
  return reinterpret_cast<const trevaux_char*>(text.c_str());
}

TEST_F(AllocationFailureTest, EveryCallLeavesNothingOpenWhereverItRunsOutOfMemory) {
  const std::string sample = ReadFile(std::filesystem::path(TVX_SAMPLES_DIR) / "configuration.xml");
  const std::u16string caller = u"0";
  const std::u16string operation = u"epc_unregistered";
  struct Case {
    const char* name;
    std::string file;  // what the call reads; empty for an export
    enum { kImport, kExport, kAdvanced } kind;
  };
  const Case cases[] = {
      {"import of the sample file", sample, Case::kImport},
      {"import of a partial file with a schedule", kPartialFile, Case::kImport},
      {"import of an old client's file", kOldClientFile, Case::kImport},
      {"export", "", Case::kExport},
      {"unregistered client", kPartialFile, Case::kAdvanced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = c.file.empty() ? dir_ / "out.xml" : WriteFile("in.xml", c.file);
    const std::u16string path = U16(file.string());
    FailEachAllocation([&] {
      switch (c.kind) {
        case Case::kImport:
          ImportFromXml(Wide(path), Wide(caller), nullptr);
          break;
        case Case::kExport:
          ExportToXml(Wide(path), Wide(caller), nullptr);
          break;
        case Case::kAdvanced:
          AdvancedOp(Wide(path), Wide(operation), Wide(caller), nullptr);
          break;
      }
    });
  }
}

}  // namespace
}  // namespace tvx::test
