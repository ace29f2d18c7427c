// avconfig's platform steps on the builds without Windows (host_platform.h):
// the machine store and the shared library's versioned name.

#include <dlfcn.h>
#include <fcntl.h>
#include <trevaux/trevaux.h>
#include <tvx/machine_store.h>
#include <tvx/registry.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host_platform.h"
#include "pass_phrase.h"

namespace avconfig {

void PrepareStandardStreams() {}

void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

bool SlashOptions() { return false; }

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool SelectStore(const std::optional<std::string>& requested, std::string*) {
  tvx::store::SetPath(requested.has_value() ? *requested : tvx::store::DefaultPath());
  return true;
}

bool OpenStore(std::string* message) {
  std::string reason;
  if (tvx::store::OpenNow(&reason) == tvx::reg::kOk) return true;
  *message = "cannot open the machine store " + tvx::store::Path() + (reason.empty() ? "" : ": " + reason);
  return false;
}

std::string TakeMachineWarning() { return tvx::store::TakeMachineKeyProblem(); }

std::string DefaultLogDir() {
  if (const char* from_environment = std::getenv("AVCONFIG_LOG_DIR");
      from_environment != nullptr && *from_environment != 0) {
    return from_environment;
  }
  const std::filesystem::path folder = std::filesystem::path(tvx::store::Path()).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

const char* GlobalOptionsSynopsis() { return "[--store PATH] [--log-dir DIR] [--verbose]"; }

const char* GlobalOptionsHelp() {
  return "Global options:\n"
         "  --store PATH             the machine store (default $AVCONFIG_STORE, else\n"
         "                           $XDG_STATE_HOME/trevaux/machine.db, else\n"
         "                           ~/.local/state/trevaux/machine.db)\n"
         "  --log-dir DIR            where the module's log goes (default $AVCONFIG_LOG_DIR,\n"
         "                           else the store's folder)\n"
         "  --verbose                also copy every log line of a call to standard error\n"
         "\n"
         "Environment:\n"
         "  AVCONFIG_STORE           the machine store when --store is not given\n"
         "  XDG_STATE_HOME, HOME     where the default store lies without AVCONFIG_STORE\n"
         "  AVCONFIG_LOG_DIR         the log folder when --log-dir is not given\n"
         "  AVCONFIG_PASS_PHRASE     the pass phrase when --pass-phrase-file is not given\n";
}

// The shared library's file carries its full version in its name
// (libtrevaux.so.MAJOR.MINOR.PATCH, which the SONAME's link points to).
ModuleVersion LoadedModuleVersion() {
  ModuleVersion loaded;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ExportToXml), &info) == 0 || info.dli_fname == nullptr) return loaded;
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, error);
  loaded.file = error ? std::string(info.dli_fname) : file.string();
  const std::string name = std::filesystem::path(loaded.file).filename().string();
  const std::string stem = "libtrevaux.so.";
  if (name.starts_with(stem) && name.size() > stem.size()) loaded.version = name.substr(stem.size());
  return loaded;
}

void WipeSecret(void* memory, std::size_t size) { explicit_bzero(memory, size); }

int OpenSecretFile(const std::string& path, std::string* error) {
  const int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) *error = std::strerror(errno);
  return fd;
}

long ReadSecretFile(int fd, char* buffer, std::size_t size, std::string* error) {
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) *error = std::strerror(errno);
    return static_cast<long>(got);
  }
}

void CloseSecretFile(int fd) {
  if (fd != STDIN_FILENO) close(fd);
}

bool ReadEnvironmentSecret(const char* name, SecretText* secret) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  *secret = SecretText::FromUtf8(value, std::strlen(value));
  return true;
}

}  // namespace avconfig
