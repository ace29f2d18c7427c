#include "tvx/machine_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "connection.h"

namespace tvx::store {
namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string HomeFolder() {
  std::string home = EnvironmentValue("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

std::string DefaultPath() {
  if (std::string path = EnvironmentValue("AVCONFIG_STORE"); !path.empty()) return path;
  // A relative XDG_STATE_HOME is no folder at all by the rules that define
  // it, and would name another store in every working folder: it is passed over.
  if (std::string state_home = EnvironmentValue("XDG_STATE_HOME"); state_home.starts_with('/')) {
    return state_home + "/trevaux/machine.db";
  }
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/.local/state/trevaux/machine.db";
}

void SetPath(const std::string& path) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The connection belongs to the old path, so it closes before the path changes.
  CloseStore(state);
  state.path = path;
  // A scope still open keeps counting, but its work went with the old store.
  if (state.scope_depth > 0) state.scope_status = reg::kBadDatabase;
}

std::string Path() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.path.empty() ? DefaultPath() : state.path;
}

void SetBusyTimeoutMs(int milliseconds) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.busy_timeout_ms = milliseconds < 0 ? 0 : milliseconds;
  if (state.db != nullptr) sqlite3_busy_timeout(state.db, state.busy_timeout_ms);
}

long OpenNow(std::string* message) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::string ignored;
  if (message == nullptr) message = &ignored;
  message->clear();
  return EnsureOpen(state, message);
}

}  // namespace tvx::store
