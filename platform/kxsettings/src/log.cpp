// The library's log: one file per log name in the log folder, one record per
// message ("<UTC time with milliseconds> <LEVEL> <message>"), each record
// written at once with a single write so that a crash of the process loses
// nothing already logged. The files themselves are the platform's
// (posix/log_file.cpp, win32/log_file.cpp).
#include <tvx/codepage.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "kx_internal.h"

namespace {

using kx::Guarded;

// Process-wide settings shared by every log. The mutex guards the three fields below it, so
// readers copy what they need under the lock and work on the copy.
struct LogSettings {
  std::mutex mutex;
  std::string folder;  // empty: the default folder
  kx_log_observer observer = nullptr;
  void* observer_context = nullptr;
};

// Built on first use, so an exported function called during another file's static initialisation
// still finds it constructed.
LogSettings& Settings() {
  static LogSettings settings;
  return settings;
}

std::string LogFolder() {
  LogSettings& settings = Settings();
  {
    const std::lock_guard<std::mutex> lock(settings.mutex);
    // The returned copy is made while the lock is still held, so a concurrent kx_set_log_dir
    // cannot change the string midway.
    if (!settings.folder.empty()) return settings.folder;
  }
  return kx::DefaultLogFolder();
}

// A log name names a file in the log folder, never a path.
bool IsPlainFileName(const std::string& name) {
  // Both separators are refused on every platform, although a backslash is an ordinary file name
  // character on POSIX. The check sees the name before ".log" is added.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

void AppendTimestamp(std::string* out) {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // Splits the time into a whole day for the date and a remainder for the clock. 86461005 ms
  // floors to day 1 and leaves 61005 ms, giving 1970-01-02T00:01:01.005Z.
  const auto day = std::chrono::floor<std::chrono::days>(since_epoch);
  const std::chrono::year_month_day date{std::chrono::sys_days(day)};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> time(since_epoch - day);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  out->append(text);
}

// A null argument becomes visible text instead of dropping the record, unlike a null message or
// format.
void AppendUtf16Argument(std::string* out, const char16_t* text) {
  if (text == nullptr) {
    out->append("(null)");
  } else {
    out->append(tvx::cp::Utf16ToUtf8(std::u16string_view(text, kx::Length(text))));
  }
}

// The wide printf subset of the client's log: %s and %ws (UTF-16 text), %d,
// %u, %x and %%. Any other directive is copied as it stands and takes no
// argument.
void AppendFormatted(std::string* out, const char16_t* format, va_list arguments) {
  std::size_t literal_start = 0;
  std::size_t i = 0;
  // Converts the pending literal run, from literal_start up to end, in one piece. Each recognised
  // directive calls it before appending its own output, which keeps the text in order.
  auto flush_literal = [&](std::size_t end) {
    if (end > literal_start)
      out->append(tvx::cp::Utf16ToUtf8(std::u16string_view(format + literal_start, end - literal_start)));
  };
  while (format[i] != 0) {
    if (format[i] != u'%') {
      ++i;
      continue;
    }
    // When '%' is the last character this reads the terminator, which falls to the default case
    // and leaves the '%' as literal text.
    const char16_t directive = format[i + 1];
    std::size_t consumed = 0;
    // Large enough for the longest result: "-2147483648" takes 11 characters plus the terminator.
    char number[16];
    switch (directive) {
      case u's':
        flush_literal(i);
        AppendUtf16Argument(out, va_arg(arguments, const char16_t*));
        consumed = 2;
        break;
      // The lookahead stays inside the text, because the 'w' just read is not the terminator.
      // Without a following 's' no argument is taken.
      case u'w':
        if (format[i + 2] == u's') {
          flush_literal(i);
          AppendUtf16Argument(out, va_arg(arguments, const char16_t*));
          consumed = 3;
        }
        break;
      case u'd':
        flush_literal(i);
        std::snprintf(number, sizeof(number), "%d", va_arg(arguments, int));
        out->append(number);
        consumed = 2;
        break;
      case u'u':
        flush_literal(i);
        std::snprintf(number, sizeof(number), "%u", va_arg(arguments, unsigned int));
        out->append(number);
        consumed = 2;
        break;
      case u'x':
        flush_literal(i);
        std::snprintf(number, sizeof(number), "%x", va_arg(arguments, unsigned int));
        out->append(number);
        consumed = 2;
        break;
      case u'%':
        flush_literal(i);
        out->push_back('%');
        consumed = 2;
        break;
      default:
        break;
    }
    // Zero means nothing matched, so only the '%' is stepped over and literal_start stays put. In
    // "%w%d" the "%w" is therefore kept as text and the "%d" after it is still formatted.
    if (consumed == 0) {
      // Not a directive of ours: the '%' stays part of the literal text.
      ++i;
    } else {
      i += consumed;
      literal_start = i;
    }
  }
  // Writes the text after the last directive, or the whole format when it had none.
  flush_literal(i);
}

// Sends a finished record to the file first and then to the observer. A null log skips only the
// file, so an observer still receives messages when no log could be opened.
void Emit(kx_log log, const std::string& record) {
  if (log != nullptr) kx::AppendToLogFile(static_cast<kx::LogFile*>(log), record);
  LogSettings& settings = Settings();
  kx_log_observer observer = nullptr;
  void* context = nullptr;
  {
    const std::lock_guard<std::mutex> lock(settings.mutex);
    observer = settings.observer;
    context = settings.observer_context;
  }
  // Called after the lock is released, so an observer may itself log or change the log settings
  // without deadlocking. The text belongs to the caller's record and is valid only during this
  // call.
  if (observer != nullptr) observer(context, record.c_str());
}

std::string RecordStart(const char* level) {
  std::string record;
  AppendTimestamp(&record);
  record.push_back(' ');
  record.append(level);
  record.push_back(' ');
  return record;
}

// The text is copied as it stands: a '%' in it has no meaning here. An empty text still produces a
// record, a null one does not.
void LogText(kx_log log, const char* level, const char16_t* text) {
  if (text == nullptr) return;
  std::string record = RecordStart(level);
  record.append(tvx::cp::Utf16ToUtf8(std::u16string_view(text, kx::Length(text))));
  Emit(log, record);
}

// Takes its arguments from the caller's va_list, whose types must match the directives in format.
// The list is used up by this call and cannot be read again.
void LogFormatted(kx_log log, const char* level, const char16_t* format, va_list arguments) {
  if (format == nullptr) return;
  std::string record = RecordStart(level);
  AppendFormatted(&record, format, arguments);
  Emit(log, record);
}

}  // namespace

extern "C" {

// Returns a handle that the caller owns and gives back once to log_deinitialize, or null when the
// name is refused, the file cannot be opened or an exception occurs.
KX_API kx_log log_initialize(const kx_char* name) {
  return Guarded<kx_log>(nullptr, [&]() -> kx_log {
    if (name == nullptr) return nullptr;
    const std::string file_name =
        tvx::cp::Utf16ToUtf8(std::u16string_view(kx::U16(name), kx::Length(kx::U16(name))));
    if (!IsPlainFileName(file_name)) return nullptr;
    kx::LogFile* file = kx::OpenLogFile(LogFolder(), file_name + ".log");
    // Counted only for a log that really opened, so that each count is matched by the one
    // log_deinitialize takes off.
    if (file != nullptr) kx::crypto::LogSessionOpened();
    return file;
  });
}

KX_API void log_deinitialize(kx_log log) {
  // A failed log_initialize returned null and counted no session, so there is none to close here.
  if (log == nullptr) return;
  kx::CloseLogFile(static_cast<kx::LogFile*>(log));
  kx::crypto::LogSessionClosed();
}

KX_API void log_debug(kx_log log, const kx_char* text) {
  Guarded(0, [&] {
    LogText(log, "DEBUG", kx::U16(text));
    return 0;
  });
}

KX_API void log_info(kx_log log, const kx_char* text) {
  Guarded(0, [&] {
    LogText(log, "INFO", kx::U16(text));
    return 0;
  });
}

KX_API void log_debug_fmt(kx_log log, const kx_char* format, ...) {
  va_list arguments;
  // va_start has to stand in the variadic function itself, so the lambda captures the started list
  // by reference. Guarded lets no exception out, which means va_end is reached even when
  // formatting throws.
  va_start(arguments, format);
  Guarded(0, [&] {
    LogFormatted(log, "DEBUG", kx::U16(format), arguments);
    return 0;
  });
  va_end(arguments);
}

KX_API void log_info_fmt(kx_log log, const kx_char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Guarded(0, [&] {
    LogFormatted(log, "INFO", kx::U16(format), arguments);
    return 0;
  });
  va_end(arguments);
}

KX_API void kx_set_log_dir(const char* folder_utf8) {
  Guarded(0, [&] {
    LogSettings& settings = Settings();
    const std::lock_guard<std::mutex> lock(settings.mutex);
    // Null and an empty text both restore the default folder. Logs already open keep their file,
    // since the folder is read only when a log is opened.
    settings.folder = folder_utf8 == nullptr ? std::string() : std::string(folder_utf8);
    return 0;
  });
}

KX_API void kx_set_log_observer(kx_log_observer observer, void* context) {
  LogSettings& settings = Settings();
  // Both fields change under one lock, so Emit never pairs a new observer with an old context. A
  // record being emitted on another thread may already have copied the previous pair, so the old
  // context must outlive that call.
  const std::lock_guard<std::mutex> lock(settings.mutex);
  settings.observer = observer;
  settings.observer_context = context;
}

}  // extern "C"
