// The workloads of the benchmark suite: a configuration file and a machine
// store prepared for one import or export, and the values that the same work
// reads or writes when done straight on the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// kImport and kExport run the module; kRegImport and kRegExport run the .reg
// text form on keys of their own (avconfig reg import / reg export).
enum class Direction { kImport, kExport, kRegImport, kRegExport };

// How a workload varies from the full configuration of a managed client.
struct Shape {
  int exclusions_per_scanner = 20;      // import: file and folder exclusions, and excluded extensions
  int scanned_extensions = 0;           // store: scanned-extension list per scanner (0: the sample's)
  int schedules_in_file = 3;            // import: schedule elements
  int scheduler_entries = 0;            // store: scan entries (0: the sample's)
  std::size_t other_content_bytes = 0;  // file: other modules' elements beside the sample's
  int values_per_key = 0;               // .reg: values of one key
  int subkeys_per_key = 0;              // .reg: subkeys of one key, one value each
  int key_depth = 0;                    // .reg: one key this deep, deleted and made again
};

// One value as it stands in the store.
struct StoredValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct StoredKey {
  std::u16string path;  // below HKEY_LOCAL_MACHINE
  std::vector<StoredValue> values;
};

struct Workload {
  std::string name;        // "import/full", "export/schedules/100", ...
  std::string series;      // empty for single workloads
  std::int64_t items = 0;  // the series' size
  Direction direction = Direction::kImport;
  Shape shape;
  bool pass_phrase = true;       // the caller hands a pass phrase
  bool real_encryption = false;  // export with the real key derivation
  std::string baseline_of;       // the workload whose baselines this one shares (empty: its own)
  // import: every other run imports a second file that differs in one record
  // field, so that each run changes the machine; without it every timed run
  // imports what the machine already holds.
  bool changing = false;
};

// A workload made ready: its folder, store, file and, for the baselines, the
// values of the client's keys after the module ran once.
struct Prepared {
  std::filesystem::path folder;
  std::filesystem::path store;
  std::filesystem::path file;
  std::filesystem::path second_file;  // a changing import's other file
  std::vector<StoredKey> keys;
  std::size_t value_count = 0;
  std::size_t value_bytes = 0;
};

// Every workload of the suite, singles first, then the series by size.
std::vector<Workload> AllWorkloads();

// Builds folder, store and file for the workload below root, selects the
// store, runs the module once and takes the values of the client's keys.
Prepared Prepare(const Workload& workload, const std::filesystem::path& root);

// A machine without the client's keys for the workload about to be prepared:
// a store of its own, or on Windows the registry with the client's keys
// removed (bench/machine_*.cpp).
void StartMachine(const Prepared& prepared);
// Selects the prepared machine (and the module's log folder) for the next
// calls.
void Select(const Prepared& prepared);

// The module's call for the workload; false when the module reports failure.
bool RunModule(const Workload& workload, const Prepared& prepared);

// The lower bounds: the file loaded (and for an export saved) by pugixml
// alone (nothing for the .reg workloads); the same values written (import)
// or read (export) straight on the store in one unit of work.
bool RunXmlBaseline(const Workload& workload, const Prepared& prepared);
bool RunStoreBaseline(const Workload& workload, const Prepared& prepared);

// Whether exports call the real encrypt_buffer (with its deliberately slow
// key derivation) or a stand-in of the same output length.
void UseRealEncryption(bool real);
// What the stand-in of encrypt_buffer writes: output of the library's length
// for data (its header, salt, nonce and tag around the data) at no cost;
// encrypt_buffer's results.
int32_t StandInEncryption(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* output_length);
// One encrypt_buffer call of the real library on a short user name.
bool EncryptOnce();

}  // namespace bench
