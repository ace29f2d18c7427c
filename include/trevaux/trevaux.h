/* Exported entry points of the antivirus configuration module.
 *
 * Every string is UTF-16 and NUL-terminated: wchar_t on Windows, char16_t
 * elsewhere. Results are 32-bit signed integers. The caller runs at most one
 * of these functions at a time (the module keeps one process-wide run
 * context). */
#ifndef TREVAUX_TREVAUX_H
#define TREVAUX_TREVAUX_H

#include <stdint.h>

#ifdef _WIN32
#include <wchar.h>
typedef wchar_t trevaux_char;
#define TREVAUX_CALL __stdcall
#ifdef TREVAUX_BUILDING
#define TREVAUX_API __declspec(dllexport)
#else
#define TREVAUX_API __declspec(dllimport)
#endif
#else
#ifdef __cplusplus
typedef char16_t trevaux_char;
#else
#include <uchar.h>
typedef char16_t trevaux_char;
#endif
#define TREVAUX_CALL
#define TREVAUX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the machine's antivirus settings as the "antivirus" element of the
 * existing configuration file at path. Always returns 0; failures are only
 * logged. pass_phrase may be null. */
TREVAUX_API int32_t TREVAUX_CALL ExportToXml(const trevaux_char* path, const trevaux_char* caller_id,
                                             const trevaux_char* pass_phrase);

/* Applies the "antivirus" element of the configuration file at path.
 * Returns 0 on success, -1 on failure. */
TREVAUX_API int32_t TREVAUX_CALL ImportFromXml(const trevaux_char* path, const trevaux_char* caller_id,
                                               const trevaux_char* pass_phrase);

/* Runs a variant of export or import selected by operation:
 * "export-install", "gwb_import", "epc_unregistered"; any other name imports. */
TREVAUX_API int32_t TREVAUX_CALL AdvancedOp(const trevaux_char* path, const trevaux_char* operation,
                                            const trevaux_char* caller_id, const trevaux_char* pass_phrase);

#ifdef __cplusplus
}
#endif

#endif
