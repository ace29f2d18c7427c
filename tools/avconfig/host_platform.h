// Where the machine's settings live on this platform: the machine store file
// on builds without a Windows registry, the system registry on Windows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace avconfig {

class SecretText;

// Makes standard output and error carry the bytes avconfig writes as they
// are: LF line ends on every platform (a Windows program's streams would
// turn each into CR LF).
void PrepareStandardStreams();

// A file-size limit makes a write fail (EFBIG) instead of ending the process
// with a signal half way through a save, so that the save can clean up and
// say why. Nothing to do where there is no such signal.
void IgnoreFileSizeSignal();

// Whether an option may also be written with a slash (/verbose, /?), as
// Windows programs take them; elsewhere such a word is a path.
bool SlashOptions();

// The words of the command line after the program name, in UTF-8.
std::vector<std::string> CommandLineWords(int argc, char** argv);

// Selects the store of this process: requested (--store) or the default.
// False with message when the platform has no store to choose.
bool SelectStore(const std::optional<std::string>& requested, std::string* message);

// Opens the selected store now (creating an empty one when it is missing);
// false with a one-line message when it cannot be used.
bool OpenStore(std::string* message);

// A file named on the command line (UTF-8) as the file functions take it:
// UTF-16 on Windows, so that no character is lost to the ANSI code page.
// (The module's own files go by its contract: through the narrow form.)
inline std::filesystem::path CommandLinePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// What the platform found wrong with the machine's secrets since the last
// call (on the machine store: its machine key file missing or unusable, so
// that the values protected at rest read as not set), or empty.
std::string TakeMachineWarning();

// The module's log folder when --log-dir is not given.
std::string DefaultLogDir();

// The part of the usage text that differs by platform: the global options
// in the synopsis, and their descriptions (where the settings live and where
// the log goes by default).
const char* GlobalOptionsSynopsis();
const char* GlobalOptionsHelp();

// The version of the module this process loaded and the file it came from
// (on Windows from the DLL's version resource, elsewhere from the versioned
// name of the shared library); version is empty when it cannot be told.
struct ModuleVersion {
  std::string version;
  std::string file;
};
ModuleVersion LoadedModuleVersion();

// Overwrites memory that held a secret, in a way the compiler keeps.
void WipeSecret(void* memory, std::size_t size);

// The file of a secret ("-": standard input), read through no buffer of the
// C library so that no copy of the secret is left behind: a descriptor, or -1
// with error (the system's reason).
int OpenSecretFile(const std::string& path, std::string* error);
// Up to size bytes; 0 at the end; -1 with error.
long ReadSecretFile(int fd, char* buffer, std::size_t size, std::string* error);
void CloseSecretFile(int fd);

// The environment variable name as a secret; false when it is not set.
// Windows keeps the environment in UTF-16 and it is read so (the narrow copy
// is in the ANSI code page, which loses every letter outside it); elsewhere
// the environment is UTF-8.
bool ReadEnvironmentSecret(const char* name, SecretText* secret);

// Reads the first line of path ("-": standard input) without its line end
// straight into buffer, through no buffer of the C library, so that no copy
// of a secret is left behind; at most capacity bytes are kept. False with
// error (the system's reason) when it cannot be read.
bool ReadSecretLine(const std::string& path, char* buffer, std::size_t capacity, std::size_t* length,
                    std::string* error);

}  // namespace avconfig
