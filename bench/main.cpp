// The benchmark suite of import and export: every workload is timed through
// the exported functions and against its lower bounds in the same run, so
// that each figure is a ratio that holds on a noisy machine. After the timed
// runs the suite measures each workload's peak memory in a fresh process of
// its own and prints one table.
//
// Own options (the others are Google Benchmark's):
//   --tvx_table_out=FILE   also write the table as JSON
//   --tvx_root=DIR         where the workloads' stores and files go (default: a new temporary folder)
//   --tvx_no_memory        skip the peak-memory runs
//   --tvx_peak_memory=NAME (internal) prepare NAME, run it once and print its peak memory in KiB
//   --tvx_repeat=NAME:N    prepare NAME and run the module N times, for a profiler (NAME/baseline_xml
//                          and NAME/baseline_store run that baseline instead)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "call_counts.h"
#include "frame/run_context.h"
#include "workloads.h"

// Works in one of two ways that main chooses from the options: it either runs one named workload
// and exits, or runs the whole suite. In the suite, the reporter collects times under the
// benchmarks' names, an extra module call fills call_counts, and this executable is started again
// for each timed workload to get its memory peak. BuildRows joins the three by workload name, and
// the goals, the printed table and the JSON are all derived from its rows. root_folder must be set
// before the first workload is prepared, and its files must still exist when the rows are built.
extern char** environ;

namespace bench {
namespace {

constexpr char kEncryptName[] = "encrypt_buffer";

struct Options {
  std::string table_out;
  std::string root;
  bool memory = true;
  std::string peak_memory_of;
  std::string repeat;
};

// Set once by main; PreparedFor reads it when it first prepares a workload.
std::filesystem::path root_folder;

// The platform calls of one module call of each workload.
std::map<std::string, CallCounts> call_counts;

// Prepares a workload at its first use and hands out the same machine afterwards, so module,
// baselines and repeated calls by the benchmark library share one preparation. If Prepare throws,
// the slot stays empty and the next call tries again.
Prepared& PreparedFor(const Workload& workload) {
  static std::map<std::string, std::unique_ptr<Prepared>> prepared;
  std::unique_ptr<Prepared>& slot = prepared[workload.name];
  if (!slot) {
    UseRealEncryption(false);
    slot = std::make_unique<Prepared>(Prepare(workload, root_folder));
  }
  return *slot;
}

const Workload* FindWorkload(const std::vector<Workload>& all, const std::string& name) {
  for (const Workload& workload : all) {
    if (workload.name == name) return &workload;
  }
  return nullptr;
}

enum class Kind { kModule, kXmlBaseline, kStoreBaseline };

// The body of every workload benchmark. The library may call it several times for one result, so
// it sets up all shared state anew each time and puts the encryption back at the end.
void RunBenchmark(benchmark::State& state, const Workload& workload, Kind kind) {
  Prepared* prepared = nullptr;
  try {
    prepared = &PreparedFor(workload);
  } catch (const std::exception& error) {
    // A workload that can't be prepared is reported as an error under its own name, and the rest
    // of the suite goes on.
    state.SkipWithError(error.what());
    return;
  }
  // Other workloads may have run since this one was prepared, so its machine and log folder must
  // be selected again, or the calls would work on another workload's store.
  Select(*prepared);
  UseRealEncryption(workload.real_encryption);
  trevaux::run_context = trevaux::RunContext{};
  bool ok = true;
  for (auto _ : state) {
    switch (kind) {
      case Kind::kModule:
        // The call stands before "&& ok" so that it runs in every iteration. The other way round,
        // one failure would short-circuit the rest and time empty iterations.
        ok = RunModule(workload, *prepared) && ok;
        break;
      case Kind::kXmlBaseline:
        ok = RunXmlBaseline(workload, *prepared) && ok;
        break;
      case Kind::kStoreBaseline:
        ok = RunStoreBaseline(workload, *prepared) && ok;
        break;
    }
  }
  if (kind == Kind::kModule) {
    // Counted in one more call after the timed loop, so that resetting and reading the counters
    // stays out of the figure. A later call of this function overwrites the entry.
    call_counts[workload.name] = CallCounts::Of([&] { ok = RunModule(workload, *prepared) && ok; });
  }
  UseRealEncryption(false);
  // An error set here makes the reporter file the name under its failures instead of keeping a
  // time, so the workload gets no row and the process exits with 1.
  if (!ok) state.SkipWithError("a run failed");
  state.counters["items"] = static_cast<double>(workload.items);
  state.counters["values"] = static_cast<double>(prepared->value_count);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(prepared->file));
}

// The registered functions keep references to the elements of all, so the vector must outlive the
// benchmark run and must not change meanwhile. Wall time is used throughout, which is also the
// time the reporter reads.
void RegisterAll(const std::vector<Workload>& all) {
  benchmark::RegisterBenchmark(kEncryptName,
                               [](benchmark::State& state) {
                                 for (auto _ : state) {
                                   if (!EncryptOnce()) state.SkipWithError("encrypt_buffer failed");
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const Workload& workload : all) {
    const auto add = [&](const std::string& name, Kind kind) {
      benchmark::RegisterBenchmark(
          name.c_str(), [&workload, kind](benchmark::State& state) { RunBenchmark(state, workload, kind); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    add(workload.name, Kind::kModule);
    // A workload that names another in baseline_of borrows that one's baselines, so they are not
    // timed twice; BuildRows looks them up under the other name.
    if (workload.baseline_of.empty()) {
      add(workload.name + "/baseline_xml", Kind::kXmlBaseline);
      add(workload.name + "/baseline_store", Kind::kStoreBaseline);
    }
  }
}

// Keeps every result (in milliseconds) on its way to the console.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only the name given at registration, without suffixes such as "/real_time" that the
      // library adds to the full name. The lookups by workload name depend on this.
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        failed_.push_back(name);
        continue;
      }
      // The adjusted time is per iteration and in the run's own unit: 2500 in microseconds becomes
      // 2500 * 1e-3 = 2.5 ms.
      const double ms = run.GetAdjustedRealTime() * MillisecondsPer(run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        // The library reports aggregates only for repeated runs; without repetitions, Milliseconds
        // works from the samples instead.
        if (run.aggregate_name == "median") medians_[name] = ms;
      } else {
        samples_[name].push_back(ms);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median of the repetitions.
  std::optional<double> Milliseconds(const std::string& name) const {
    // The library's own median comes first. Otherwise it is taken from a sorted copy of the
    // samples: 3, 1, 2, 4 gives middle = 2 and (2 + 3) / 2 = 2.5. A name that was filtered out or
    // failed has neither and yields nothing.
    if (auto found = medians_.find(name); found != medians_.end()) return found->second;
    auto found = samples_.find(name);
    if (found == samples_.end() || found->second.empty()) return std::nullopt;
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }
  const std::vector<std::string>& Failed() const { return failed_; }

 private:
  static double MillisecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-6;
      case benchmark::kMicrosecond:
        return 1e-3;
      case benchmark::kMillisecond:
        return 1.0;
      case benchmark::kSecond:
        return 1e3;
    }
    return 1.0;
  }

  std::map<std::string, double> medians_;
  std::map<std::string, std::vector<double>> samples_;
  std::vector<std::string> failed_;
};

// ---- Peak memory --------------------------------------------------------------

std::optional<long> StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The colon keeps a field from matching a longer name that begins with it.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // A line reads like "VmRSS:     1234 kB"; strtol skips the blanks and stops before the unit.
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return std::nullopt;
}

// Prepares the workload, runs it once to settle, gives freed memory back,
// resets the peak of the resident set and runs it again: the peak above the
// resident set before that run is what one call needs.
int MeasurePeakMemory(const std::vector<Workload>& all, const std::string& name) {
  // The result becomes the exit status of the child process: 2 for an unknown name, 1 for a failed
  // run or reading, 0 when the number was printed. PeakMemoryInChild drops the output unless it is
  // 0.
  const Workload* workload = FindWorkload(all, name);
  if (workload == nullptr) return 2;
  Prepared& prepared = PreparedFor(*workload);
  Select(prepared);
  RunModule(*workload, prepared);
  // Memory freed by the first run but kept by the allocator would count in the resident set before
  // the run and hide part of what the second run needs.
  malloc_trim(0);
  const std::optional<long> before = StatusKib("VmRSS");
  {
    // Writing 5 sets VmHWM back to the current resident set; otherwise it would still hold the
    // peak of the preparation. The block closes the stream, so the write takes effect before the
    // measured run.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  if (!RunModule(*workload, prepared)) return 1;
  const std::optional<long> peak = StatusKib("VmHWM");
  if (!before || !peak) return 1;
  // With 48000 KiB before and a peak of 52000 this prints 4000. A negative difference counts as 0.
  std::printf("%ld\n", std::max(0L, *peak - *before));
  return 0;
}

// Starts this executable with --tvx_peak_memory and reads the number from its standard output
// through a pipe. A fresh process is needed because the memory of earlier workloads would
// otherwise blur the reading. Any failure yields nothing, which the table shows as "-".
std::optional<long> PeakMemoryInChild(const std::string& name, const std::filesystem::path& root) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  // The argument strings are local variables because posix_spawn takes pointers to writable
  // characters, which must stay valid during the call.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string what = "--tvx_peak_memory=" + name;
  std::string where = "--tvx_root=" + root.string();
  char* arguments[] = {self.data(), what.data(), where.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading; while it is open, read never reports the
  // end of the output and the loop below would hang.
  close(pipe_ends[1]);
  std::string output;
  char buffer[256];
  // The output is read to its end before waitpid, so the child can't block on a full pipe while
  // the parent waits for it.
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  close(pipe_ends[0]);
  // Checked only after both pipe ends are closed, so a failed start leaks no descriptor. Without a
  // child there is nothing to wait for.
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) return std::nullopt;
  return std::strtol(output.c_str(), nullptr, 10);
}

// NAME is a workload, or a workload's baseline ("import/full/baseline_store"):
// a profiler then counts either side of the table's ratio.
int RepeatForProfiler(const std::vector<Workload>& all, const std::string& what) {
  // The last colon separates the count. Without one, or with an unknown workload, the exit status
  // is 2.
  const std::size_t colon = what.rfind(':');
  if (colon == std::string::npos) return 2;
  std::string name = what.substr(0, colon);
  Kind kind = Kind::kModule;
  for (const auto& [suffix, baseline] :
       {std::pair{"/baseline_xml", Kind::kXmlBaseline}, std::pair{"/baseline_store", Kind::kStoreBaseline}}) {
    const std::string ending = suffix;
    // "import/full/baseline_store" has 26 characters and the ending 15, so the name shrinks to the
    // 11 of "import/full". The strict comparison keeps a bare ending from leaving an empty name.
    if (name.size() > ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      name.resize(name.size() - ending.size());
      kind = baseline;
    }
  }
  const Workload* workload = FindWorkload(all, name);
  if (workload == nullptr) return 2;
  const long count = std::strtol(what.c_str() + colon + 1, nullptr, 10);
  Prepared& prepared = PreparedFor(*workload);
  Select(prepared);
  trevaux::run_context = trevaux::RunContext{};
  for (long i = 0; i < count; ++i) {
    const bool ok = kind == Kind::kModule        ? RunModule(*workload, prepared)
                    : kind == Kind::kXmlBaseline ? RunXmlBaseline(*workload, prepared)
                                                 : RunStoreBaseline(*workload, prepared);
    if (!ok) return 1;
  }
  return 0;
}

// ---- The table ----------------------------------------------------------------

struct Row {
  std::string workload;
  std::string series;
  std::int64_t items = 0;
  // From here on an empty optional means that the figure was not measured or does not apply; it
  // prints as "-" and becomes null in the JSON.
  std::optional<double> module_ms;
  std::optional<double> xml_ms;
  std::optional<double> store_ms;
  std::optional<double> per_item_ms;       // module time over items
  std::optional<double> marginal_item_ms;  // growth over the series' smallest size, per added item
  std::optional<long> peak_kib;
  std::optional<double> file_bytes;  // the configuration file's size
  std::optional<CallCounts> counts;

  // The lower bound is the XML work plus the store work. If either is missing there is no sum, so
  // the module is never compared with half a baseline.
  std::optional<double> BaselineMs() const {
    if (!xml_ms || !store_ms) return std::nullopt;
    return *xml_ms + *store_ms;
  }
  // 12 ms against 6 + 2 ms gives 1.5. A baseline of zero gives no ratio instead of a division by
  // zero.
  std::optional<double> Ratio() const {
    const std::optional<double> baseline = BaselineMs();
    if (!module_ms || !baseline || *baseline <= 0) return std::nullopt;
    return *module_ms / *baseline;
  }
};

// Keeps about three significant digits: 123.4 gives "123", 12.34 gives "12.3", 0.5 gives "0.500"
// and 0.004 gives "4.00e-03". Zero and negative values, which the growth per added item can have,
// take the last form.
std::string Figure(std::optional<double> value, const char* unit = "") {
  if (!value) return "-";
  char text[64];
  const double v = *value;
  if (v >= 100) {
    std::snprintf(text, sizeof text, "%.0f%s", v, unit);
  } else if (v >= 10) {
    std::snprintf(text, sizeof text, "%.1f%s", v, unit);
  } else if (v >= 0.01) {
    std::snprintf(text, sizeof text, "%.3f%s", v, unit);
  } else {
    std::snprintf(text, sizeof text, "%.2e%s", v, unit);
  }
  return text;
}

std::string Microseconds(std::optional<double> ms) {
  if (!ms) return "-";
  return Figure(*ms * 1000.0, " us");
}

std::string Memory(std::optional<long> kib) {
  if (!kib) return "-";
  char text[32];
  // Changes unit at 10 MiB: 10239 prints as "10239 KiB", 10240 as "10.0 MiB".
  if (*kib >= 10240) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(*kib) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%ld KiB", *kib);
  }
  return text;
}

std::string JsonNumber(std::optional<double> value) {
  // JSON has no notation for infinity or NaN, so those become null too.
  if (!value || !std::isfinite(*value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", *value);
  return text;
}

std::vector<Row> BuildRows(const std::vector<Workload>& all, const CollectingReporter& results,
                           const std::map<std::string, long>& peaks) {
  std::vector<Row> rows;
  if (auto ms = results.Milliseconds(kEncryptName)) {
    Row row;
    row.workload = kEncryptName;
    row.module_ms = ms;
    rows.push_back(row);
  }
  std::map<std::string, std::pair<std::int64_t, double>> series_start;  // smallest size, its time
  for (const Workload& workload : all) {
    Row row;
    row.workload = workload.name;
    row.series = workload.series;
    row.items = workload.items;
    row.module_ms = results.Milliseconds(workload.name);
    // A workload that was filtered out or failed gets no row, and so can't be the start of its
    // series either.
    if (!row.module_ms) continue;
    const std::string& baseline = workload.baseline_of.empty() ? workload.name : workload.baseline_of;
    row.xml_ms = results.Milliseconds(baseline + "/baseline_xml");
    row.store_ms = results.Milliseconds(baseline + "/baseline_store");
    if (!workload.series.empty()) {
      row.per_item_ms = *row.module_ms / static_cast<double>(workload.items);
      // Only the first measured member of a series is stored, so all must list a series from its
      // smallest size up. With 100 items in 2 ms and 1000 in 11 ms, the larger gets (11 - 2) / 900
      // = 0.01 ms per added item, which leaves out the fixed cost that the time per item includes.
      auto [start, inserted] = series_start.try_emplace(workload.series, workload.items, *row.module_ms);
      if (!inserted && workload.items > start->second.first) {
        row.marginal_item_ms = (*row.module_ms - start->second.second) /
                               static_cast<double>(workload.items - start->second.first);
      }
    }
    if (auto peak = peaks.find(workload.name); peak != peaks.end()) row.peak_kib = peak->second;
    std::error_code no_size;
    // The workload was prepared for its timing, so this only looks it up. The error code keeps a
    // missing file from throwing; the size is then left empty.
    const std::uintmax_t bytes = std::filesystem::file_size(PreparedFor(workload).file, no_size);
    if (!no_size) row.file_bytes = static_cast<double>(bytes);
    if (auto counts = call_counts.find(workload.name); counts != call_counts.end())
      row.counts = counts->second;
    rows.push_back(row);
  }
  return rows;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-40s %11s %11s %7s %12s %13s %10s  %-22s %5s %3s %4s %4s\n", "workload", "module ms",
              "baseline ms", "ratio", "per item", "per added", "peak mem", "registry o/q/s/d/e", "lib", "sc",
              "msi", "sync");
  // The length is put together from the column widths, so a changed width has to be changed here,
  // in the header and in the row format.
  std::printf("%s\n", std::string(40 + 12 + 12 + 8 + 13 + 14 + 11 + 2 + 23 + 6 + 4 + 5 + 5, '-').c_str());
  for (const Row& row : rows) {
    const auto count = [&](tvx::counts::Kind kind) {
      return row.counts ? std::to_string((*row.counts)[kind]) : std::string("-");
    };
    // The temporary strings behind the c_str() calls live until the whole printf call is over.
    std::printf("%-40s %11s %11s %7s %12s %13s %10s  %-22s %5s %3s %4s %4s\n", row.workload.c_str(),
                Figure(row.module_ms).c_str(), Figure(row.BaselineMs()).c_str(),
                Figure(row.Ratio(), "x").c_str(), Microseconds(row.per_item_ms).c_str(),
                Microseconds(row.marginal_item_ms).c_str(), Memory(row.peak_kib).c_str(),
                row.counts ? row.counts->Registry().c_str() : "-",
                count(tvx::counts::kSettingsLibrary).c_str(), count(tvx::counts::kSecurityCenter).c_str(),
                count(tvx::counts::kInstaller).c_str(), count(tvx::counts::kDiskSync).c_str());
  }
}

struct Goal {
  std::string text;
  std::optional<bool> met;  // nothing: not measured in this run
};

const Row* FindRow(const std::vector<Row>& rows, const std::string& name) {
  for (const Row& row : rows) {
    if (row.workload == name) return &row;
  }
  return nullptr;
}

// Derives the goals from the rows alone. A goal whose rows or figures are missing is still listed,
// with met left empty, so a filtered run shows what it did not check.
std::vector<Goal> CheckGoals(const std::vector<Row>& rows) {
  std::vector<Goal> goals;
  for (const char* name : {"import/full", "export/full"}) {
    const Row* row = FindRow(rows, name);
    Goal goal{std::string(name) + " within 1.5x its baseline (encryption excluded)", std::nullopt};
    if (row != nullptr && row->Ratio()) {
      goal.met = *row->Ratio() <= 1.5;
      goal.text += ": " + Figure(row->Ratio(), "x");
    }
    goals.push_back(goal);
  }
  std::map<std::string, std::vector<const Row*>> series;
  // The pointers lead into rows and keep its order, so the members stay in the order of the
  // workload list.
  for (const Row& row : rows) {
    if (!row.series.empty()) series[row.series].push_back(&row);
  }
  for (const auto& [name, members] : series) {
    // The largest size is compared with the second, because the first has no growth figure. With
    // sizes 10, 100 and 1000 that is 1000 against 100; with two members both sides would be the
    // same row.
    if (members.size() < 3) continue;
    const Row& second = *members[1];
    const Row& top = *members.back();
    Goal per_item{name + ": time per item at " + std::to_string(top.items) + " within 2x of that at " +
                      std::to_string(second.items),
                  std::nullopt};
    if (top.per_item_ms && second.per_item_ms) {
      per_item.met = *top.per_item_ms <= 2 * *second.per_item_ms;
      per_item.text += ": " + Microseconds(top.per_item_ms) + " vs " + Microseconds(second.per_item_ms);
    }
    goals.push_back(per_item);
    Goal added{name + ": time per added item at " + std::to_string(top.items) + " within 2x of that at " +
                   std::to_string(second.items),
               std::nullopt};
    // If the second size took no longer than the first, its growth is zero or negative and gives
    // no limit to compare with, so the goal stays undecided.
    if (top.marginal_item_ms && second.marginal_item_ms && *second.marginal_item_ms <= 0) {
      added.text += ": the growth to " + std::to_string(second.items) + " is below the noise";
    } else if (top.marginal_item_ms && second.marginal_item_ms) {
      added.met = *top.marginal_item_ms <= 2 * *second.marginal_item_ms;
      added.text +=
          ": " + Microseconds(top.marginal_item_ms) + " vs " + Microseconds(second.marginal_item_ms);
    }
    goals.push_back(added);
  }
  {
    const Row* row = FindRow(rows, "export/other_content/10000KB");
    Goal goal{"export/other_content/10000KB within 1.2x of pugixml's load and save of the file",
              std::nullopt};
    // Set against the XML half of the baseline alone, unlike the ratio in the table.
    if (row != nullptr && row->module_ms && row->xml_ms) {
      const double ratio = *row->module_ms / *row->xml_ms;
      goal.met = ratio <= 1.2;
      goal.text += ": " + Figure(ratio, "x");
    }
    goals.push_back(goal);
  }
  for (const char* name : {"import/other_content/10000KB", "export/other_content/10000KB"}) {
    const Row* row = FindRow(rows, name);
    Goal goal{std::string(name) + ": peak memory within 4x the file's size", std::nullopt};
    if (row != nullptr && row->peak_kib && row->file_bytes && *row->file_bytes > 0) {
      // The peak is in KiB and the file in bytes: 30000 KiB for a file of 10240000 bytes gives
      // 30720000 / 10240000 = 3.
      const double ratio = static_cast<double>(*row->peak_kib) * 1024.0 / *row->file_bytes;
      goal.met = ratio <= 4.0;
      goal.text += ": " + Figure(ratio, "x") + " of " + Figure(*row->file_bytes / 1048576.0, " MiB");
    }
    goals.push_back(goal);
  }
  return goals;
}

void PrintGoals(const std::vector<Goal>& goals) {
  std::printf("\nGoals:\n");
  for (const Goal& goal : goals) {
    // Tests for a missing verdict before reading it. A goal that is not met is only printed and
    // does not change the exit status.
    const char* verdict = !goal.met ? "not measured" : *goal.met ? "met" : "NOT MET";
    std::printf("  [%s] %s\n", verdict, goal.text.c_str());
  }
}

// Escapes just quotes and backslashes, so the text must hold no control characters such as line
// breaks.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void WriteTableJson(const std::string& path, const std::vector<Row>& rows, const std::vector<Goal>& goals) {
  std::ofstream out(path, std::ios::trunc);
  out << "{\n  \"unit\": \"ms\",\n  \"peak_memory_unit\": \"KiB\",\n  \"rows\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Every row writes the same members, with null for what is missing, so a reader need not test
    // whether a member exists.
    out << "    {\"workload\": " << JsonText(row.workload) << ", \"series\": " << JsonText(row.series)
        << ", \"items\": " << row.items << ", \"module_ms\": " << JsonNumber(row.module_ms)
        << ", \"baseline_xml_ms\": " << JsonNumber(row.xml_ms)
        << ", \"baseline_store_ms\": " << JsonNumber(row.store_ms)
        << ", \"baseline_ms\": " << JsonNumber(row.BaselineMs()) << ", \"ratio\": " << JsonNumber(row.Ratio())
        << ", \"per_item_ms\": " << JsonNumber(row.per_item_ms)
        << ", \"per_added_item_ms\": " << JsonNumber(row.marginal_item_ms)
        << ", \"peak_memory_kib\": " << (row.peak_kib ? std::to_string(*row.peak_kib) : "null")
        << ", \"calls\": " << (row.counts ? row.counts->Json() : "null") << "}"
        << (i + 1 < rows.size() ? "," : "") << "\n";
  }
  out << "  ],\n  \"goals\": [\n";
  for (std::size_t i = 0; i < goals.size(); ++i) {
    out << "    {\"goal\": " << JsonText(goals[i].text) << ", \"met\": "
        << (!goals[i].met   ? "null"
            : *goals[i].met ? "true"
                            : "false")
        << "}" << (i + 1 < goals.size() ? "," : "") << "\n";
  }
  out << "  ]\n}\n";
}

// Takes the suite's own options out of the arguments.
Options TakeOptions(int* argc, char** argv) {
  Options options;
  // Starts at 1 to keep the program name. Foreign arguments move down over the suite's own, in
  // order, since the benchmark library would reject the latter as unrecognized.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string argument = argv[i];
    const auto value_of = [&](const char* prefix) -> std::optional<std::string> {
      if (argument.rfind(prefix, 0) == 0) return argument.substr(std::strlen(prefix));
      return std::nullopt;
    };
    if (auto v = value_of("--tvx_table_out=")) {
      options.table_out = *v;
    } else if (auto r = value_of("--tvx_root=")) {
      options.root = *r;
    } else if (auto m = value_of("--tvx_peak_memory=")) {
      options.peak_memory_of = *m;
    } else if (auto p = value_of("--tvx_repeat=")) {
      options.repeat = *p;
    } else if (argument == "--tvx_no_memory") {
      options.memory = false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  // Keeps the rule that argv ends with a null pointer; kept is at most the old count, so the slot
  // exists.
  argv[kept] = nullptr;
  return options;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  Options options = TakeOptions(&argc, argv);
  const std::vector<Workload> all = AllWorkloads();

  bool own_root = false;
  if (options.root.empty()) {
    // mkdtemp replaces the six X in place, so pattern afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "trevaux-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    options.root = pattern;
    // Only a folder created here is removed at the end; one given with --tvx_root stays.
    own_root = true;
  }
  root_folder = options.root;
  std::filesystem::create_directories(root_folder);

  // These modes return before the benchmark library is initialized, so nothing of its output mixes
  // with the number the parent process reads. If both are given, --tvx_repeat wins.
  if (!options.peak_memory_of.empty() || !options.repeat.empty()) {
    try {
      if (!options.repeat.empty()) return RepeatForProfiler(all, options.repeat);
      return MeasurePeakMemory(all, options.peak_memory_of);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RegisterAll(all);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::map<std::string, long> peaks;
  if (options.memory) {
    for (const Workload& workload : all) {
      // Workloads without a time would get no row, so no child is started for them.
      if (!reporter.Milliseconds(workload.name)) continue;
      // Each child prepares its workload anew in a folder of its own, apart from the stores of the
      // timed runs, and the folder is cleared before the next child.
      const std::filesystem::path memory_root = root_folder / "memory";
      if (auto kib = PeakMemoryInChild(workload.name, memory_root)) peaks[workload.name] = *kib;
      std::error_code ignored;
      std::filesystem::remove_all(memory_root, ignored);
    }
  }

  // Has to come before the root folder is removed, as it reads the sizes of the workloads' files.
  const std::vector<Row> rows = BuildRows(all, reporter, peaks);
  const std::vector<Goal> goals = CheckGoals(rows);
  PrintTable(rows);
  PrintGoals(goals);
  if (!options.table_out.empty()) WriteTableJson(options.table_out, rows, goals);
  benchmark::Shutdown();

  if (own_root) {
    std::error_code ignored;
    std::filesystem::remove_all(root_folder, ignored);
  }
  // Fails only when a benchmark reported an error; missed goals and missing memory figures still
  // exit with 0.
  return reporter.Failed().empty() ? 0 : 1;
}
