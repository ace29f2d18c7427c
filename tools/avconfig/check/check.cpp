#include "check.h"

#include <tvx/codepage.h>
#include <tvx/registry.h>

#include <algorithm>

#include "document/diagnostics.h"
#include "frame/drivers.h"
#include "frame/run_context.h"
#include "storage/keys.h"

namespace avconfig::check {
namespace {

// The keys an import opens without creating them. On an empty machine their
// absence would end sections before their elements are looked at; a check
// judges the file, whatever this machine holds.
constexpr const char16_t* kMachineKeys[] = {
    trevaux::keys::kAv,
    trevaux::keys::kAvLocalConfig,
    trevaux::keys::kFmon,
    trevaux::keys::kEmail,
    trevaux::keys::kSubmit,
    trevaux::keys::kScheduler,
    u"software\\Vellmar\\Sentrova\\KX_EXCHANGE",
};

const char* KindName(trevaux::FindingKind kind) {
  switch (kind) {
    case trevaux::FindingKind::kNotRead:
      return "not-read";
    case trevaux::FindingKind::kValueNotTaken:
      return "value";
    case trevaux::FindingKind::kScheduleRejected:
      return "schedule";
    case trevaux::FindingKind::kExclusionDropped:
      return "exclusion";
  }
  return "value";
}

bool CreateMachineKeys(std::string* message) {
  for (const char16_t* path : kMachineKeys) {
    tvx::reg::ScopedKey key;
    const long result = tvx::reg::CreateKey(tvx::reg::LocalMachine(), path, tvx::reg::kKeyWrite, &key);
    if (result != tvx::reg::kOk) {
      *message = "cannot prepare the scratch machine: " + tvx::reg::StatusText(result);
      return false;
    }
  }
  return true;
}

// Why an import reads nothing of a file, from how the import's own load of
// it ended.
Finding WhyNothingWasRead(const trevaux::FileLoad& load) {
  using Outcome = trevaux::FileLoad::Outcome;
  Finding finding;
  finding.kind = "file";
  switch (load.outcome) {
    case Outcome::kNotLoaded:
      finding.message = "the import stopped before it loaded the file: an import fails";
      break;
    case Outcome::kFailed:
      finding.line = load.line;
      finding.message = load.problem + ": an import fails";
      break;
    case Outcome::kLoaded:
      finding.element = load.root;
      finding.message =
          load.root == "sentrova_configuration"
              ? "no <antivirus> element: an import changes no antivirus setting"
          : load.root.empty()
              ? "no root element: an import reads nothing of the file"
              : "the root element is <" + load.root +
                    ">, not <sentrova_configuration>: not a configuration file of the client, and an "
                    "import reads nothing of it";
      break;
  }
  return finding;
}

}  // namespace

Result CheckFile(const std::string& path) {
  Result result;
  trevaux::Diagnostics diagnostics;
  {
    // The import runs on an empty machine that exists only in this unit of
    // work: neither what this machine holds nor anything the import writes
    // outlasts it.
    tvx::reg::CallScope unit_of_work;
    const long emptied = unit_of_work.AbandonOnEmptyMachine();
    if (emptied != tvx::reg::kOk) {
      result.status = Result::Status::kFailed;
      result.message = "cannot prepare the scratch machine: " + tvx::reg::StatusText(emptied);
      return result;
    }
    if (!CreateMachineKeys(&result.message)) {
      result.status = Result::Status::kFailed;
      return result;
    }
    trevaux::run_context = trevaux::RunContext{};
    trevaux::diagnostics = &diagnostics;
    try {
      trevaux::ImportAntivirusSettings(tvx::cp::Utf8ToUtf16(path).c_str());
    } catch (...) {
      // The import never throws on purpose; whatever was found stands.
    }
    trevaux::diagnostics = nullptr;
    trevaux::run_context = trevaux::RunContext{};
  }

  // In the order of the file; findings of one node in the order they were made.
  std::stable_sort(diagnostics.findings.begin(), diagnostics.findings.end(),
                   [](const trevaux::Finding& a, const trevaux::Finding& b) { return a.offset < b.offset; });
  for (trevaux::Finding& found : diagnostics.findings) {
    result.findings.push_back(
        {found.line, std::move(found.element), KindName(found.kind), std::move(found.message)});
  }
  if (!diagnostics.antivirus_seen) result.findings.push_back(WhyNothingWasRead(diagnostics.load));
  std::stable_sort(result.findings.begin(), result.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return result;
}

}  // namespace avconfig::check
