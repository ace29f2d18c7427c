#include "workloads.h"

#include <kxsettings.h>
#include <regtext.h>
#include <trevaux/trevaux.h>
#include <tvx/codepage.h>
#include <tvx/registry.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "frame/run_context.h"

namespace bench {

// Imitates the size and layout of encrypted output at a trivial, linear cost; nothing here is real
// encryption. On entry output_length is the capacity of output, on success the bytes written.
// Returns 1 for missing pointers and 2 for too little room, in both cases before anything is
// written. The output must not overlap data, since its first 50 bytes are filled before data is
// read.
int32_t StandInEncryption(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* output_length) {
  // Header, salt, nonce and tag of the library's format around the data.
  constexpr uint32_t kFormatOverhead = 6 + 16 + 12 + 16;
  // A null data pointer is accepted when length is 0; the result is then the 50 overhead bytes
  // alone.
  if ((data == nullptr && length > 0) || output == nullptr || output_length == nullptr) return 1;
  if (*output_length < length + kFormatOverhead) return 2;
  // Fills 50 bytes although only the first 34 keep this value: the data starts at offset 34 and
  // the tag follows it. For a length of 10, bytes 0 to 33 are filler, 34 to 43 data and 44 to 59
  // tag, 60 in all.
  std::memset(output, 0x5A, kFormatOverhead);
  for (uint32_t i = 0; i < length; ++i)
    output[kFormatOverhead - 16 + i] = static_cast<uint8_t>(data[i] ^ 0xA5);
  std::memset(output + kFormatOverhead - 16 + length, 0xC3, 16);
  *output_length = length + kFormatOverhead;
  return 0;
}
namespace {

namespace reg = tvx::reg;

// Given to the module when a workload's pass_phrase flag is set; otherwise RunModule passes null.
constexpr char16_t kPassPhrase[] = u"branch offices 2026";
// Root of the keys that Prepare records after an XML run, relative to the local machine root.
constexpr char16_t kClientKey[] = u"software\\Vellmar\\Sentrova";
// The key of the .reg workloads.
constexpr char16_t kRegTextKey[] = u"SOFTWARE\\Bench";
// The same key as kRegTextKey with the root spelled out, as the .reg export takes it. Both must
// match the header written by RegTextOfShape; otherwise CollectKeys would find no key and return
// an empty list without an error.
constexpr char16_t kRegTextKeyName[] = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench";

// What the module keeps of a file it writes back: the layout, comments and
// declarations of everything it does not own.
constexpr unsigned kLayoutKeepingFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                         pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                                         pugi::parse_ws_pcdata;

std::string ReadText(const std::filesystem::path& path) {
  // Binary mode keeps line endings and byte counts exactly as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  // For an empty file this sets the fail bit of content, which does no harm: str() still returns
  // an empty string.
  content << in.rdbuf();
  return content.str();
}

void WriteText(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::u16string U16(const std::string& text) { return tvx::cp::Utf8ToUtf16(text); }

// The format must hold exactly one conversion that takes an int. Results longer than 127
// characters are cut off.
std::string Numbered(const char* format, int number) {
  char text[128];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

// ---- The machine store ------------------------------------------------------

std::string SchedulerEntryReg(int number, int index) {
  // The index spreads the entries over the day, one per minute, and wraps after 1440. Index 125
  // gives hour 2, minute 5, day_of_week 126 (written as 0000007e) and, being odd, the quick scan
  // parameters.
  std::ostringstream out;
  out << "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\" << Numbered("%06d", number)
      << "]\n"
      << "\"enabled\"=dword:00000001\n\"apptype\"=dword:00000001\n\"type\"=dword:00000003\n"
      << "\"recursive_type\"=dword:00000007\n"
      << "\"start_hour\"=dword:" << Numbered("%08x", (index / 60) % 24) << "\n"
      << "\"start_min\"=dword:" << Numbered("%08x", index % 60) << "\n"
      << "\"day_of_week\"=dword:" << Numbered("%08x", 1 + index % 127) << "\n"
      << "\"day_of_month\"=dword:00000000\n\"year\"=dword:00000000\n\"month\"=dword:00000000\n"
      << "\"day\"=dword:00000000\n\"cmd\"=\"av_task.exe\"\n"
      << (index % 2 == 0 ? "\"param\"=\"-f -x -z -o 19\"\n\"description\"=\"Full scan\"\n\n"
                         : "\"param\"=\"-q -x -z\"\n\"description\"=\"Quick scan\"\n\n");
  return out.str();
}

// Extends the sample's text instead of writing to the store, so that a single import brings in
// everything. With scheduler_entries at 3 the loop appends 001002 and 001003; at 1 or less it
// appends nothing and the sample's own entry remains.
std::string MachineRegText(const Shape& shape) {
  std::string text = ReadText(std::filesystem::path(TVX_SAMPLES_DIR) / "machine.reg");
  // The submission account is set: export reads and encrypts it.
  text +=
      "\n[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n\"auth_method\"=dword:00000001\n\n";
  // The sample holds one scan entry (001000) and an update task (001001).
  for (int index = 1; index < shape.scheduler_entries; ++index)
    text += SchedulerEntryReg(1001 + index, index);
  return text;
}

// A multi-string of count generated entries.
std::u16string GeneratedList(const char* format, int count) {
  std::u16string list;
  for (int i = 0; i < count; ++i) {
    list += U16(Numbered(format, i));
    list.push_back(u'\0');
  }
  // Each entry already has its terminator; this extra one ends the list. A count of 2 gives
  // X00000, null, X00001, null, null for the scan list format, and a count of 0 gives a single
  // null.
  list.push_back(u'\0');
  return list;
}

// Fills the store for the XML workloads. The import has to come first because its text contains
// the KX_SUBMIT key that is opened afterwards. Failures of the import or of opening that key
// throw.
void PrepareStore(const Shape& shape) {
  tvx::regtext::Error error;
  if (!tvx::regtext::Import(MachineRegText(shape), &error)) {
    throw std::runtime_error("machine .reg: line " + std::to_string(error.line) + ": " + error.message);
  }
  const reg::CallScope unit_of_work;
  reg::ScopedKey submit_key;
  if (reg::OpenKey(reg::LocalMachine(), u"software\\Vellmar\\Sentrova\\KX_SUBMIT",
                   reg::kKeyRead | reg::kKeyWrite, &submit_key) != reg::kOk) {
    throw std::runtime_error("no submission key");
  }
  // The account strings go through the library's own setter and not through the .reg text, so they
  // are stored in the form that setter produces.
  const kx_hkey submit = submit_key.get();
  reg_setstring_encW(submit, reinterpret_cast<const kx_char*>(u"auth_name"),
                     reinterpret_cast<const kx_char*>(u"relay-submit@corp.example"));
  reg_setstring_encW(submit, reinterpret_cast<const kx_char*>(u"auth_pass"),
                     reinterpret_cast<const kx_char*>(u"Xq7!relay-2026"));
  // With 0 the lists from the sample stay in place. Otherwise scanners 0 and 1 get the same list;
  // no length is passed along, so the end has to be found from the double terminator.
  if (shape.scanned_extensions > 0) {
    const std::u16string list = GeneratedList("X%05d", shape.scanned_extensions);
    for (int scanner = 0; scanner < 2; ++scanner) {
      cfg_set_av_scan_list(scanner, 0, reinterpret_cast<const kx_char*>(list.c_str()), 1);
    }
  }
}

// Separates the two .reg directions, which need neither the machine sample nor an XML file, from
// the XML ones.
bool IsRegText(Direction direction) {
  return direction == Direction::kRegImport || direction == Direction::kRegExport;
}

// One key with the shape's values, or with the shape's subkeys holding one
// value each; or the key deleted and a path of the shape's depth below it
// made again, one value at its end (each run makes what it deletes).
std::string RegTextOfShape(const Shape& shape) {
  if (shape.key_depth > 0) {
    std::string path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench";
    for (int i = 0; i < shape.key_depth; ++i) path += Numbered("\\key%06d", i);
    return "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n\n[" + path +
           "]\n\"value\"=dword:00000001\n\n";
  }
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
  for (int i = 0; i < shape.values_per_key; ++i) {
    text += Numbered("\"value%06d\"=", i) + Numbered("dword:%08x\n", i);
  }
  text += "\n";
  for (int i = 0; i < shape.subkeys_per_key; ++i) {
    text += Numbered("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\key%06d]\n", i) +
            Numbered("\"value\"=dword:%08x\n\n", i);
  }
  return text;
}

// ---- The configuration file -------------------------------------------------

void SetText(pugi::xml_node element, const std::string& text) {
  // Drops all existing children first, so the new text replaces the old instead of following it.
  // On a null element pugixml ignores these calls, so an element absent from the sample is passed
  // over without an error.
  element.remove_children();
  element.append_child(pugi::node_pcdata).set_value(text.c_str());
}

void AddTextElement(pugi::xml_node parent, const char* name, const std::string& text) {
  SetText(parent.append_child(name), text);
}

void RemoveChildren(pugi::xml_node parent, std::initializer_list<const char*> names) {
  for (pugi::xml_node child = parent.first_child(); child;) {
    // Fetched before any removal, because a removed node no longer leads to its sibling.
    pugi::xml_node next = child.next_sibling();
    for (const char* name : names) {
      if (std::string(child.name()) == name) parent.remove_child(child);
    }
    child = next;
  }
}

// Replaces the file and folder entries of one scanner. The drive keeps the paths of the two
// scanners apart, so neither list repeats entries of the other.
void SetExclusions(pugi::xml_node exclusions, int paths, int extensions, const char* drive) {
  RemoveChildren(exclusions, {"file", "folder"});
  // With 0 the sample's extension list is left alone. With 3 the text becomes
  // E00000,E00001,E00002.
  if (extensions > 0) {
    std::string list;
    for (int i = 0; i < extensions; ++i) {
      if (i > 0) list.push_back(',');
      list += Numbered("E%05d", i);
    }
    SetText(exclusions.child("file_types").child("extensions"), list);
  }
  for (int i = 0; i < paths; ++i) {
    // Even numbers become folders and odd ones files, so 100 paths give 50 of each, interleaved in
    // the document.
    if (i % 2 == 0) {
      AddTextElement(exclusions, "folder", std::string(drive) + Numbered("\\Data\\Projects\\Build%06d", i));
    } else {
      AddTextElement(exclusions, "file", std::string(drive) + Numbered("\\Images\\disk%06d.vhdx", i));
    }
  }
}

// Rebuilds the section with the three kinds in rotation, so their elements alternate. The
// remainder of i by 3 picks the kind, the repeat value and the extra elements. For i = 5 this is a
// directory scan with repeat 2, day_of_month 6, time 00:05 and the folder "Incoming 0005".
void SetSchedules(pugi::xml_node scheduled_scans, int count) {
  RemoveChildren(scheduled_scans, {"full", "quick", "directory"});
  static const char* const kKinds[] = {"full", "quick", "directory"};
  for (int i = 0; i < count; ++i) {
    pugi::xml_node schedule = scheduled_scans.append_child(kKinds[i % 3]);
    AddTextElement(schedule, "enabled", "1");
    AddTextElement(schedule, "repeat", std::to_string(i % 3));
    if (i % 3 == 1) AddTextElement(schedule, "days", "1,3,5");
    // Stays within 1 to 28, days that every month has.
    if (i % 3 == 2) AddTextElement(schedule, "day_of_month", std::to_string(1 + i % 28));
    // One minute later per schedule; after 1440 schedules the times start again at 00:00.
    AddTextElement(schedule, "time", Numbered("%02d", (i / 60) % 24) + Numbered(":%02d", i % 60));
    if (i % 3 == 0) {
      AddTextElement(schedule, "removable_media", "1");
      AddTextElement(schedule, "network_drives", "0");
      AddTextElement(schedule, "priority", "2");
    }
    if (i % 3 == 2) {
      AddTextElement(schedule, "directory", Numbered("D:\\Shares\\Incoming %04d", i));
      AddTextElement(schedule, "priority", "0");
    }
  }
}

// Another module's section of about bytes bytes: device rules, each one a
// small element tree as such modules write them.
void AddOtherContent(pugi::xml_node configuration, pugi::xml_node before, std::size_t bytes) {
  // Placed ahead of the given node, so a reader going through the file in order meets this content
  // before the settings it wants.
  pugi::xml_node section = configuration.insert_child_before("device_control", before);
  AddTextElement(section, "enabled", "1");
  pugi::xml_node rules = section.append_child("rules");
  constexpr std::size_t kRuleBytes = 330;  // printed with the file's indentation
  // Adds as many rules as fit by the estimate, but at least one. For 1000 bytes that is 3 rules,
  // since 3 * 330 = 990 fits and 1320 does not.
  for (std::size_t i = 0; (i + 1) * kRuleBytes <= bytes || i == 0; ++i) {
    pugi::xml_node rule = rules.append_child("rule");
    const int n = static_cast<int>(i);
    AddTextElement(rule, "name", Numbered("USB storage of workstation %06d", n));
    AddTextElement(rule, "device_class", "removable_storage");
    AddTextElement(rule, "vendor_id", Numbered("%04X", 0x0781 + n % 256));
    AddTextElement(rule, "product_id", Numbered("%04X", 0x5581 + n % 4096));
    AddTextElement(rule, "serial", Numbered("4C5300011%07d", n));
    AddTextElement(rule, "access", n % 3 == 0 ? "read_only" : "allow");
    // The ampersand and angle brackets are deliberate content: they are escaped on saving and have
    // to be unescaped by a parser that reads the file.
    AddTextElement(rule, "comment", "Approved by the branch office's IT & Security <desk 4>");
  }
}

std::string ConfigurationText(const Workload& workload) {
  const Shape& shape = workload.shape;
  pugi::xml_document document;
  const std::filesystem::path sample = std::filesystem::path(TVX_SAMPLES_DIR) / "configuration.xml";
  // Comments and the declaration are not part of parse_default, so they are asked for to survive
  // into the generated file. Whitespace between elements is dropped here and made anew on saving,
  // which gives sample and generated elements the same indentation.
  if (!document.load_file(sample.c_str(),
                          pugi::parse_default | pugi::parse_comments | pugi::parse_declaration)) {
    throw std::runtime_error("cannot load " + sample.string());
  }
  pugi::xml_node configuration = document.child("sentrova_configuration");
  pugi::xml_node antivirus = configuration.child("antivirus");
  const bool series_of_lists = workload.series == "exclusions";
  SetExclusions(antivirus.child("on_demand_scanning").child("exclusions"), shape.exclusions_per_scanner,
                series_of_lists ? shape.exclusions_per_scanner : 0, "E:");
  SetExclusions(antivirus.child("real_time_protection").child("exclusions"), shape.exclusions_per_scanner,
                series_of_lists ? shape.exclusions_per_scanner : 0, "F:");
  // A count of 3 keeps the sample's own schedules; any other count, smaller ones included,
  // replaces them.
  if (shape.schedules_in_file != 3) SetSchedules(antivirus.child("scheduled_scans"), shape.schedules_in_file);
  if (shape.other_content_bytes > 0) AddOtherContent(configuration, antivirus, shape.other_content_bytes);
  std::ostringstream out;
  document.save(out, "    ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// ---- Values of the client's keys -------------------------------------------

void CollectKeys(const std::u16string& path, std::vector<StoredKey>* keys) {
  const reg::CallScope unit_of_work;
  reg::ScopedKey key;
  // A key that cannot be opened is left out together with its subkeys, without an error.
  if (reg::OpenKey(reg::LocalMachine(), path.c_str(), reg::kKeyRead, &key) != reg::kOk) return;
  StoredKey stored{path, {}};
  reg::ValueIterator values(key.get());
  while (values.Next()) {
    // Name and data are copied, so the record stays valid after the iterator and the key are gone.
    stored.values.push_back(
        StoredValue{std::u16string(values.Name()), values.Type(),
                    std::vector<std::uint8_t>(values.Data().begin(), values.Data().end())});
  }
  std::vector<std::u16string> subkeys;
  reg::SubkeyIterator names(key.get());
  while (names.Next()) subkeys.emplace_back(names.Name());
  // The subkey names are gathered before this point, so the handle can be closed before descending
  // and open handles do not pile up with depth.
  key.reset();
  // A parent is recorded ahead of its subkeys, so RunStoreBaseline also creates or opens keys from
  // the top down.
  keys->push_back(std::move(stored));
  for (const std::u16string& subkey : subkeys) CollectKeys(path + u"\\" + subkey, keys);
}

// Turns a workload name into a single folder level: import/full becomes import-full. Names that
// differ only in slash and hyphen would share a folder, and Prepare empties the folder it is
// given.
std::string FolderName(const std::string& name) {
  std::string folder;
  for (char c : name) folder.push_back(c == '/' ? '-' : c);
  return folder;
}

}  // namespace

std::vector<Workload> AllWorkloads() {
  std::vector<Workload> all;
  const auto add = [&](Workload workload) { all.push_back(std::move(workload)); };

  add({"import/full", "", 1, Direction::kImport, {}, true, false, ""});
  add({"import/full/no_pass_phrase", "", 1, Direction::kImport, {}, false, false, "import/full"});
  add({"import/full/changing", "", 1, Direction::kImport, {}, true, false, "import/full", true});
  add({"export/full", "", 1, Direction::kExport, {}, true, false, ""});
  add({"export/full/encrypted", "", 1, Direction::kExport, {}, true, true, "export/full"});
  add({"export/full/encrypted_no_pass_phrase", "", 1, Direction::kExport, {}, false, true, "export/full"});

  for (int n : {100, 1000, 10000, 100000}) {
    Shape shape;
    shape.exclusions_per_scanner = n;
    add({"import/exclusions/" + std::to_string(n), "import/exclusions", n, Direction::kImport, shape, true,
         false, ""});
  }
  for (int n : {100, 1000, 10000, 100000}) {
    Shape shape;
    shape.scanned_extensions = n;
    add({"export/scan_list/" + std::to_string(n), "export/scan_list", n, Direction::kExport, shape, true,
         false, ""});
  }
  for (int n : {1, 10, 100, 1000}) {
    Shape shape;
    shape.schedules_in_file = n;
    add({"import/schedules/" + std::to_string(n), "import/schedules", n, Direction::kImport, shape, true,
         false, ""});
  }
  for (int n : {1, 10, 100, 1000}) {
    Shape shape;
    shape.scheduler_entries = n;
    add({"import/scheduler_entries/" + std::to_string(n), "import/scheduler_entries", n, Direction::kImport,
         shape, true, false, ""});
  }
  for (int n : {1, 10, 100, 1000}) {
    Shape shape;
    shape.scheduler_entries = n;
    add({"export/scheduler_entries/" + std::to_string(n), "export/scheduler_entries", n, Direction::kExport,
         shape, true, false, ""});
  }
  for (std::size_t kb : {1, 10, 100, 1000, 10000}) {
    Shape shape;
    shape.other_content_bytes = kb * 1000;
    add({"import/other_content/" + std::to_string(kb) + "KB", "import/other_content",
         static_cast<std::int64_t>(kb), Direction::kImport, shape, true, false, ""});
    add({"export/other_content/" + std::to_string(kb) + "KB", "export/other_content",
         static_cast<std::int64_t>(kb), Direction::kExport, shape, true, false, ""});
  }
  for (int n : {1000, 10000, 100000}) {
    for (Direction direction : {Direction::kRegExport, Direction::kRegImport}) {
      const std::string verb = direction == Direction::kRegExport ? "reg_export" : "reg_import";
      Shape values;
      values.values_per_key = n;
      add({verb + "/values_per_key/" + std::to_string(n), verb + "/values_per_key", n, direction, values,
           false, false, ""});
      Shape subkeys;
      subkeys.subkeys_per_key = n;
      add({verb + "/subkeys_per_key/" + std::to_string(n), verb + "/subkeys_per_key", n, direction, subkeys,
           false, false, ""});
    }
  }
  // Two sizes only: a path's every key is as long as its depth, so the work
  // grows with the square of it (as the baseline's does), which the series'
  // goals of linear growth do not allow for.
  for (int n : {100, 500}) {
    Shape deep;
    deep.key_depth = n;
    add({"reg_import/key_depth/" + std::to_string(n), "reg_import/key_depth", n, Direction::kRegImport, deep,
         false, false, ""});
  }
  return all;
}

Prepared Prepare(const Workload& workload, const std::filesystem::path& root) {
  Prepared prepared;
  prepared.folder = root / FolderName(workload.name);
  std::filesystem::remove_all(prepared.folder);
  std::filesystem::create_directories(prepared.folder);
  prepared.store = prepared.folder / "machine.db";
  prepared.file = prepared.folder / "configuration.xml";
  StartMachine(prepared);
  Select(prepared);
  const bool reg_text = IsRegText(workload.direction);
  if (reg_text) {
    prepared.file = prepared.folder / "keys.reg";
    WriteText(prepared.file, RegTextOfShape(workload.shape));
  } else {
    PrepareStore(workload.shape);
    const std::string text = ConfigurationText(workload);
    WriteText(prepared.file, text);
    if (workload.changing) {
      static const std::string kField = "<on_virus_found>2</on_virus_found>";
      const std::size_t at = text.find(kField);
      if (at == std::string::npos) throw std::runtime_error(workload.name + ": no record field to change");
      std::string second = text;
      second.replace(at, kField.size(), "<on_virus_found>3</on_virus_found>");
      prepared.second_file = prepared.folder / "configuration-changed.xml";
      WriteText(prepared.second_file, second);
    }
  }
  trevaux::run_context = trevaux::RunContext{};
  // One run first, so that the store holds what the module writes and every
  // timed run finds the same state. (An export of .reg text needs its keys
  // in the store first.)
  if (workload.direction == Direction::kRegExport) {
    tvx::regtext::Error error;
    if (!tvx::regtext::Import(ReadText(prepared.file), &error)) {
      throw std::runtime_error(workload.name + ": " + error.message);
    }
  }
  if (!RunModule(workload, prepared)) throw std::runtime_error(workload.name + ": the module failed");
  CollectKeys(reg_text ? kRegTextKey : kClientKey, &prepared.keys);
  for (const StoredKey& key : prepared.keys) {
    prepared.value_count += key.values.size();
    for (const StoredValue& value : key.values) prepared.value_bytes += value.data.size();
  }
  return prepared;
}

bool RunModule(const Workload& workload, const Prepared& prepared) {
  if (workload.direction == Direction::kRegExport) {
    std::string text;
    tvx::regtext::Error error;
    return tvx::regtext::Export(kRegTextKeyName, tvx::regtext::Form::kText, &text, &error);
  }
  if (workload.direction == Direction::kRegImport) {
    tvx::regtext::Error error;
    return tvx::regtext::Import(ReadText(prepared.file), &error);
  }
  // The module's text type is the platform's 16-bit one (wchar_t on Windows).
  const auto text = [](const char16_t* units) { return reinterpret_cast<const trevaux_char*>(units); };
  static unsigned runs = 0;
  const bool second = !prepared.second_file.empty() && (runs++ % 2) == 1;
  const std::u16string path = U16((second ? prepared.second_file : prepared.file).string());
  const char16_t* pass_phrase = workload.pass_phrase ? kPassPhrase : nullptr;
  if (workload.direction == Direction::kImport) {
    return ImportFromXml(text(path.c_str()), text(u"0"), text(pass_phrase)) == 0;
  }
  ExportToXml(text(path.c_str()), text(u"0"), text(pass_phrase));
  return true;
}

// Measures the XML share alone, on the same file and without touching the store. An import only
// has to parse; an export parses and saves. The .reg directions have no XML part and succeed at
// once.
bool RunXmlBaseline(const Workload& workload, const Prepared& prepared) {
  if (IsRegText(workload.direction)) return true;
  pugi::xml_document document;
  if (workload.direction == Direction::kImport) {
    return static_cast<bool>(document.load_file(prepared.file.c_str()));
  }
  if (!document.load_file(prepared.file.c_str(), kLayoutKeepingFlags)) return false;
  // Saved under another name, so the prepared file stays as it is for the following runs.
  const std::filesystem::path saved = prepared.folder / "baseline-saved.xml";
  // Raw output adds no layout of its own; line breaks and indentation come from the whitespace
  // nodes kept by the load flags.
  return document.save_file(saved.c_str(), "    ", pugi::format_raw);
}

// Repeats the recorded keys and values with plain store calls: writes for the import directions,
// reads for the others. The writes put back the recorded data, so they bring in no new content.
bool RunStoreBaseline(const Workload& workload, const Prepared& prepared) {
  const reg::CallScope unit_of_work;
  // A failed value clears this flag but the loop goes on, so the remaining values are still
  // handled. A key that cannot be opened or created ends the run at once.
  bool all_done = true;
  std::vector<std::uint8_t> buffer;
  for (const StoredKey& stored : prepared.keys) {
    reg::ScopedKey key;
    if (workload.direction == Direction::kImport || workload.direction == Direction::kRegImport) {
      if (reg::CreateKey(reg::LocalMachine(), stored.path.c_str(), reg::kKeyRead | reg::kKeyWrite, &key) !=
          reg::kOk) {
        return false;
      }
      for (const StoredValue& value : stored.values) {
        all_done &= reg::SetValue(key.get(), value.name.c_str(), value.type, value.data.data(),
                                  static_cast<std::uint32_t>(value.data.size())) == reg::kOk;
      }
    } else {
      if (reg::OpenKey(reg::LocalMachine(), stored.path.c_str(), reg::kKeyRead, &key) != reg::kOk)
        return false;
      for (const StoredValue& value : stored.values) {
        // The buffer only grows and is shared by all keys, so allocation stops once the largest
        // value has been met.
        if (buffer.size() < value.data.size()) buffer.resize(value.data.size());
        std::uint32_t type = 0;
        // Set anew for each query, because the call takes the capacity through this variable and
        // may change it.
        std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
        all_done &= reg::QueryValue(key.get(), value.name.c_str(), &type, buffer.data(), &size) == reg::kOk;
      }
    }
  }
  return all_done;
}

}  // namespace bench
