/* trevaux.h - the antivirus configuration module, for the programs that embed it.
 *
 * The module carries the antivirus settings of the endpoint-security client
 * between the machine and the "antivirus" element of an XML configuration
 * file, in both directions. Link with trevaux.dll (Windows: libtrevaux.dll.a
 * for MinGW, trevaux.lib for MSVC) or libtrevaux.so; the CMake package
 * trevaux::trevaux and pkg-config's "trevaux" add the right flags.
 *
 * Language: C11 or later (for char16_t from <uchar.h>) or C++11 or later.
 *
 * Text
 *   Every string argument is UTF-16 and NUL-terminated: trevaux_char is
 *   wchar_t on Windows and char16_t elsewhere. Write literals with
 *   TREVAUX_TEXT("..."), which is L"..." or u"..." to match. The module only
 *   reads the strings during the call and keeps no pointer to them: they stay
 *   the caller's, and may be freed or reused as soon as the call returns.
 *
 * Arguments
 *   path         the configuration file: an XML file whose root element is
 *                "sentrova_configuration". Relative paths are taken from the
 *                process's current folder. Must not be NULL.
 *   caller_id    decimal text naming the caller, read as wcstol reads it (12
 *                for "12abc", 0 for text without digits). It is recorded only:
 *                nothing the module does depends on it. NULL reads as 0.
 *   pass_phrase  what the encrypted values of an export (the virus-submission
 *                account's user name and password) are encrypted with; only
 *                its first 127 UTF-16 units count. NULL means no pass phrase:
 *                the values are encrypted with the empty one. The module
 *                copies it for the length of the call and wipes the copy
 *                before it returns; it is never logged. Imports do not
 *                decrypt, so an import ignores it.
 *
 * The log
 *   Each call appends its messages to the file KX_CONFIGD.log in the log
 *   folder, one line each ("2026-12-22T13:45:01.123Z DEBUG Cannot load
 *   file"); failures are told only there. The folder is the environment
 *   variable AVCONFIG_LOG_DIR when it is set and not empty, else
 *   %ProgramData%\Trevaux\logs on Windows and the folder of the machine store
 *   elsewhere. It is created when missing. When it cannot be written the call
 *   goes on without a log.
 *
 * The machine
 *   On Windows the module reads and writes the system registry below
 *   HKEY_LOCAL_MACHINE\software\Vellmar\Sentrova; an import needs the rights
 *   of an administrator. The other builds keep the same keys in a machine
 *   store, an SQLite file: the environment variable AVCONFIG_STORE when it is
 *   set, else $XDG_STATE_HOME/trevaux/machine.db (when XDG_STATE_HOME is
 *   absolute), else ~/.local/state/trevaux/machine.db (read when the first call of the
 *   process opens the store; the file and its folder are created when
 *   missing).
 *
 * Threads
 *   The module keeps one run state per process, and some of it carries from
 *   one call to the next (the configuration file's version and its
 *   partial_configuration flag, as the configuration service relies on).
 *   Calls from several threads at once are safe: each waits until the call
 *   running in another thread has returned, so the calls run one after the
 *   other, in the order in which they got their turn.
 *
 * Errors
 *   No function throws or aborts for a failure; each returns a status. */
#ifndef TREVAUX_TREVAUX_H
#define TREVAUX_TREVAUX_H

#include <stdint.h>

#ifdef _WIN32
#include <wchar.h>
typedef wchar_t trevaux_char;
#define TREVAUX_TEXT_PREFIX_(text) L##text
#define TREVAUX_CALL __stdcall
#if defined(TREVAUX_BUILDING)
#define TREVAUX_API __declspec(dllexport)
#elif defined(TREVAUX_STATIC)
#define TREVAUX_API
#else
#define TREVAUX_API __declspec(dllimport)
#endif
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
typedef char16_t trevaux_char;
#define TREVAUX_TEXT_PREFIX_(text) u##text
#define TREVAUX_CALL
#define TREVAUX_API __attribute__((visibility("default")))
#endif

/* A text literal of the module's string type: TREVAUX_TEXT("0"). */
#define TREVAUX_TEXT(text) TREVAUX_TEXT_PREFIX_(text)

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the machine's antivirus settings as the "antivirus" element of the
 * existing configuration file at path, in place of the one it holds; every
 * other part of the file stays as it was. When the client is not installed
 * (no antivirus settings on the machine) the element is only removed.
 *
 * Returns 0 in every case, also when the file is missing or cannot be read
 * or saved: the configuration service relies on that. Failures are told
 * only in the log ("Cannot load file", "Failed to create config file (...)"),
 * which is where an embedder looks when the file did not change. */
TREVAUX_API int32_t TREVAUX_CALL ExportToXml(const trevaux_char* path, const trevaux_char* caller_id,
                                             const trevaux_char* pass_phrase);

/* Applies the "antivirus" element of the configuration file at path to the
 * machine. Settings whose elements the file leaves out are left as they
 * are, except for the lists and schedules that a file not marked as a
 * partial configuration replaces whole.
 *
 * Returns 0 when every part of the element was applied, -1 when the file
 * cannot be read or parsed, a setting was refused, or the changes could not
 * be kept (then nothing of the call is kept). The log says which. */
TREVAUX_API int32_t TREVAUX_CALL ImportFromXml(const trevaux_char* path, const trevaux_char* caller_id,
                                               const trevaux_char* pass_phrase);

/* An export or an import in a variant chosen by operation:
 *   "export-install"    an export that also writes the last scan's time
 *                       (the "system" element); returns 0;
 *   "gwb_import"        an import for the gateway: two adaptations to older
 *                       files are left out, and the scheduler's scan entries
 *                       are cleared before the scheduled scans are imported
 *                       (this stays so for the rest of the process);
 *   "epc_unregistered"  an import followed by an adjustment for a client
 *                       that is not registered (antivirus on, real-time
 *                       scanning off, scheduled scans disabled, an update
 *                       run);
 *   any other text      a plain import.
 * Returns what the export or import returns (0, or -1 on failure); -1 when
 * operation is NULL, in which case nothing is run. */
TREVAUX_API int32_t TREVAUX_CALL AdvancedOp(const trevaux_char* path, const trevaux_char* operation,
                                            const trevaux_char* caller_id, const trevaux_char* pass_phrase);

#ifdef __cplusplus
}
#endif

#endif
