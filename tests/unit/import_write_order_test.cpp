// The order in which the section importers write the machine. Each import
// reads its elements in a fixed order and writes as it reads: registry values
// of the open key, settings records (which the settings library writes field
// by field) and the library's other values, interleaved. A file holding every
// element of a section, in the order export writes them, must give exactly
// the writes below, in this order.
//
// The writes are recorded at the registry interface that the module and the
// settings library share: the definitions here take precedence over the
// registry library's (an executable's symbols come first), record the call
// and hand it on. That needs the dynamic linker of the native build.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>

#include "frame/run_context.h"
#include "sections/sections.h"
#include "support/machine_fixture.h"

namespace {

// Only SetValue and DeleteValue look at this flag. Opening and closing of keys is tracked whether
// it is set or not, so a handle opened before recording begins still has its name when it is
// written to.
bool recording = false;
// One line of the writes: the name of each key written to as it changes, then
// name=value for each write (a deleted value as -name).
std::string writes;
// A name and not a handle, so a key that is closed and opened again between two writes goes on in
// the same group without a second heading.
std::string last_written_key;
std::map<tvx::reg::Key, std::string> key_names;  // open key: the last name of its path

// The unnamed argument only tells the compiler which function type to return; its value is not
// used. RTLD_NEXT starts the search behind the object that asks, so it finds the registry
// library's definition. A plain lookup could find the one in this program, which would then call
// itself without end.
template <typename Function>
Function Next(Function, const char* symbol) {
  // dlsym knows nothing of C++ overloads, so the callers pass the mangled name, which spells out
  // the parameter types.
  void* found = dlsym(RTLD_NEXT, symbol);
  // A signature that changes in the registry library changes its mangled name and ends here, with
  // the symbol in the message, rather than in a call through a null pointer. The caller's static
  // stays uninitialised after the throw, so the next call looks the symbol up again.
  if (found == nullptr) throw std::runtime_error(std::string("the registry library lacks ") + symbol);
  return reinterpret_cast<Function>(found);
}

// The result of opening or creating path below parent into *opened.
long NoteOpened(long result, tvx::reg::Key parent, const char16_t* path, tvx::reg::Key* opened) {
  // A failed call gives no handle to name, so the map stays as it is and the error code goes back
  // to the caller unchanged.
  if (result != tvx::reg::kOk) return result;
  std::string name = path == nullptr ? std::string() : tvx::test::U8(path);
  // Keeps what follows the last backslash: "software\Vellmar\Sentrova\KX_AV" becomes "KX_AV".
  // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // name.
  name = name.substr(name.find_last_of('\\') + 1);
  // A null or empty path, or one that ends in a backslash, leaves no name of its own, so the new
  // handle takes that of its parent. A parent that is not in the map, such as a predefined root,
  // leaves the name empty.
  if (name.empty()) {
    const auto known = key_names.find(parent);
    if (known != key_names.end()) name = known->second;
  }
  // Assigns rather than inserts, so that a handle value already in the map takes the name of the
  // key it stands for now.
  key_names[*opened] = name;
  return result;
}

// An unknown handle becomes "?" in the recorded text, so a write to a key opened in some way not
// seen here shows up as a difference in the comparison.
std::string KeyName(tvx::reg::Key key) {
  const auto known = key_names.find(key);
  return known == key_names.end() ? "?" : known->second;
}

// Only 32-bit numbers and plain strings are given by content. Everything else, including a DWORD
// whose size is not 4, is reduced to its type and size, so two such values of equal length look
// the same in the text.
std::string DataText(std::uint32_t type, const void* data, std::uint32_t size) {
  if (type == tvx::reg::kTypeDword && size == 4) {
    std::uint32_t value = 0;
    // Copied bytewise because data is an untyped pointer that promises no alignment.
    std::memcpy(&value, data, 4);
    return std::to_string(value);
  }
  if (type == tvx::reg::kTypeSz) {
    // The size counts bytes and a character unit takes two. Terminators stored with the text are
    // dropped afterwards: "disable" stored in 16 bytes is 8 units and comes out as the 7 letters
    // in quotes.
    std::u16string text(static_cast<const char16_t*>(data), size / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return "\"" + tvx::test::U8(text) + "\"";
  }
  return "(type " + std::to_string(type) + ", " + std::to_string(size) + " bytes)";
}

// The key's name is added only where it differs from that of the last write. After enabled=1 in
// KX_AV, a write of shell=0 there adds " shell=0", while one of mime_scan=1 in KX_FMON adds "
// [KX_FMON] mime_scan=1".
void NoteWrite(tvx::reg::Key key, const std::string& write) {
  const std::string key_name = KeyName(key);
  if (key_name != last_written_key) {
    writes += (writes.empty() ? "[" : " [") + key_name + "]";
    last_written_key = key_name;
  }
  writes += " " + write;
}

}  // namespace

namespace tvx::reg {

// The raw form of OpenKey and CreateKey, not their overloads into an owner.
using OpenFunction = long (*)(Key, const char16_t*, std::uint32_t, Key*);

// Name and parameter types must stay those of the registry library, or calls made by the other
// libraries no longer bind to this definition. Default visibility keeps it open to them even where
// a build hides symbols.
__attribute__((visibility("default"))) long OpenKey(Key parent, const char16_t* path, std::uint32_t access,
                                                    Key* out) {
  // The cast picks the raw overload among those named OpenKey. In the mangled name Pv is the
  // handle, PKDs the path and j the access mask, so the string has to change together with the
  // signature.
  static const auto next = Next(static_cast<OpenFunction>(&OpenKey), "_ZN3tvx3reg7OpenKeyEPvPKDsjPS1_");
  // The real call is an argument and so is finished before NoteOpened starts; *out is already
  // filled when it is read there.
  return NoteOpened(next(parent, path, access, out), parent, path, out);
}

// Noted in the same way as an opened key, because an importer may write to a key that it has just
// created.
__attribute__((visibility("default"))) long CreateKey(Key parent, const char16_t* path, std::uint32_t access,
                                                      Key* out) {
  static const auto next = Next(static_cast<OpenFunction>(&CreateKey), "_ZN3tvx3reg9CreateKeyEPvPKDsjPS1_");
  return NoteOpened(next(parent, path, access, out), parent, path, out);
}

__attribute__((visibility("default"))) long CloseKey(Key key) {
  static const auto next = Next(&CloseKey, "_ZN3tvx3reg8CloseKeyEPv");
  // The registry may give the same handle value out again for another key. With the name gone, a
  // later write cannot appear under the closed key; a handle that is not in the map erases
  // nothing.
  key_names.erase(key);
  return next(key);
}

__attribute__((visibility("default"))) long SetValue(Key key, const char16_t* name, std::uint32_t type,
                                                     const void* data, std::uint32_t size) {
  static const auto next = Next(&SetValue, "_ZN3tvx3reg8SetValueEPvPKDsjPKvj");
  // The write is noted before it is handed on and whatever its result, so a write that the
  // registry refuses is in the text too. A null name stands for the key's default value and gives
  // an empty name before the equals sign.
  if (recording) {
    NoteWrite(key, tvx::test::U8(name == nullptr ? u"" : name) + "=" + DataText(type, data, size));
  }
  return next(key, name, type, data, size);
}

__attribute__((visibility("default"))) long DeleteValue(Key key, const char16_t* name) {
  static const auto next = Next(&DeleteValue, "_ZN3tvx3reg11DeleteValueEPvPKDs");
  // Noted even if there was no such value to delete, since the call is what counts here and not
  // its effect.
  if (recording) NoteWrite(key, "-" + tvx::test::U8(name == nullptr ? u"" : name));
  return next(key, name);
}

}  // namespace tvx::reg

namespace trevaux {
namespace {

class ImportWriteOrderTest : public tvx::test::MachineTest {
 protected:
  // The base prepares the machine that ApplyReg then writes to, so it has to run first.
  void SetUp() override {
    MachineTest::SetUp();
    // Keys that the importers open but do not create, and the mail-server
    // component's key, without which its record is refused.
    ApplyReg(
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EMAIL]\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EXCHANGE]\n");
    // The run context is a global outside the fixture, so both fields are set before each test
    // instead of being taken over from whichever test ran earlier.
    run_context.file_version = "5.4.0";
    run_context.partial_configuration = false;
  }

  void TearDown() override {
    // If an importer throws, WritesOf does not reach its own reset. Turning recording off here
    // first keeps the base's clean-up out of the text.
    recording = false;
    MachineTest::TearDown();
  }

  // The writes of import on an "antivirus" element holding content.
  std::string WritesOf(int (*import)(pugi::xml_node), const std::string& content) {
    pugi::xml_document document;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_TRUE(document.load_string(("<antivirus>" + content + "</antivirus>").c_str()));
    // Both are cleared together. With the old key name left in place, a case that starts with the
    // key the previous one ended on would lack its first heading.
    writes.clear();
    last_written_key.clear();
    recording = true;
    import(document.child("antivirus"));
    // Switched off as soon as the importer is done. The importer's return value is dropped, for
    // only the writes are judged.
    recording = false;
    return writes;
  }
};

// Gives the quarantine importer the signature that the table below asks for. The 1 only satisfies
// the type; WritesOf does not look at it.
int ImportQuarantine(pugi::xml_node antivirus) {
  ImportQuarantineSettings(antivirus);
  return 1;
}

// All cases run one after the other on the same machine, which is not reset in between. What one
// case stores is still there when a later one reads its records, so moving or adding a case can
// change the values expected further down.
TEST_F(ImportWriteOrderTest, EachSectionWritesInItsOrder) {
  // The expected texts also fix how values are converted on the way: level 9 is stored as
  // HeuristicScanLevel=4, 0x20 as 32, and a cullage of 30 as both enable_auto_del_quarant=1 and
  // auto_del_quarant_days=30. In the full real-time case scan_options is written as 5 and then 13,
  // and the records written later carry the 13.
  const struct {
    const char* section;
    int (*import)(pugi::xml_node);
    std::string content;
    // Compared character by character, so the single space before each write and heading matters
    // when the pieces of a literal are joined.
    std::string writes;
  } cases[] = {
      // Without their elements, only these are written.
      {"general settings, empty", ImportGeneralSettings, "", ""},
      {"on-demand scanning, absent", ImportOnDemandScanSettings, "",
       "[KX_AV] UseExtremeDB=1"
       " ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=1"},
      {"on-demand scanning, empty", ImportOnDemandScanSettings, "<on_demand_scanning/>",
       "[KX_AV] UseExtremeDB=1"
       " ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=1"
       " ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=1"
       " ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=1"},
      {"real-time protection, empty", ImportRealTimeScanSettings, "<real_time_protection/>",
       "[KX_FMON] ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=0 scan_options=0"
       " ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=0 scan_options=0"},
      {"email, empty", ImportEmailSettings, "<email/>", ""},
      {"quarantine, empty", ImportQuarantine, "<quarantine/>", "[KX_AV] enable_force_delete=0"},
      {"server, empty", ImportServerSettings, "<server/>", ""},
      {"general settings", ImportGeneralSettings,
       "<enabled>1</enabled><signature_expired_notification>1</signature_expired_notification>"
       "<scan_on_insertion>1</scan_on_insertion><shell_integration>0</shell_integration>"
       "<skyvane_analytics>0</skyvane_analytics><multi_process_limit>3</multi_process_limit>"
       "<advanced_shell_integration><hide_av_scan>1</hide_av_scan><hide_av_analyse>1</hide_av_analyse>"
       "</advanced_shell_integration>",
       "[KX_AV] enabled=1"
       " enabled=1 lastscantime=0"
       " notify_sigold=1 removable_scan_option=1 shell=0 shell_hide_av_scan=1 shell_hide_av_analyse=1"
       " disablecsumcal=1 multi_process_limit=3"},
      {"on-demand scanning", ImportOnDemandScanSettings,
       "<on_demand_scanning><use_extreme_db>0</use_extreme_db><on_virus_found>3</on_virus_found>"
       "<pause_on_battery_power>1</pause_on_battery_power><allow_admin_to_stop>1</allow_admin_to_stop>"
       "<signature_load_memory_threshold>0x20</signature_load_memory_threshold>"
       "<skip_trusted_source_file>1</skip_trusted_source_file>"
       "<compressed_files><scan>1</scan><maxsize>50</maxsize></compressed_files>"
       "<riskware><enabled>0</enabled></riskware><adware><enabled>1</enabled></adware>"
       "<heuristic_scanning><level>9</level><action>2</action></heuristic_scanning></on_demand_scanning>",
       "[KX_AV] UseExtremeDB=0"
       " ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=0"
       " scanaction=3 pause_background_scan=1 allow_admin_to_stop=1 ScanCompressedFile=1 "
       "CompressedFileSizeLimit=50 HeuristicScanLevel=4 HeuristicScanningAction=2 "
       "signature_memory_threshold=32 skip_trusted_source_file=1"
       " ScanCompressedFile=1 CompressedFileSizeLimit=50 GraywareMask=0 HeuristicScanLevel=4 "
       "HeuristicScanningAction=2 UseExtremeDB=0"
       " ScanCompressedFile=1 CompressedFileSizeLimit=50 GraywareMask=2 HeuristicScanLevel=4 "
       "HeuristicScanningAction=2 UseExtremeDB=0"},
      {"real-time protection", ImportRealTimeScanSettings,
       "<real_time_protection><skip_session_zero>1</skip_session_zero><enabled>0</enabled>"
       "<conflicting_rtp_action>always_enable</conflicting_rtp_action><use_extreme_db>1</use_extreme_db>"
       "<when>4</when><ignore_system_when>2</ignore_system_when><on_virus_found>3</on_virus_found>"
       "<popup_alerts>1</popup_alerts><popup_registry_alerts>1</popup_registry_alerts>"
       "<amsi_enabled>1</amsi_enabled><skip_trusted_source_file>1</skip_trusted_source_file>"
       "<bypass_java>1</bypass_java><cloud_based_detection><on_virus_found>5</on_virus_found>"
       "</cloud_based_detection><sandboxing><use_sandbox_signatures>1</use_sandbox_signatures></sandboxing>"
       "<compressed_files><scan>1</scan><maxsize>60</maxsize></compressed_files>"
       "<riskware><enabled>1</enabled></riskware><adware><enabled>0</enabled></adware>"
       "<heuristic_scanning><level>7</level><action>6</action></heuristic_scanning></real_time_protection>",
       "[KX_FMON] UseExtremeDB=1"
       " ScanCompressedFile=0 CompressedFileSizeLimit=0 GraywareMask=0 HeuristicScanLevel=0 "
       "HeuristicScanningAction=0 UseExtremeDB=1 scan_options=0"
       " enabled=0 RTPConflictPolicy=\"disable\" scan_options=5 scan_options=13"
       " SkipSessionZero=1 amsi_enabled=1 OnVirusAction=3 OnCBBSVirusAction=5"
       " [KX_SANDBOX] use_sandbox_signatures=1"
       " [KX_FMON] ShowPopup=1"
       " [KX_REGMON] show_popup=1"
       " [KX_FMON] ScanCompressedFile=1 CompressedFileSizeLimit=60 HeuristicScanLevel=4 "
       "HeuristicScanningAction=6 bypass_java=1 skip_trusted_source_file=1"
       " ScanCompressedFile=1 CompressedFileSizeLimit=60 GraywareMask=65532 HeuristicScanLevel=4 "
       "HeuristicScanningAction=6 UseExtremeDB=1 scan_options=13"
       " ScanCompressedFile=1 CompressedFileSizeLimit=60 GraywareMask=65532 HeuristicScanLevel=4 "
       "HeuristicScanningAction=6 UseExtremeDB=1 scan_options=13"},
      {"email", ImportEmailSettings,
       "<email><smtp>1</smtp><pop3>0</pop3><outlook>1</outlook><imap>1</imap>"
       "<wormdetection><enabled>1</enabled><action>0x3</action></wormdetection>"
       "<heuristic_scanning><enabled>1</enabled><action>4</action></heuristic_scanning>"
       "<mime_scanning><enabled>1</enabled></mime_scanning></email>",
       "[KX_EMAIL] scan_smtp=1 scan_pop3=0 scan_outlook=1 scan_imap=1 scan_worm=1 scan_worm_action=3 "
       "scan_heuristics=1 HeuristicScanningAction=4"
       " [KX_AV] mime_scan=1 [KX_FMON] mime_scan=1"},
      {"quarantine", ImportQuarantine,
       "<quarantine><cullage>30</cullage><force_delete>1</force_delete></quarantine>",
       "[KX_AV] enable_auto_del_quarant=1 auto_del_quarant_days=30 enable_force_delete=1"},
      {"server", ImportServerSettings,
       "<server><exchange><integrate>1</integrate><action>2</action>"
       "<excludefilesystemfromscanning>1</excludefilesystemfromscanning>"
       "<excludefileextensionsfromscanning>0</excludefileextensionsfromscanning></exchange>"
       "<sqlserver><excludefilesystemfromscanning>1</excludefilesystemfromscanning>"
       "<excludefileextensionsfromscanning>1</excludefileextensionsfromscanning></sqlserver></server>",
       "[KX_EXCHANGE] integrate=1 action=2"
       " [KX_AV] exc_exchange_folders=1 exc_exchange_ext=0 exc_sql_folders=1 exc_sql_ext=1"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the section name tells which one
    // differed.
    EXPECT_EQ(WritesOf(c.import, c.content), c.writes) << c.section;
  }
}

}  // namespace
}  // namespace trevaux
