// import --dry-run and op --dry-run: the machine is byte for byte as before,
// and what is listed is exactly what the real call then changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scenario/avconfig_runner.h"
#include "scenario/json_value.h"

namespace {

using ::testing::HasSubstr;
using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;
using tvx::test::JsonValue;

// Replaces the first match only. A text that is not found fails the test, so a sample that no
// longer holds it cannot quietly turn a change into none. The check is a non-fatal one because
// gtest's fatal assertions need a function that returns void.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The sample configuration with changes of every kind the settings library
// keeps: record fields, lists, scheduler entries, protected values.
std::string ChangedConfiguration() {
  std::string text = AvconfigFolder::Read(TVX_SAMPLES_DIR "/configuration.xml");
  text = Replace(text, "<on_virus_found>2</on_virus_found>", "<on_virus_found>3</on_virus_found>");
  // The user name and password are added next to a changed server name, so that one edit yields
  // both a value the listing may show and values it must hide.
  text = Replace(text, "<smtp_server>mail-relay.corp.example</smtp_server>",
                 "<smtp_server>relay.branch.example</smtp_server>\n"
                 "                <username>relay-user</username>\n"
                 "                <password>Tr0ub4dor-and-3</password>");
  text =
      Replace(text, "<folder>E:\\Build</folder>", "<folder>E:\\Build</folder>\n<folder>F:\\Cache</folder>");
  // The listing compares with the machine, not with the sample file: the test below expects the
  // minute to go from 30 to 45, although the text replaced here says 02:00.
  text = Replace(text, "<time>02:00</time>", "<time>03:45</time>");
  text = Replace(text, "<cullage>30</cullage>", "<cullage>45</cullage>");
  text = Replace(text, "<level>2</level>", "<level>4</level>");
  return text;
}

// Key names compare without regard to case on every registry; the dry run
// names keys as it enumerates them, an export as it was asked for them.
std::string KeyName(std::string key) {
  // Only the ASCII letters are folded; any other character has to be the same on both sides.
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// Every value of a .reg text: key, name and the data as written.
using RegValues = std::map<std::pair<std::string, std::string>, std::string>;

// Every header goes into keys, also that of a key without values, so that a key's creation or
// deletion can be seen on its own. The set is added to, not cleared.
RegValues ParseRegText(const std::string& text, std::set<std::string>* keys) {
  RegValues values;
  std::istringstream in(text);
  std::string key;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      key = KeyName(line.substr(1, line.size() - 2));
      keys->insert(key);
      continue;
    }
    while (!line.empty() && line.back() == '\\') {
      std::string next;
      if (!std::getline(in, next)) break;
      line.pop_back();
      line += next.substr(next.find_first_not_of(' '));
    }
    // This passes over the editor's title line and over a key's default value, which is written as
    // @= instead of a quoted name.
    if (line[0] != '"') continue;
    // For "v"="x" the quote before the equals sign is at 2: the name is the one character from 1,
    // and the data from 4 on is "x" with its quotes.
    const std::size_t end = line.find("\"=");
    values[{key, line.substr(1, end - 1)}] = line.substr(end + 2);
  }
  return values;
}

// A value in a form both sides can give: the .reg data of DWORDs and strings,
// only the kind of everything else.
std::string FromRegData(const std::string& key, const std::string& data) {
  if (data.rfind("dword:", 0) == 0 || data.rfind("\"", 0) == 0) return data;
  // The stand-in's at-rest key and values ("TVXPROT" 1), and the values
  // protected with DPAPI on Windows ("TVXDPAP" 1).
  if (key.find("MACHINEKEY") != std::string::npos || data.rfind("hex:54,56,58,50,52,4f,54,01", 0) == 0 ||
      data.rfind("hex:54,56,58,44,50,41,50,01", 0) == 0) {
    // The key is searched for in upper case because KeyName has already folded it. Protected bytes
    // are not in the dry run's report, so only the fact that such a value changed can be compared.
    return "(protected)";
  }
  // Cuts at the colon: hex(7):41,00 becomes hex(7), and plain hex:01,02 becomes hex.
  return data.substr(0, data.find(':'));
}

// Gives a reported value the text that FromRegData gives for the same value in an export. The two
// must be changed together, or equal changes compare as different.
std::string FromJson(const JsonValue& value) {
  const std::string& type = value["type"].text;
  if (type == "protected") return "(protected)";
  if (type == "dword") {
    // Eight lower-case hex digits, as a .reg file has them: 5 becomes dword:00000005.
    char text[32];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value["value"].number));
    return text;
  }
  if (type == "sz") {
    std::string quoted = "\"";
    for (char c : value["value"].text) {
      // A .reg string puts a backslash before quotes and backslashes, so C:\a has to become
      // "C:\\a" to match the export.
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return quoted + "\"";
  }
  if (type == "multi_sz") return "hex(7)";
  if (type == "expand_sz") return "hex(2)";
  if (type == "qword") return "hex(b)";
  return "hex";
}

// The form in which the changes made and the changes announced are compared. Old values are not
// part of it, so a wrong old value in the report would not show here.
struct MachineChanges {
  std::map<std::pair<std::string, std::string>, std::string> values;  // new value, "(deleted)"
  std::set<std::string> keys_created;
  std::set<std::string> keys_deleted;
  bool operator==(const MachineChanges&) const = default;
};

MachineChanges Difference(const std::string& before_text, const std::string& after_text) {
  std::set<std::string> before_keys, after_keys;
  const RegValues before = ParseRegText(before_text, &before_keys);
  const RegValues after = ParseRegText(after_text, &after_keys);
  MachineChanges changes;
  for (const auto& [where, data] : after) {
    const auto old = before.find(where);
    // The raw data is compared before FromRegData shortens it. Binary data going from hex:01 to
    // hex:02 thus counts as a change, though only "hex" is recorded as its new value.
    if (old == before.end() || old->second != data) changes.values[where] = FromRegData(where.first, data);
  }
  for (const auto& [where, data] : before) {
    // The values of a deleted key are listed one by one as well, in addition to the key itself in
    // keys_deleted.
    if (after.count(where) == 0) changes.values[where] = "(deleted)";
  }
  for (const std::string& key : after_keys) {
    if (before_keys.count(key) == 0) changes.keys_created.insert(key);
  }
  for (const std::string& key : before_keys) {
    if (after_keys.count(key) == 0) changes.keys_deleted.insert(key);
  }
  return changes;
}

MachineChanges Listed(const JsonValue& report) {
  MachineChanges changes;
  for (const JsonValue& change : report["values"].items) {
    // A null new value marks a deletion and gets the same word as in Difference. Value names are
    // taken as they are; only key names are folded.
    changes.values[{KeyName(change["key"].text), change["name"].text}] =
        change["new"].is_null() ? "(deleted)" : FromJson(change["new"]);
  }
  for (const JsonValue& key : report["keys_created"].items) changes.keys_created.insert(KeyName(key.text));
  for (const JsonValue& key : report["keys_deleted"].items) changes.keys_deleted.insert(KeyName(key.text));
  return changes;
}

// gtest prints both sides of a failed comparison with this operator. It finds it through the
// type's namespace, so the two have to stay in the same one.
std::ostream& operator<<(std::ostream& out, const MachineChanges& changes) {
  for (const auto& [where, value] : changes.values)
    out << where.first << " " << where.second << " = " << value << "\n";
  for (const std::string& key : changes.keys_created) out << "created " << key << "\n";
  for (const std::string& key : changes.keys_deleted) out << "deleted " << key << "\n";
  return out;
}

TEST(DryRunTest, LeavesTheMachineAsItWasAndListsWhatTheRealCallChanges) {
  const std::vector<std::vector<std::string>> commands = {
      {"import"}, {"op", "gwb_import"}, {"op", "epc_unregistered"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.back());
    AvconfigFolder folder;
    ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
    folder.Write("config.xml", ChangedConfiguration());
    // Two pictures are taken before any command runs: the editor export for the byte comparison
    // after the dry run, and the text that Difference parses later.
    const std::string machine_file = folder.EditorExport();
    const std::string machine_text = folder.RegText();

    std::vector<std::string> dry_run = command;
    dry_run.insert(dry_run.end(), {"config.xml", "--dry-run", "--json"});
    const AvconfigRun listed = folder.Run(dry_run);
    ASSERT_EQ(listed.status, 0) << listed.err;
    JsonValue report;
    ASSERT_TRUE(tvx::test::JsonReader::Parse(listed.out, &report)) << listed.out;
    EXPECT_EQ(report["result"].number, 0);
    EXPECT_EQ(folder.EditorExport(), machine_file) << "the dry run changed the machine";

    // The real command runs on the same folder after the dry run. The check just above, that
    // nothing changed, is what makes both start from the same state.
    std::vector<std::string> real = command;
    real.push_back("config.xml");
    const AvconfigRun applied = folder.Run(real);
    ASSERT_EQ(applied.status, 0) << applied.err;
    const MachineChanges made = Difference(machine_text, folder.RegText());
    // Two empty sets of changes would be equal too, so a command that changes nothing must fail
    // here.
    EXPECT_FALSE(made.values.empty());
    EXPECT_EQ(Listed(report), made);
  }
}

TEST(DryRunTest, NamesRecordFieldsListsAndSchedulerEntriesAndHidesProtectedValues) {
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  folder.Write("config.xml", ChangedConfiguration());
  const AvconfigRun listed = folder.Run({"import", "--dry-run", "config.xml"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("nothing was changed"));
  EXPECT_THAT(listed.out, HasSubstr("Settings records:\n"));
  EXPECT_THAT(
      listed.out,
      HasSubstr("  av_info.on_virus_found: 2 (0x00000002) -> 3 (0x00000003)  [KX_AV \"scanaction\"]\n"));
  EXPECT_THAT(listed.out,
              HasSubstr("  fmon_info_advanced.heuristic_level: 2 (0x00000002) -> 4 (0x00000004)"));
  EXPECT_THAT(listed.out, HasSubstr("Scan lists replaced:\n  exc_path_list of the on-demand scanner (0): ["));
  // The list is printed with escaped backslashes, and the folder has gained a closing one that the
  // file's F:\Cache lacks. The bracket shows that it is the last item.
  EXPECT_THAT(listed.out, HasSubstr("\"F:\\\\Cache\\\\\"]\n"));
  EXPECT_THAT(listed.out, HasSubstr("Scheduler entries:\n  changed 001000\n"));
  EXPECT_THAT(listed.out, HasSubstr("    start_min: 30 (0x0000001e) -> 45 (0x0000002d)\n"));
  EXPECT_THAT(listed.out,
              HasSubstr("\"smtp_server\": \"mail-relay.corp.example\" -> \"relay.branch.example\"\n"));
  // The password change must be visible without its content. The two checks after it search the
  // whole output, so neither the password nor the user name may appear in any other section
  // either.
  EXPECT_THAT(listed.out, HasSubstr("\"auth_pass\": (protected value changed)\n"));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("Tr0ub4dor")));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("relay-user")));
}

TEST(DryRunTest, RunsTheConflictCheckForReal) {
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  // Registers another antivirus product in the emulated Security Center, which is what the
  // conflict check has to find. The entry is made before the picture of the machine is taken, so
  // it is no part of the comparison at the end.
  folder.ApplyReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\other]\n"
      "\"instanceGuid\"=\"{11111111-2222-3333-4444-555555555555}\"\n"
      "\"displayName\"=\"Other AV\"\n"
      "\"pathToSignedProductExe\"=\"C:\\\\Other\\\\other.exe\"\n");
  folder.Write("config.xml", ChangedConfiguration());
  const std::string machine_file = folder.EditorExport();

  const AvconfigRun listed = folder.Run({"import", "--dry-run", "config.xml"});
  EXPECT_EQ(listed.status, 1) << "the import it stands for fails";
  EXPECT_THAT(listed.out, HasSubstr("(result -1)"));
  EXPECT_THAT(listed.out,
              HasSubstr("is installed. To avoid conflicts, scheduled AV scans will not be imported."));
  // The configuration does change a scan's start time, so this section would appear if the
  // conflict had not stopped the scheduler part.
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("Scheduler entries:")));
  EXPECT_EQ(folder.EditorExport(), machine_file);
}

TEST(DryRunTest, JsonGoesWithTheDryRunOnly) {
  AvconfigFolder folder;
  // No config.xml was written to this folder, yet the complaint is about the options. Status 2
  // sets a wrong command line apart from the 1 of an import that fails.
  const AvconfigRun refused = folder.Run({"import", "config.xml", "--json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("--json goes with --dry-run"));
}

}  // namespace
