/* The client's settings library: log, registry helpers, settings records,
 * scan lists, the scheduler, value encryption and platform queries.
 *
 * Every text is UTF-16 and NUL-terminated (wchar_t on Windows, char16_t
 * elsewhere). Records are fixed-layout buffers; the fields listed here keep
 * their offsets and widths, the bytes between them belong to the library. */
#ifndef KXSETTINGS_H
#define KXSETTINGS_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <wchar.h>
typedef wchar_t kx_char;
#ifdef KXSETTINGS_BUILDING
#define KX_API __declspec(dllexport)
#else
#define KX_API __declspec(dllimport)
#endif
#else
#ifdef __cplusplus
typedef char16_t kx_char;
#else
#include <uchar.h>
typedef char16_t kx_char;
#endif
#define KX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* kx_hkey;   /* HKEY */
typedef void* kx_log;    /* log handle, null when none */
typedef int32_t kx_bool; /* true in its lowest bit */

#define KX_HKEY_LOCAL_MACHINE ((kx_hkey)(uintptr_t)0x80000002u)
#define KX_HKEY_CURRENT_USER ((kx_hkey)(uintptr_t)0x80000001u)

/* ---- Log ---------------------------------------------------------------
 * Formats are wide printf formats: %s and %ws take a UTF-16 string, %d %u %x
 * and %% have their C meaning. */
KX_API kx_log log_initialize(const kx_char* name);
KX_API void log_deinitialize(kx_log log);
KX_API void log_debug(kx_log log, const kx_char* text);
KX_API void log_debug_fmt(kx_log log, const kx_char* format, ...);
KX_API void log_info(kx_log log, const kx_char* text);
KX_API void log_info_fmt(kx_log log, const kx_char* format, ...);

/* ---- Registry helpers ---------------------------------------------------- */
/* Opens for reading and writing, or for reading alone when writing is refused; 0 when it does not open. */
KX_API kx_hkey reg_openkeyW(kx_hkey root, const kx_char* path);
KX_API kx_hkey reg_createkeyW(kx_hkey root, const kx_char* path); /* 0 on failure */
KX_API void reg_closekeyW(kx_hkey key);
KX_API kx_bool reg_getDWORDW(kx_hkey key, const kx_char* name, uint32_t* value);
KX_API kx_bool reg_setDWORDW(kx_hkey key, const kx_char* name, uint32_t value);
KX_API kx_bool reg_removevalueW(kx_hkey key, const kx_char* name);
/* On success *text is allocated by the library; release it with reg_free.
 * A value stored by reg_setstring_encW comes back as it was handed in. */
KX_API kx_bool reg_getstringW(kx_hkey key, const kx_char* name, kx_char** text, uint32_t reserved);
KX_API kx_bool reg_setstringW(kx_hkey key, const kx_char* name, const kx_char* text);
KX_API kx_bool reg_setstring_encW(kx_hkey key, const kx_char* name, const kx_char* text);
/* Subkey name at index into buffer (capacity in characters, terminator
 * included). Returns 0 (ERROR_SUCCESS), 259 (ERROR_NO_MORE_ITEMS) past the
 * last subkey, 234 (ERROR_MORE_DATA) when the name does not fit (the buffer
 * then holds an empty text and the walk may go on with the next index), or
 * another Win32 error code. */
KX_API int32_t reg_getsubkeynamebyindexW(kx_hkey key, uint32_t index, kx_char* buffer, uint32_t capacity);
/* Releases what the library (or the module, for the product name list)
 * allocated on the C runtime heap. */
KX_API void reg_free(void* memory);

/* ---- Settings records ---------------------------------------------------- */
#pragma pack(push, 1)

typedef struct av_info {
  uint8_t reserved_00[0x08];
  uint32_t on_virus_found; /* 0x08 */
  uint8_t reserved_0c[0x04];
  uint32_t scan_selection; /* 0x10 */
  uint8_t reserved_14[0x04];
  uint32_t shell_integration;        /* 0x18 */
  uint32_t scan_on_insertion;        /* 0x1C */
  uint32_t pause_on_battery;         /* 0x20 */
  uint32_t allow_admin_to_stop;      /* 0x24 */
  uint32_t skip_trusted_source_file; /* 0x28 */
} av_info;

typedef struct av_info_advanced {
  uint32_t scan_compressed;       /* 0x00 */
  uint32_t compressed_size_limit; /* 0x04 */
  uint8_t reserved_08[0x04];
  uint32_t grayware_mask;    /* 0x0C */
  uint32_t heuristic_level;  /* 0x10 */
  uint32_t heuristic_action; /* 0x14 */
  uint8_t reserved_18[0x04];
  uint32_t scan_options; /* 0x1C, used by the real-time record only */
  uint8_t reserved_20[0x08];
  uint32_t use_extreme_db; /* 0x28 */
  uint8_t reserved_2c[576 - 0x2C];
} av_info_advanced;

/* The real-time record has the same layout for the fields used here. */
typedef av_info_advanced fmon_info_advanced;

typedef struct fmon_info {
  uint8_t reserved_000[0x08];
  uint32_t on_virus_found;       /* 0x008 */
  uint32_t cloud_on_virus_found; /* 0x00C */
  uint32_t scan_selection;       /* 0x010 */
  uint8_t reserved_014[0x26C - 0x014];
  uint32_t show_popup; /* 0x26C */
  uint8_t reserved_270[0x2C0 - 0x270];
  uint32_t skip_session_zero;        /* 0x2C0 */
  uint32_t skip_trusted_source_file; /* 0x2C4 */
  uint32_t amsi_enabled;             /* 0x2C8 */
  uint8_t reserved_2cc[720 - 0x2CC];
} fmon_info;

typedef struct general_info {
  uint32_t av_enabled; /* 0x00 */
  uint8_t reserved_04[0x20 - 0x04];
  uint32_t last_scan_time; /* 0x20 */
  uint8_t reserved_24[176 - 0x24];
} general_info;

typedef struct sandbox_settings {
  uint8_t reserved_000[0x24];
  uint32_t use_sandbox_signatures; /* 0x24 */
  uint8_t reserved_028[2264 - 0x28];
} sandbox_settings;

typedef struct exchange_server_settings {
  uint32_t integrate; /* 0x0 */
  uint32_t action;    /* 0x4 */
} exchange_server_settings;

typedef struct update_settings {
  uint32_t use_custom_server; /* 0x000 */
  kx_char server[1024];       /* 0x004, NUL-terminated */
  uint32_t port;              /* 0x804 */
  uint8_t reserved_808[2068 - 0x808];
} update_settings;

typedef struct sch_time {
  uint32_t recursive_type; /* 0x00: 6 daily, 7 weekly, 8 monthly */
  uint32_t year;           /* 0x04 */
  uint32_t month;          /* 0x08 */
  uint32_t day;            /* 0x0C */
  uint32_t start_hour;     /* 0x10 */
  uint32_t start_min;      /* 0x14 */
  uint8_t reserved_18[0x2C - 0x18];
  uint32_t day_of_month; /* 0x2C */
  uint32_t day_of_week;  /* 0x30: bit n-1 for day n */
  uint8_t reserved_34[72 - 0x34];
} sch_time;

#pragma pack(pop)

/* Scheduler entries keep natural alignment: they hold pointers. */
typedef struct sch_entry {
  uint32_t id;      /* 0x00 */
  uint32_t type;    /* 0x04: 3 recurring, 4 dated */
  uint32_t apptype; /* 0x08: 1 the antivirus task program */
  uint32_t reserved_0c;
  uint32_t enabled; /* 0x10 */
  uint8_t reserved_14[0x38 - 0x14];
  sch_time time;          /* 0x38 */
  kx_char* cmd;           /* 0x80 */
  kx_char* param;         /* 0x88 */
  kx_char* description;   /* 0x90 */
  struct sch_entry* next; /* 0x98, the library's own */
} sch_entry;

typedef struct sch_list {
  uint64_t words[2];
} sch_list;

#ifdef __cplusplus
#define KX_STATIC_ASSERT static_assert
#else
#define KX_STATIC_ASSERT _Static_assert
#endif
KX_STATIC_ASSERT(sizeof(av_info) == 44, "av_info is 44 bytes");
KX_STATIC_ASSERT(offsetof(av_info, on_virus_found) == 0x08, "av_info.on_virus_found");
KX_STATIC_ASSERT(offsetof(av_info, scan_selection) == 0x10, "av_info.scan_selection");
KX_STATIC_ASSERT(offsetof(av_info, shell_integration) == 0x18, "av_info.shell_integration");
KX_STATIC_ASSERT(offsetof(av_info, scan_on_insertion) == 0x1C, "av_info.scan_on_insertion");
KX_STATIC_ASSERT(offsetof(av_info, pause_on_battery) == 0x20, "av_info.pause_on_battery");
KX_STATIC_ASSERT(offsetof(av_info, allow_admin_to_stop) == 0x24, "av_info.allow_admin_to_stop");
KX_STATIC_ASSERT(offsetof(av_info, skip_trusted_source_file) == 0x28, "av_info.skip_trusted_source_file");
KX_STATIC_ASSERT(sizeof(av_info_advanced) == 576, "av_info_advanced is 576 bytes");
KX_STATIC_ASSERT(offsetof(av_info_advanced, scan_compressed) == 0x00, "scan_compressed");
KX_STATIC_ASSERT(offsetof(av_info_advanced, compressed_size_limit) == 0x04, "compressed_size_limit");
KX_STATIC_ASSERT(offsetof(av_info_advanced, grayware_mask) == 0x0C, "grayware_mask");
KX_STATIC_ASSERT(offsetof(av_info_advanced, heuristic_level) == 0x10, "heuristic_level");
KX_STATIC_ASSERT(offsetof(av_info_advanced, heuristic_action) == 0x14, "heuristic_action");
KX_STATIC_ASSERT(offsetof(av_info_advanced, scan_options) == 0x1C, "scan_options");
KX_STATIC_ASSERT(offsetof(av_info_advanced, use_extreme_db) == 0x28, "use_extreme_db");
KX_STATIC_ASSERT(sizeof(fmon_info) == 720, "fmon_info is 720 bytes");
KX_STATIC_ASSERT(offsetof(fmon_info, on_virus_found) == 0x008, "fmon_info.on_virus_found");
KX_STATIC_ASSERT(offsetof(fmon_info, cloud_on_virus_found) == 0x00C, "fmon_info.cloud_on_virus_found");
KX_STATIC_ASSERT(offsetof(fmon_info, scan_selection) == 0x010, "fmon_info.scan_selection");
KX_STATIC_ASSERT(offsetof(fmon_info, show_popup) == 0x26C, "fmon_info.show_popup");
KX_STATIC_ASSERT(offsetof(fmon_info, skip_session_zero) == 0x2C0, "fmon_info.skip_session_zero");
KX_STATIC_ASSERT(offsetof(fmon_info, skip_trusted_source_file) == 0x2C4,
                 "fmon_info.skip_trusted_source_file");
KX_STATIC_ASSERT(offsetof(fmon_info, amsi_enabled) == 0x2C8, "fmon_info.amsi_enabled");
KX_STATIC_ASSERT(sizeof(general_info) == 176, "general_info is 176 bytes");
KX_STATIC_ASSERT(offsetof(general_info, last_scan_time) == 0x20, "general_info.last_scan_time");
KX_STATIC_ASSERT(sizeof(sandbox_settings) == 2264, "sandbox_settings is 2264 bytes");
KX_STATIC_ASSERT(offsetof(sandbox_settings, use_sandbox_signatures) == 0x24, "use_sandbox_signatures");
KX_STATIC_ASSERT(sizeof(exchange_server_settings) == 8, "exchange_server_settings is 8 bytes");
KX_STATIC_ASSERT(sizeof(update_settings) == 2068, "update_settings is 2068 bytes");
KX_STATIC_ASSERT(offsetof(update_settings, server) == 0x004, "update_settings.server");
KX_STATIC_ASSERT(offsetof(update_settings, port) == 0x804, "update_settings.port");
KX_STATIC_ASSERT(sizeof(sch_time) == 72, "sch_time is 72 bytes");
KX_STATIC_ASSERT(offsetof(sch_time, start_hour) == 0x10, "sch_time.start_hour");
KX_STATIC_ASSERT(offsetof(sch_time, start_min) == 0x14, "sch_time.start_min");
KX_STATIC_ASSERT(offsetof(sch_time, day_of_month) == 0x2C, "sch_time.day_of_month");
KX_STATIC_ASSERT(offsetof(sch_time, day_of_week) == 0x30, "sch_time.day_of_week");
KX_STATIC_ASSERT(offsetof(sch_entry, enabled) == 0x10, "sch_entry.enabled");
KX_STATIC_ASSERT(offsetof(sch_entry, time) == 0x38, "sch_entry.time");
KX_STATIC_ASSERT(offsetof(sch_entry, cmd) == 0x80, "sch_entry.cmd");
KX_STATIC_ASSERT(offsetof(sch_entry, param) == 0x88, "sch_entry.param");
KX_STATIC_ASSERT(offsetof(sch_entry, description) == 0x90, "sch_entry.description");
KX_STATIC_ASSERT(sizeof(sch_list) == 16, "sch_list is 16 bytes");

/* Getters fill a record that the caller zeroed; the second argument of some
 * getters is 0 or 1. Getters and setters return true in bit 0 on success. */
KX_API kx_bool cfg_get_av_info(av_info* record, int32_t variant);
KX_API kx_bool cfg_get_av_info_advanced(av_info_advanced* record, int32_t variant);
KX_API kx_bool cfg_set_av_info_advanced(const av_info_advanced* record);
KX_API kx_bool cfg_get_fmon_info(fmon_info* record, int32_t variant);
KX_API kx_bool cfg_get_fmon_info_advanced(fmon_info_advanced* record, int32_t variant);
KX_API kx_bool cfg_set_fmon_info_advanced(const fmon_info_advanced* record);
KX_API kx_bool cfg_get_general_info(general_info* record);
KX_API kx_bool cfg_set_general_info(const general_info* record);
KX_API kx_bool cfg_get_sandbox_settings(sandbox_settings* record, int32_t variant);
KX_API kx_bool cfg_set_sandbox_settings(const sandbox_settings* record);
KX_API void cfg_free_sandbox_settings(sandbox_settings* record);
KX_API kx_bool cfg_get_regmon_info(uint32_t* value);
KX_API kx_bool cfg_set_regmon_info(uint32_t value);
KX_API kx_bool cfg_get_exchange_server_settings(exchange_server_settings* record);
/* Refuses (writes nothing, result 0) when the mail-server component's key
 * does not exist. */
KX_API kx_bool cfg_set_exchange_server_settings(const exchange_server_settings* record);
KX_API kx_bool cfg_get_update_settings(update_settings* record);
KX_API int32_t cfg_moderate_av_wf_configuration(void);

/* ---- Scan lists ----------------------------------------------------------
 * scanner 0 on-demand, 1 real-time; kind 0 scanned extensions (with the flag
 * "include files without extension"), 1 excluded extensions, 2 excluded
 * files and folders. Lists are multi-strings; *list is released with free(). */
KX_API kx_bool cfg_get_av_scan_list(int32_t scanner, int32_t kind, int32_t reserved, kx_char** list,
                                    uint32_t* flag);
KX_API kx_bool cfg_set_av_scan_list(int32_t scanner, int32_t kind, const kx_char* list, uint32_t flag);

/* ---- Scheduler ----------------------------------------------------------- */
KX_API kx_bool sch_load_list(sch_list* list);
KX_API sch_entry* sch_list_get_first(sch_list* list);
KX_API sch_entry* sch_list_get_next(sch_list* list);
KX_API void sch_free_list(sch_list* list);
KX_API void init_sch_time(sch_time* time);
KX_API kx_bool sch_add_entry(uint32_t type, uint32_t apptype, uint32_t reserved1, uint32_t enabled,
                             const sch_time* time, const kx_char* cmd, const kx_char* param,
                             const kx_char* description, uint32_t reserved2);
KX_API kx_bool sch_modify_entry(uint32_t id, uint32_t type, uint32_t apptype, uint32_t reserved1,
                                uint32_t enabled, const sch_time* time, const kx_char* cmd,
                                const kx_char* param, const kx_char* description, uint32_t reserved2);
KX_API kx_bool sch_delete_entry(uint32_t id);
KX_API kx_bool sch_run_task_admin(uint32_t kind, const kx_char* text);

/* ---- Encryption ----------------------------------------------------------
 * Authenticated encryption of data with a key derived from the pass phrase
 * (an empty one when null). *output_length is the capacity on entry and the
 * number of bytes written on return. Returns 0 on success. While a log is
 * open, the values of one pass phrase share one derived key (and salt) until
 * a log is closed. */
KX_API int32_t encrypt_buffer(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* output_length,
                              const kx_char* pass_phrase);
/* The reverse, for the administrator's tools. Returns 0 on success; nonzero
 * when the data was not written by encrypt_buffer with this pass phrase or
 * was changed. */
KX_API int32_t decrypt_buffer(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* output_length,
                              const kx_char* pass_phrase);

/* ---- Platform and component queries -------------------------------------- */
KX_API kx_bool is64Bit(void);
KX_API kx_bool os_is_windows_Vista(void);
KX_API kx_bool os_support_WSC(void);
KX_API kx_bool IsComponentInstalled(uint32_t component);

/* ---- Knobs of the library's host (not used by the module) ----------------- */
/* Folder of the log files; null restores the default. */
KX_API void kx_set_log_dir(const char* folder_utf8);
/* Every formatted log record is also handed to observer (UTF-8, with its
 * line end). Null removes it. */
typedef void (*kx_log_observer)(void* context, const char* record_utf8);
KX_API void kx_set_log_observer(kx_log_observer observer, void* context);

#ifdef __cplusplus
}
#endif

#endif
