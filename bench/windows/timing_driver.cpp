// The benchmark suite on Windows (run under Wine by scripts/bench): Google
// Benchmark is not cross-built, so this driver times the suite's single
// workloads itself (the median of --runs calls) against the same lower
// bounds as the native suite, with the registry values written or read
// straight through the Win32 registry in one go, counts the platform calls of
// one call, and pairs avconfig.exe batch of N imports with reg import of the
// same values N times. It prints the native suite's table.
//
// trevaux.dll must lie beside the driver.
//
// Usage: trevaux_bench_windows.exe ROOT [--runs=N] [--batch=N] [--no_series] [--table_out=FILE]
// (the scaling series take a quarter of the runs; --no_series leaves them out)
#include <kxsettings.h>
#include <regtext.h>
#include <tvx/registry.h>
#include <tvx/string_resources.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_counts.h"
#include "frame/run_context.h"
#include "products/enumeration.h"
#include "sections/installed_version.h"
#include "workloads.h"

// The settings library's encrypt_buffer as the module in this program calls
// it: through the import table, where the driver puts a stand-in of the same
// output length for the exports timed without the deliberately slow key
// derivation (as the native suite does).
using EncryptFunction = int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t*, const kx_char*);
extern "C" EncryptFunction __imp_encrypt_buffer;

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

EncryptFunction real_encrypt = nullptr;

int32_t EncryptStandIn(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* output_length,
                       const kx_char*) {
  return StandInEncryption(data, length, output, output_length);
}

void SetEncryption(EncryptFunction function) {
  DWORD old_protection = 0;
  ::VirtualProtect(&__imp_encrypt_buffer, sizeof(EncryptFunction), PAGE_READWRITE, &old_protection);
  __imp_encrypt_buffer = function;
  ::VirtualProtect(&__imp_encrypt_buffer, sizeof(EncryptFunction), old_protection, &old_protection);
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The median time of runs calls of body, in milliseconds; nothing when a call
// fails.
std::optional<double> Median(int runs, const std::function<bool()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    if (!body()) return std::nullopt;
    times.push_back(Milliseconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The values of the client's keys after the module's call, written (import)
// or read (export) straight through the Win32 registry, in one go.
bool Win32Baseline(const Workload& workload, const Prepared& prepared) {
  std::vector<std::uint8_t> buffer;
  for (const StoredKey& stored : prepared.keys) {
    HKEY key = nullptr;
    if (workload.direction == Direction::kImport) {
      if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(stored.path), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                            nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
      }
      for (const StoredValue& value : stored.values) {
        ::RegSetValueExW(key, Wide(value.name), 0, value.type, value.data.data(),
                         static_cast<DWORD>(value.data.size()));
      }
    } else {
      if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(stored.path), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
      for (const StoredValue& value : stored.values) {
        if (buffer.size() < value.data.size()) buffer.resize(value.data.size());
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(buffer.size());
        ::RegQueryValueExW(key, Wide(value.name), nullptr, &type, buffer.data(), &size);
      }
    }
    ::RegCloseKey(key);
  }
  return true;
}

// Runs command_line (with standard input from input when given) and waits;
// its wall time in milliseconds, or nothing when it did not run or failed.
std::optional<double> TimeProcess(std::wstring command_line, const std::filesystem::path& input,
                                  const std::filesystem::path& folder) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in = INVALID_HANDLE_VALUE;
  if (!input.empty()) {
    in = ::CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (in != INVALID_HANDLE_VALUE) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  const Clock::time_point start = Clock::now();
  const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        folder.c_str(), &startup, &process);
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  if (!started) return std::nullopt;
  ::WaitForSingleObject(process.hProcess, INFINITE);
  const double elapsed = Milliseconds(Clock::now() - start);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  if (status != 0) return std::nullopt;
  return elapsed;
}

std::wstring Quoted(const std::filesystem::path& path) { return L"\"" + path.wstring() + L"\""; }

struct Row {
  std::string workload;
  std::optional<double> module_ms;
  std::optional<double> baseline_ms;
  std::optional<CallCounts> counts;
  std::optional<double> per_item_ms;       // module time over the series' size
  std::optional<double> marginal_item_ms;  // growth over the series' smallest size, per added item
  std::optional<double> Ratio() const {
    if (!module_ms || !baseline_ms || *baseline_ms <= 0) return std::nullopt;
    return *module_ms / *baseline_ms;
  }
};

std::string Figure(std::optional<double> value, const char* unit = "") {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text,
                *value >= 100  ? "%.0f%s"
                : *value >= 10 ? "%.1f%s"
                               : "%.3f%s",
                *value, unit);
  return text;
}

std::string Json(std::optional<double> value) {
  if (!value) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", *value);
  return text;
}

// avconfig.exe batch of count imports of the workload's file, against reg
// import of a .reg file that holds the values of HKLM\software\Vellmar after
// that import count times over; both one process.
std::vector<Row> BatchRows(const Prepared& prepared, int count) {
  const std::filesystem::path avconfig = std::filesystem::current_path() / L"avconfig.exe";
  const std::filesystem::path lines = prepared.folder / "batch.txt";
  {
    std::ofstream out(lines, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < count; ++i) out << "import " << prepared.file.filename().string() << "\n";
  }
  Row batch{"batch/" + std::to_string(count) + " imports (avconfig.exe)", {}, {}, {}, {}, {}};
  batch.module_ms = TimeProcess(Quoted(avconfig) + L" --log-dir . batch", lines, prepared.folder);

  std::string reg_text;
  tvx::regtext::Error error;
  Row reg{"reg import of the same values x" + std::to_string(count), {}, {}, {}, {}, {}};
  if (tvx::regtext::Export(u"HKEY_LOCAL_MACHINE\\software\\Vellmar", tvx::regtext::Form::kEditorFile,
                           &reg_text, &error)) {
    // The header (byte-order mark, first line and the blank line after it)
    // once, then the keys count times.
    static const char kBlankLine[] = {'\r', 0, '\n', 0, '\r', 0, '\n', 0};
    const std::size_t body = reg_text.find(std::string(kBlankLine, sizeof kBlankLine));
    if (body != std::string::npos) {
      const std::filesystem::path file = prepared.folder / "values.reg";
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << reg_text.substr(0, body + sizeof kBlankLine);
      for (int i = 0; i < count; ++i) out << reg_text.substr(body + sizeof kBlankLine);
      out.close();
      reg.module_ms = TimeProcess(L"reg.exe import " + file.filename().wstring(), {}, prepared.folder);
    }
  }
  batch.baseline_ms = reg.module_ms;
  return {batch, reg};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trevaux_bench_windows ROOT [--runs=N] [--batch=N] [--table_out=FILE]\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  int runs = 20;
  int batch = 50;
  std::string table_out;
  bool series = true;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(argument.c_str() + 7));
    if (argument.rfind("--batch=", 0) == 0) batch = std::max(1, std::atoi(argument.c_str() + 8));
    if (argument.rfind("--table_out=", 0) == 0) table_out = argument.substr(12);
    if (argument == "--no_series") series = false;
  }
  real_encrypt = __imp_encrypt_buffer;
  std::filesystem::create_directories(root);
  // The module's string resources (the scan descriptions of the scheduler
  // entries) are those of trevaux.dll, which the module finds loaded in a
  // client's process.
  if (::LoadLibraryW(L"trevaux.dll") == nullptr) {
    std::fprintf(stderr, "trevaux.dll does not load beside the driver\n");
    return 1;
  }

  std::vector<Row> rows;
  {
    static const char kName[] = "relay-submit@corp.example";
    Row row{"encrypt_buffer", {}, {}, {}, {}, {}};
    row.module_ms = Median(std::max(3, runs / 4), [] {
      uint8_t output[1024];
      uint32_t length = sizeof output;
      return real_encrypt(reinterpret_cast<const uint8_t*>(kName), sizeof kName - 1, output, &length,
                          reinterpret_cast<const kx_char*>(u"branch offices 2026")) == 0;
    });
    rows.push_back(row);
  }
  std::map<std::string, std::pair<std::int64_t, double>> series_start;  // smallest size, its time
  for (const Workload& workload : AllWorkloads()) {
    if (!series && !workload.series.empty()) continue;
    Row row{workload.name, {}, {}, {}, {}, {}};
    try {
      SetEncryption(EncryptStandIn);
      const Prepared prepared = Prepare(workload, root);
      Select(prepared);
      SetEncryption(workload.real_encryption ? real_encrypt : EncryptStandIn);
      trevaux::run_context = trevaux::RunContext{};
      const int workload_runs =
          workload.real_encryption || !workload.series.empty() ? std::max(3, runs / 4) : runs;
      row.module_ms = Median(workload_runs, [&] { return RunModule(workload, prepared); });
      row.counts = CallCounts::Of([&] { RunModule(workload, prepared); });
      const std::optional<double> xml =
          Median(workload_runs, [&] { return RunXmlBaseline(workload, prepared); });
      const std::optional<double> registry =
          Median(workload_runs, [&] { return Win32Baseline(workload, prepared); });
      if (xml && registry) row.baseline_ms = *xml + *registry;
      if (!workload.series.empty() && row.module_ms) {
        row.per_item_ms = *row.module_ms / static_cast<double>(workload.items);
        auto [start, inserted] = series_start.try_emplace(workload.series, workload.items, *row.module_ms);
        if (!inserted && workload.items > start->second.first) {
          row.marginal_item_ms = (*row.module_ms - start->second.second) /
                                 static_cast<double>(workload.items - start->second.first);
        }
      }
      rows.push_back(row);
      if (workload.name == "import/full") {
        SetEncryption(real_encrypt);
        for (const Row& batch_row : BatchRows(prepared, batch)) rows.push_back(batch_row);
      }
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "%s: %s\n", workload.name.c_str(), failure.what());
      rows.push_back(row);
    }
  }
  SetEncryption(real_encrypt);

  // What single pieces of a call cost here, for the account of where a call's
  // time goes (each piece as the module does it, on the machine as the last
  // workload left it).
  const std::vector<std::pair<std::string, std::function<bool()>>> pieces = {
      {"piece/other vendors' products (COM, WMI connection, query)",
       [] { return trevaux::Enum3rdPartProgram(nullptr, false) >= 0; }},
      {"piece/installed client version (installer queries)",
       [] {
         trevaux::QueryInstalledClientVersion();
         return true;
       }},
      {"piece/100 registry queries through tvxreg.dll",
       [] {
         tvx::reg::Key key = nullptr;
         if (tvx::reg::OpenKey(tvx::reg::LocalMachine(), u"software\\Vellmar\\Sentrova\\KX_AV",
                               tvx::reg::kKeyRead, &key) != tvx::reg::kOk) {
           return false;
         }
         for (int i = 0; i < 100; ++i) {
           std::uint32_t value = 0;
           std::uint32_t size = sizeof value;
           std::uint32_t type = 0;
           tvx::reg::QueryValue(key, u"scanaction", &type, &value, &size);
         }
         tvx::reg::CloseKey(key);
         return true;
       }},
      {"piece/100 registry queries straight through Win32",
       [] {
         HKEY key = nullptr;
         if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\Vellmar\\Sentrova\\KX_AV", 0, KEY_READ, &key) !=
             ERROR_SUCCESS) {
           return false;
         }
         for (int i = 0; i < 100; ++i) {
           DWORD value = 0;
           DWORD size = sizeof value;
           ::RegQueryValueExW(key, L"scanaction", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
         }
         ::RegCloseKey(key);
         return true;
       }},
      {"piece/a scan description from the string resources",
       [] {
         char16_t description[256];
         return tvx::res::LoadModuleString(u"trevaux.dll", 4, description, 256) > 0;
       }},
      {"piece/log opened and closed",
       [] {
         kx_log log = log_initialize(reinterpret_cast<const kx_char*>(u"KX_CONFIGD"));
         if (log != nullptr) log_deinitialize(log);
         return true;
       }},
  };
  for (const auto& [name, body] : pieces) {
    Row row{name, Median(runs, body), {}, {}, {}, {}};
    row.counts = CallCounts::Of([&] { body(); });
    rows.push_back(row);
  }

  std::printf("\nWindows build (%d runs each, the median)\n", runs);
  std::printf("%-60s %11s %11s %7s %12s %13s  %-22s %5s %3s %4s %4s\n", "workload", "module ms",
              "baseline ms", "ratio", "per item", "per added", "registry o/q/s/d/e", "lib", "sc", "msi",
              "sync");
  std::printf("%s\n", std::string(60 + 12 + 12 + 8 + 13 + 14 + 2 + 23 + 6 + 4 + 5 + 5, '-').c_str());
  for (const Row& row : rows) {
    const auto count = [&](tvx::counts::Kind kind) {
      return row.counts ? std::to_string((*row.counts)[kind]) : std::string("-");
    };
    const auto microseconds = [](std::optional<double> ms) {
      return ms ? Figure(*ms * 1000.0, " us") : std::string("-");
    };
    std::printf("%-60s %11s %11s %7s %12s %13s  %-22s %5s %3s %4s %4s\n", row.workload.c_str(),
                Figure(row.module_ms).c_str(), Figure(row.baseline_ms).c_str(),
                Figure(row.Ratio(), "x").c_str(), microseconds(row.per_item_ms).c_str(),
                microseconds(row.marginal_item_ms).c_str(), row.counts ? row.counts->Registry().c_str() : "-",
                count(tvx::counts::kSettingsLibrary).c_str(), count(tvx::counts::kSecurityCenter).c_str(),
                count(tvx::counts::kInstaller).c_str(), count(tvx::counts::kDiskSync).c_str());
  }
  // The goals of the Windows build.
  struct Goal {
    std::string text;
    std::optional<bool> met;
  };
  std::vector<Goal> goals;
  const auto find = [&](const std::string& prefix) -> const Row* {
    for (const Row& row : rows) {
      if (row.workload.rfind(prefix, 0) == 0) return &row;
    }
    return nullptr;
  };
  const auto ratio_goal = [&](const std::string& prefix, const std::string& text, double limit) {
    Goal goal{text, std::nullopt};
    if (const Row* row = find(prefix); row != nullptr && row->Ratio()) {
      goal.met = *row->Ratio() <= limit;
      goal.text += ": " + Figure(row->Ratio(), "x");
    }
    goals.push_back(goal);
  };
  ratio_goal("batch/", "avconfig.exe batch of imports no slower than reg import of the same values", 1.0);
  ratio_goal("import/full", "import/full within 3x the Win32 baseline", 3.0);
  std::printf("\nGoals:\n");
  for (const Goal& goal : goals) {
    std::printf("  [%s] %s\n", !goal.met ? "not measured" : *goal.met ? "met" : "NOT MET", goal.text.c_str());
  }

  if (!table_out.empty()) {
    std::ofstream out(table_out, std::ios::trunc);
    out << "{\n  \"build\": \"windows\",\n  \"unit\": \"ms\",\n  \"rows\": [\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      out << "    {\"workload\": \"" << row.workload << "\", \"module_ms\": " << Json(row.module_ms)
          << ", \"baseline_ms\": " << Json(row.baseline_ms) << ", \"ratio\": " << Json(row.Ratio())
          << ", \"per_item_ms\": " << Json(row.per_item_ms)
          << ", \"per_added_item_ms\": " << Json(row.marginal_item_ms)
          << ", \"calls\": " << (row.counts ? row.counts->Json() : "null") << "}"
          << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"goals\": [\n";
    for (std::size_t i = 0; i < goals.size(); ++i) {
      out << "    {\"goal\": \"" << goals[i].text << "\", \"met\": "
          << (!goals[i].met   ? "null"
              : *goals[i].met ? "true"
                              : "false")
          << "}" << (i + 1 < goals.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
  }
  return 0;
}
