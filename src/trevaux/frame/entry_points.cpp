// The exported export and import functions: one call is one operation with
// its own log session and one unit of work on the registry.
#include <trevaux/trevaux.h>
#include <tvx/readings.h>
#include <tvx/registry.h>

#include <cstdint>
#include <string>

#include "common/wipe.h"
#include "document/values.h"
#include "frame/call.h"
#include "frame/drivers.h"
#include "frame/run_context.h"
#include "products/enumeration.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

const char16_t* AsU16(const trevaux_char* text) { return reinterpret_cast<const char16_t*>(text); }

}  // namespace

std::unique_lock<std::recursive_mutex> TakeCallTurn() {
  static std::recursive_mutex turn;
  return std::unique_lock<std::recursive_mutex>(turn);
}

// A null id counts as 0, like a text without digits.
std::int32_t ParseCallerId(const char16_t* text) { return text == nullptr ? 0 : tvx::rd::Wcstol(text); }

void BeginCall(const char16_t* pass_phrase) {
  BeginProductsOfCall();
  if (run_context.log_handle == nullptr) run_context.log_handle = log_initialize(Kx(u"KX_CONFIGD"));
  // What the registry found of a unit of work that a killed process left
  // (its notes are ASCII).
  if (const std::string note = tvx::reg::TakeUnitOfWorkNote(); !note.empty()) {
    const std::u16string text(note.begin(), note.end());
    LogDebugFmt(u"Registry: %s\n", text.c_str());
  }
  if (pass_phrase != nullptr) {
    std::size_t length = 0;
    while (length < kPassPhraseUnits - 1 && pass_phrase[length] != u'\0') {
      run_context.pass_phrase[length] = pass_phrase[length];
      ++length;
    }
    run_context.pass_phrase[length] = u'\0';
  }
}

bool RegistryAvailable(const tvx::reg::CallScope& unit_of_work) {
  const long status = unit_of_work.Status();
  if (status == tvx::reg::kOk) return true;
  // Without the registry every key would read as missing: an export would
  // strip the file's section and an import would report success having
  // applied nothing.
  LogDebugFmt(u"Cannot open the machine's registry (error %u: %s); the call changed nothing\n",
              static_cast<std::uint32_t>(status), Utf8ToUtf16(tvx::reg::StatusText(status)).c_str());
  return false;
}

bool CommitCall(tvx::reg::CallScope& unit_of_work) {
  const long status = unit_of_work.Commit();
  if (status == tvx::reg::kOk) return true;
  const std::u16string words = Utf8ToUtf16(tvx::reg::StatusText(status));
  // The registry's note of the commit says what became of the changes (on
  // Windows a change set written but not all applied stays in its journal
  // and is finished by the next unit of work): it belongs to this call's
  // line, not to the next call's log.
  std::string note = tvx::reg::TakeUnitOfWorkNote();
  for (std::size_t at = note.find('\n'); at != std::string::npos; at = note.find('\n', at)) {
    note.replace(at, 1, "; ");
  }
  LogOutsideCall([&] {
    if (note.empty()) {
      LogDebugFmt(
          u"Cannot commit the changes to the machine's registry (error %u: %s); nothing was changed\n",
          static_cast<std::uint32_t>(status), words.c_str());
    } else {
      LogDebugFmt(u"Cannot commit the changes to the machine's registry (error %u: %s): %s\n",
                  static_cast<std::uint32_t>(status), words.c_str(), Utf8ToUtf16(note).c_str());
    }
  });
  return false;
}

void LogOutsideCall(const std::function<void()>& log) noexcept {
  try {
    const bool log_was_open = run_context.log_handle != nullptr;
    if (!log_was_open) run_context.log_handle = log_initialize(Kx(u"KX_CONFIGD"));
    log();
    if (!log_was_open && run_context.log_handle != nullptr) {
      log_deinitialize(run_context.log_handle);
      run_context.log_handle = nullptr;
    }
  } catch (...) {
    // Without memory for the line there is no line; the result still tells.
  }
}

void EndCall() {
  EndProductsOfCall();
  // The size is that of the whole array, not of the phrase up to its terminator.
  Wipe(run_context.pass_phrase, sizeof run_context.pass_phrase);
  if (run_context.log_handle != nullptr) {
    log_deinitialize(run_context.log_handle);
    // BeginCall and CommitCall test for null to see that the log is closed.
    run_context.log_handle = nullptr;
  }
}

}  // namespace trevaux

using trevaux::AsU16;

extern "C" TREVAUX_API int32_t TREVAUX_CALL ExportToXml(const trevaux_char* path,
                                                        const trevaux_char* caller_id,
                                                        const trevaux_char* pass_phrase) {
  std::unique_lock<std::recursive_mutex> turn;
  try {
    turn = trevaux::TakeCallTurn();
    tvx::reg::CallScope unit_of_work;
    trevaux::BeginCall(AsU16(pass_phrase));
    trevaux::run_context.export_caller_id = trevaux::ParseCallerId(AsU16(caller_id));
    if (trevaux::RegistryAvailable(unit_of_work)) {
      trevaux::ExportAntivirusSettings(AsU16(path));
      trevaux::CommitCall(unit_of_work);
    }
    trevaux::EndCall();
  } catch (...) {
    if (turn.owns_lock()) {
      trevaux::LogOutsideCall(
          [] { trevaux::LogDebug(u"Export stopped by an unexpected error (such as memory running out)\n"); });
      trevaux::EndCall();
    }
  }
  return 0;
}

extern "C" TREVAUX_API int32_t TREVAUX_CALL ImportFromXml(const trevaux_char* path,
                                                          const trevaux_char* caller_id,
                                                          const trevaux_char* pass_phrase) {
  int32_t result = -1;
  std::unique_lock<std::recursive_mutex> turn;
  try {
    turn = trevaux::TakeCallTurn();
    tvx::reg::CallScope unit_of_work;
    trevaux::BeginCall(AsU16(pass_phrase));
    trevaux::run_context.import_caller_id = trevaux::ParseCallerId(AsU16(caller_id));
    if (trevaux::RegistryAvailable(unit_of_work)) {
      result = trevaux::ImportAntivirusSettings(AsU16(path));
      if (!trevaux::CommitCall(unit_of_work)) result = -1;
    }
    trevaux::EndCall();
  } catch (...) {
    if (turn.owns_lock()) {
      trevaux::LogOutsideCall(
          [] { trevaux::LogDebug(u"Import stopped by an unexpected error (such as memory running out)\n"); });
      trevaux::EndCall();
    }
    result = -1;
  }
  return result;
}
