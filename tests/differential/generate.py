"""Generated cases for the comparison of two builds: a configuration file, a
host file that holds other modules' content, a machine state as .reg text and
the commands to run, all drawn from one seeded random stream, so that a seed
and a case number give the same case on every machine.

A case is kept as plain data (nested lists and dicts, see make_case) so that it can
be stored as JSON, made smaller while a difference remains, and written out
again: the configuration file is a tree of Node records, the machine state a
list of keys with their values.
"""

import copy
import json
import os
import random

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")

# ---- value pools --------------------------------------------------------------

BOUNDARY_NUMBERS = [
    "0", "1", "2", "2147483647", "2147483648", "4294967295", "4294967296", "18446744073709551615",
    "18446744073709551616", "-1", "-2147483648", "-2147483649", "0x10", "0X1F", "0x", "  5", "5  ", "\t7",
    " ", "", "+3", "1.5", "7abc", "abc", "00012", "99999999999999999999",
]
SMALL_NUMBERS = ["0", "1", "2", "3", "4", "5", "10", "16", "20", "30", "50", "100", "255", "1024"]
BOOLEANS = ["0", "1"]
TEXTS = [
    "mail-relay.corp.example", "updates.corp.example", "relay-user", "Tr0ub4dor-and-3", "",
    "Gr\u00fc\u00dfe", "\u65e5\u672c\u8a9e", "caf\u00e9 \u20ac", "a&b<c>", "  padded  ", "x" * 300,
    "\U0001F600 emoji", "line\nbreak", "quote\"s and 'apostrophes'",
    # Blanks of one kind only, and values at the encryption limit and beyond.
    "\t", "\r", "\n", "\t\t", "\r\n", "y" * 1023, "z" * 1024, "\u00e9" * 600,
]
# Values an older build encrypted (tests/fixtures/encrypted_values.txt), an
# invalid one and a damaged one.
ENCRYPTED_VALUES = [
    "EncX 0101000927C0F7A7254C0D0B1E95D4A8CAF35B76E575C1363B6D1DCD99C2FA1289526FD99CE0406DF113FE35C4C17F38FB8BAB1DE"
    "0636FBE7A71A7828BBFDE29CB",
    "EncX 00", "EncX ZZZZ", "EncX " + "AB" * 40,
]
INVALID_UTF8 = [b"\xff\xfe", b"caf\xe9", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"ok\x80ok"]
TIMES = ["18:30", "00:00", "23:59", "12:15", "02:00", "24:00", "12:60", "7:5", "", "ab:cd", " 12:15",
         "12:15 ", "12", "12:15:30", "-1:30", "99999999999:00"]
DAYS = ["2,5", "0", "1", "7", "1,2,3,4,5,6,7", "0,1,2,3,4,5,6", "8", "", "1,,2", "-1", "3 , 4", "a",
        "4294967296", "1,1,1"]
DAYS_OF_MONTH = ["1", "15", "28", "31", "0", "32", "", "-1", "4294967297"]
DATES = ["2026/12/24", "2027/01/01", "2026-12-24", "1999/02/30", "", "0000/00/00"]
VERSIONS = [
    "4.3.1", "4.3.2", "4.3.3", "4.3.10", "5.2.3", "5.2.4", "5.2.5", "5.3.25", "5.3.26", "5.3.27", "5.3.3",
    "5.4.0", "6.0", "10.0.0", "", " 5.4.0", "5.4.0 ", "4.3.2a", "04.3.2", "5", "abc", "\u00e9.1",
]
PARTIAL = ["0", "1", "", "2", "-1", "yes", " 1", "4294967296", "0x1"]
RTP_ACTIONS = ["disable", "keep", "ignore", "", "DISABLE", "Disable ", "stop", "uninstall"]
EXTENSION_LISTS = [
    "EXE,DLL", "EXE,DLL,COM,SYS,SCR,CPL,OCX,MSI,BAT,CMD,PS1,VBS,JS,HTA", "", "exe, dll", ",,", "*",
    "LOG,LDF,MDF", "LOG", "TXT;DOC", ".EXE", "\u00c9XE", ",".join("E%03d" % i for i in range(80)),
]
ACCEPTED_PATHS = [
    "C:\\Program Files\\Vellmar\\Sentrova", "E:\\Build", "D:\\Backups\\*.vhdx", "C:\\pagefile.sys",
    "\\\\server\\share\\folder", "C:\\Gr\u00fc\u00dfe\\Daten", "C:\\\u65e5\u672c", "%ProgramFiles%\\App",
    "C:\\Temp\\", "C:\\a b\\c d.txt", "C:\\" + "long\\" * 50,
]
REJECTED_PATHS = [
    "..\\Temp\\", ".\\x", "\"\"", "\"C:\\Quoted\"", "relative\\path", "C:", "", " ", "C:\\a<b",
    "C:\\" + "x" * 300, "\"C:\\half", "\\\\?\\C:\\raw", "C:\\ends with blank ",
]
UNKNOWN_NAMES = ["shell_integratoin", "unknown_element", "enable", "Enabled", "x"]
OPERATION_NAMES = ["other_op", "import", "EXPORT-INSTALL", "Gwb_Import", ""]
# The encodings a file may be written in, as the declaration names them.
ENCODINGS = ["utf-16-le", "utf-16-be", "iso-8859-1", "windows-1252", "us-ascii"]
# Forms of an element's text other than plain characters.
TEXT_FORMS = ["cdata", "charref", "comment-before"]
# The UI languages the module has descriptions in besides US English (a
# language with the same ANSI code page as US English on Windows).
UI_LANGUAGES = {"de": (0x0407, "de_DE.UTF-8"), "es": (0x0C0A, "es_ES.UTF-8")}
# Cases run in blocks of this many consecutive numbers, each block in one UI
# language, so that a worker changes languages (a new process) seldom.
LANGUAGE_BLOCK = 10
EMULATION = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation"
PRODUCT_NAMES = ["Other AV", "Partner AV", "Sentrova Helper", "SENTROVA", "", "Gr\u00fc\u00dfe AV",
                 "\u65e5\u672c AV", "x" * 300]
PRODUCT_IDS = ["{0AB1C2D3-0000-4000-8000-000000000001}", "{0AB1C2D3-0000-4000-8000-000000000002}",
               "{d68ddc3a-831f-4fae-9e44-da132c1acf46}", "{3E5B7A19-0C4D-4E82-A6F3-9B2D1C8E7F60}", ""]
PASS_PHRASES = ["sample", "p\u00e9", "Gr\u00fc\u00dfe \u65e5\u672c", "", "x" * 140, "semi;colon \"quoted\""]

# ---- the configuration file's element tables ------------------------------------

SCHEDULE = [("enabled", "bool"), ("repeat", "repeat"), ("days", "days"), ("day_of_month", "dom"),
            ("date", "date"), ("time", "time"), ("removable_media", "bool"), ("network_drives", "bool"),
            ("priority", "small")]
SCAN_FILE_TYPES = [("all_files", "bool"),
                   ("file_types", [("extensions", "ext"), ("include_files_with_no_extension", "bool")])]
EXCLUSIONS = [("file_types", [("extensions", "ext")]), ("folder", "path*"), ("file", "path*")]
ADVANCED = [("compressed_files", [("scan", "bool"), ("maxsize", "small")]),
            ("riskware", [("enabled", "bool")]), ("adware", [("enabled", "bool")]),
            ("heuristic_scanning", [("level", "small"), ("action", "small")]),
            ("scan_file_types", SCAN_FILE_TYPES), ("exclusions", EXCLUSIONS)]
ANTIVIRUS = [
    ("enabled", "bool"), ("signature_expired_notification", "bool"), ("scan_on_insertion", "bool"),
    ("shell_integration", "bool"), ("skyvane_analytics", "bool"), ("multi_process_limit", "small"),
    ("advanced_shell_integration", [("hide_av_scan", "bool"), ("hide_av_analyse", "bool")]),
    ("scheduled_scans", [("ignore_3rd_party_av_conflicts", "bool"), ("full", SCHEDULE + [("full", "x")]),
                         ("quick", SCHEDULE), ("directory", SCHEDULE + [("directory", "dirpath")])]),
    ("on_demand_scanning", [
        ("use_extreme_db", "bool"), ("on_virus_found", "small"), ("pause_on_battery_power", "bool"),
        ("allow_admin_to_stop", "bool"), ("signature_load_memory_threshold", "small"),
        ("skip_trusted_source_file", "bool"),
        ("automatic_virus_submission", [("enabled", "bool"), ("smtp_server", "text"), ("username", "text"),
                                        ("password", "text")]),
    ] + ADVANCED),
    ("real_time_protection", [
        ("skip_session_zero", "bool"), ("enabled", "bool"), ("conflicting_rtp_action", "rtp"),
        ("use_extreme_db", "bool"), ("when", "small"), ("ignore_system_when", "bool"),
        ("on_virus_found", "small"), ("popup_alerts", "bool"), ("popup_registry_alerts", "bool"),
        ("amsi_enabled", "bool"), ("skip_trusted_source_file", "bool"), ("bypass_java", "bool"),
        ("cloud_based_detection", [("on_virus_found", "small")]),
        ("sandboxing", [("use_sandbox_signatures", "bool")]),
    ] + ADVANCED),
    ("email", [("smtp", "bool"), ("pop3", "bool"), ("outlook", "bool"), ("imap", "bool"),
               ("wormdetection", [("enabled", "bool"), ("action", "small")]),
               ("heuristic_scanning", [("enabled", "bool"), ("action", "small")]),
               ("mime_scanning", [("enabled", "bool")])]),
    ("quarantine", [("cullage", "small"), ("force_delete", "bool")]),
    ("server", [("exchange", [("integrate", "bool"), ("action", "small"),
                              ("excludefilesystemfromscanning", "bool"),
                              ("excludefileextensionsfromscanning", "bool")]),
                ("sqlserver", [("excludefilesystemfromscanning", "bool"),
                               ("excludefileextensionsfromscanning", "bool")])]),
    ("system", [("last_scan", "number")]),
]

OTHER_MODULES = """<firewall>
        <enabled>1</enabled>
        <!-- rules of the branch -->
        <rules><rule><name>Remote \u00e9 management</name><port>8443</port></rule></rules>
    </firewall>
    <update><server>updates.corp.example</server><note><![CDATA[a < b & c]]></note></update>"""


def node(name, text=None, children=None, comment=False, raw=None, form=None):
    """A configuration element: text (a str, or bytes for invalid UTF-8),
    children, whether a comment follows the text, and the form the text is
    written in (TEXT_FORMS, or plain)."""
    return {"name": name, "text": text, "children": children or [], "comment": comment, "raw": raw,
            "form": form}


class Generator:
    def __init__(self, rng):
        self.rng = rng

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, pool):
        return self.rng.choice(pool)

    def value(self, kind):
        r = self.rng.random()
        if kind == "bool":
            return self.pick(BOOLEANS) if r < 0.75 else self.pick(BOUNDARY_NUMBERS)
        if kind in ("small", "number"):
            return self.pick(SMALL_NUMBERS) if r < 0.65 else self.pick(BOUNDARY_NUMBERS)
        if kind == "repeat":
            return self.pick(["0", "1", "2"]) if r < 0.8 else self.pick(["3", "", "-1", " 1", "0x1", "4294967296"])
        if kind == "days":
            return self.pick(DAYS)
        if kind == "dom":
            return self.pick(DAYS_OF_MONTH)
        if kind == "date":
            return self.pick(DATES)
        if kind == "time":
            return self.pick(TIMES[:5]) if r < 0.6 else self.pick(TIMES)
        if kind == "rtp":
            return self.pick(RTP_ACTIONS)
        if kind == "ext":
            return self.pick(EXTENSION_LISTS)
        if kind in ("path*", "dirpath"):
            return self.pick(ACCEPTED_PATHS) if r < 0.6 else self.pick(REJECTED_PATHS)
        if kind == "text":
            if r < 0.08:
                return self.pick(INVALID_UTF8)
            if r < 0.16:
                return self.pick(ENCRYPTED_VALUES)
            return self.pick(TEXTS)
        return self.pick(SMALL_NUMBERS + TEXTS[:3])

    def elements(self, table, full):
        out = []
        for name, kind in table:
            if not full and not self.chance(0.45):
                continue
            if full and self.chance(0.05):
                continue
            repeat = 1
            if kind == "path*":
                repeat = self.rng.randint(0, 4)
            elif self.chance(0.04):
                repeat = 2  # a repeated element
            for _ in range(repeat):
                out.append(self.element(name, kind, full))
            if self.chance(0.02):
                out.insert(self.rng.randint(0, len(out)), node(self.pick(UNKNOWN_NAMES), self.value("bool")))
        if self.chance(0.1):
            self.rng.shuffle(out)
        return out

    def element(self, name, kind, full):
        if isinstance(kind, list):
            return node(name, children=self.elements(kind, full or self.chance(0.3)))
        text = self.value(kind)
        r = self.rng.random()
        if r < 0.03:
            return node(name, text=None)  # empty element: <x/>
        form = self.pick(TEXT_FORMS) if isinstance(text, str) and self.chance(0.06) else None
        return node(name, text=text, comment=r > 0.96, form=form)

    def configuration(self):
        full = self.chance(0.35)
        top = []
        if self.chance(0.9):
            top.append(node("sentrova_version", self.pick(VERSIONS) if self.chance(0.6) else "5.4.0"))
        if self.chance(0.06):
            # The old element, taken when sentrova_version is empty.
            if top and self.chance(0.7):
                top[0]["text"] = ""
            top.append(node("version", self.pick(VERSIONS)))
        if self.chance(0.85):
            top.append(node("partial_configuration", self.pick(PARTIAL) if self.chance(0.3) else
                            ("0" if full else "1")))
        other = self.chance(0.4)
        if self.chance(0.93):
            top.append(node("antivirus", children=self.elements(ANTIVIRUS, full)))
        if self.chance(0.05):
            top.append(node("antivirus", children=self.elements(ANTIVIRUS, False)))  # a second one
        return {"root": "sentrova_configuration" if self.chance(0.97) else "other_root", "top": top,
                "bom": self.chance(0.3), "crlf": self.chance(0.2), "declaration": self.chance(0.85),
                "other_modules": other, "encoding": self.pick(ENCODINGS) if self.chance(0.1) else "utf-8",
                # A file that is not there, empty, cut short, or read-only.
                "damage": self.pick(["missing", "empty", "truncated", "read-only"]) if self.chance(0.08) else None}

    def host(self):
        """The file an export writes into: other modules' content, at times an
        old antivirus element and a byte-order mark."""
        top = [node("sentrova_version", "5.4.0")]
        if self.chance(0.3):
            top.append(node("antivirus", children=[node("enabled", "1"), node("stale", "x")]))
        return {"root": "sentrova_configuration", "top": top, "bom": self.chance(0.3),
                "crlf": self.chance(0.2), "declaration": True, "other_modules": True}

    # ---- machine state ----

    def machine(self):
        keys = parse_reg(open(os.path.join(SAMPLES, "machine.reg"), encoding="utf-8").read())
        if self.chance(0.1):
            keys = []  # the empty machine
        out = []
        for key in keys:
            if self.chance(0.08):
                continue  # a missing key
            values = []
            for name, data in key["values"]:
                r = self.rng.random()
                if r < 0.05:
                    continue
                if r < 0.12:
                    data = self.wrong_value()
                values.append([name, data])
            out.append({"key": key["key"], "values": values})
        entries = self.rng.randint(65, 70) if self.chance(0.03) else self.rng.randint(0, 4)
        for _ in range(entries):
            out.append(self.scheduler_entry())
        if self.chance(0.15):
            out.append({"key": "HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV\\LocalConfig",
                        "values": [["exc_list", '"%s"' % self.pick(ACCEPTED_PATHS).replace("\\", "\\\\")],
                                   ["exc_list2", '"%s"' % self.pick(ACCEPTED_PATHS).replace("\\", "\\\\")]]})
        if self.chance(0.1):
            # The old heuristic settings, which an import converts.
            for key in ("KX_AV", "KX_FMON"):
                out.append({"key": "HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\" + key,
                            "values": [["HeuristicScanLevel", "dword:00000001"],
                                       ["HeuristicScanningAction", "dword:00000003"]]})
        out.extend(self.emulation())
        if self.chance(0.2):
            out.append({"key": "HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV",
                        "values": [["exc_path_list", self.multi_sz([self.pick(ACCEPTED_PATHS + REJECTED_PATHS)
                                                                    for _ in range(3)])],
                                   ["scan_ext_list", self.multi_sz(["EXE", "DLL", "\u00c9XE"])]]})
        return out

    def emulation(self):
        """Emulation keys both builds read: other vendors' products in the
        security center (on Windows served to the module's WMI code by the
        test build's avconfig.exe) and the settings library's knobs."""
        keys = []
        knobs = []
        for name, pool in (("os_support_WSC", [0, 1, 2]), ("os_is_windows_Vista", [0, 1]),
                           ("moderate_av_wf_result", [0, 1, 0xFFFFFFFF])):
            if self.chance(0.12):
                knobs.append([name, "dword:%08x" % self.pick(pool)])
        if knobs:
            keys.append({"key": EMULATION, "values": knobs})
        if self.chance(0.35):
            namespace = "SecurityCenter2" if self.chance(0.8) else "SecurityCenter"
            products = "%s\\%s\\AntiVirusProduct" % (EMULATION, namespace)
            keys.append({"key": products, "values": []})
            for number in range(self.rng.randint(0, 3)):
                keys.append({"key": "%s\\%s" % (products, self.pick(["p%d" % number, "P%d" % number, "z%d" % number])),
                             "values": self.product()})
        return keys

    def product(self):
        def text(value):
            return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')
        values = [["instanceGuid", text(self.pick(PRODUCT_IDS))], ["displayName", text(self.pick(PRODUCT_NAMES))],
                  ["pathToSignedProductExe", text(self.pick(["C:\\Other\\other.exe", "", "%ProgramFiles%\\x.exe"]))],
                  ["productState", self.pick(['"266240"', "dword:00061000", "dword:ffffffff", "hex(0):",
                                              "hex(b):00,10,06,00,00,00,00,00"])]]
        # Properties that are not strings: numbers convert to unsigned decimal
        # text, the rest end the walk.
        if self.chance(0.3):
            values[1 if self.chance(0.7) else self.rng.randint(0, 2)][1] = self.pick(
                ["dword:0000002a", "dword:ffffffff", "hex(b):ff,ff,ff,ff,ff,ff,ff,ff", "hex(b):00,00,00,00,01,00,00,00",
                 "hex(0):", "hex(7):41,00,00,00,00,00", "hex:01,02"])
        return [v for v in values if not self.chance(0.05)]

    def wrong_value(self):
        return self.pick([
            '"text instead of a number"', "hex(4):01,02", "hex(4):01,02,03,04,05,06,07,08",
            "hex(b):ff,ff,ff,ff,ff,ff,ff,ff", "hex:de,ad,be,ef", "dword:ffffffff", "dword:80000000",
            "dword:00000000", '""', '"Gr\u00fc\u00dfe \u65e5\u672c"', "hex(7):41,00,00,00,00,00",
            "hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00", "hex(1):", "dword:7fffffff",
        ])

    def multi_sz(self, items):
        data = b"".join(item.encode("utf-16-le") + b"\0\0" for item in items) + b"\0\0"
        return "hex(7):" + ",".join("%02x" % b for b in data)

    def scheduler_entry(self):
        number = self.pick([self.rng.randint(1, 999), self.rng.randint(1000, 1010), self.rng.randint(1000, 999999),
                            1234567, 0])
        name = "%06d" % number if self.chance(0.9) else self.pick(["abc", "000000", "12x", "0000000000001234",
                                                                  "1234567890123456789"])
        dword = lambda v: "dword:%08x" % (v & 0xFFFFFFFF)
        values = [
            ["enabled", dword(self.pick([0, 1, 2]))], ["apptype", dword(self.pick([0, 1, 2, 3]))],
            ["type", dword(self.rng.randint(0, 8))], ["recursive_type", dword(self.rng.randint(0, 8))],
            ["start_hour", dword(self.pick([0, 12, 23, 24, 255]))], ["start_min", dword(self.pick([0, 30, 59, 60]))],
            ["day_of_week", dword(self.pick([0, 1, 0x12, 0x7F, 0xFF, 0xFFFFFFFF]))],
            ["day_of_month", dword(self.pick([0, 1, 31, 32]))], ["year", dword(self.pick([0, 2026, 65535]))],
            ["month", dword(self.pick([0, 1, 12, 13]))], ["day", dword(self.pick([0, 1, 31]))],
            ["cmd", '"%s"' % self.pick(["av_task.exe", "kx_update.exe", "other.exe", ""])],
            ["param", '"%s"' % self.pick(["-f -x -z -o 19", "-q", '-d \\"D:\\\\Shares\\"', "", "-\u00e9",
                                          '-d \\"D:\\\\' + "p" * 520 + '\\"', "-q " + "w" * 517])],
            ["description", '"%s"' % self.pick(["Full scan", "Quick scan", "", "\u65e5\u672c"])],
        ]
        values = [v for v in values if not self.chance(0.07)]
        return {"key": "HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\" + name, "values": values}

    def path(self):
        """How the case names its files: as they are mostly; through folders
        to a path of 255 to 265 bytes, across the limit of an export's path;
        or by a name of 236 to 255 bytes, up to the longest a folder takes
        (see file_path)."""
        r = self.rng.random()
        if r < 0.04:
            return ["nested", self.rng.randint(255, 265)]
        if r < 0.06:
            return ["name", self.rng.randint(236, 255)]
        return None

    # ---- commands ----

    def operations(self):
        ops = [["check"], ["import", "--dry-run"], ["import"], ["export"], ["op", "epc_unregistered"],
               ["op", self.pick(OPERATION_NAMES)], ["op", self.pick(OPERATION_NAMES), "--dry-run"]]
        # Every export encrypts twice with a deliberately slow key derivation
        # (and each value is decrypted again to compare it), so the install
        # export and a second export come in a share of the cases only.
        if self.chance(0.35):
            ops.append(self.pick([["export-install"], ["op", "export-install"]]))
        if self.chance(0.1):
            ops.append(["export"])
        # The gateway import leaves its mark on the process for good; it is
        # kept rare so that most cases run without it.
        if self.chance(0.04):
            ops.append(["op", "gwb_import"])
        if self.chance(0.05):
            ops.append(["op", "epc_unregistered", "--dry-run"])
        self.rng.shuffle(ops)
        for op in ops:
            if op[0] in ("export", "export-install") or op[:2] == ["op", "export-install"]:
                op.append(self.pick(["--pass-phrase-file", "--environment"]))
            if op[0] in ("import", "op") and self.chance(0.2):
                op.append("--caller-id=" + self.pick(["7", "-1", "4294967296", "abc", ""]))
        return ops


def file_path(case, name):
    """The path by which a case names its file called name (the configuration
    file, an export's target), relative to the build's folder: the name
    itself, or one of the length the case asks for. The builds give the
    module the same relative path, so that the 260-byte limit of an export's
    path and the longest name a folder takes fall alike on both; it is ASCII,
    whose bytes are the same in UTF-8 and in the system's code page."""
    shape = case.get("path")
    if not shape:
        return name
    kind, length = shape
    if kind == "name":  # the file's own name that long, in the build's folder
        return "n" * (length - len(name)) + name
    room = length - len(name) - 2  # two folders of about the same length
    return "d" * (room // 2) + "/" + "e" * (room - room // 2) + "/" + name


def parse_reg(text):
    keys = []
    lines = []
    for line in text.splitlines():
        line = line.strip()
        if lines and lines[-1].endswith(",\\"):
            lines[-1] = lines[-1][:-1] + line
        else:
            lines.append(line)
    for line in lines:
        if line.startswith("[") and line.endswith("]"):
            keys.append({"key": line[1:-1], "values": []})
        elif line.startswith('"') and keys:
            name, data = line.split("=", 1)
            keys[-1]["values"].append([name[1:-1], data])
    return keys


def case_language(seed, index):
    """The UI language of a block of cases: US English for half of them."""
    pick = random.Random("%s:language:%d" % (seed, index // LANGUAGE_BLOCK)).random()
    return "en" if pick < 0.5 else ("de" if pick < 0.75 else "es")


def make_case(seed, index):
    rng = random.Random("%s:%d" % (seed, index))
    g = Generator(rng)
    return {
        "seed": str(seed), "index": index, "language": case_language(seed, index),
        "configuration": g.configuration(),
        "host": g.host(),
        "machine": g.machine(),
        "operations": g.operations(),
        "pass_phrase": g.pick(PASS_PHRASES),
        "path": g.path(),
    }


# ---- writing a case out ---------------------------------------------------------

def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def text_bytes(text, form=None):
    if isinstance(text, list):  # bytes kept in JSON as a list of numbers
        return bytes(text)
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    if form == "cdata" and "]]>" not in text:
        return b"<![CDATA[" + text.encode("utf-8") + b"]]>"
    if form == "charref":
        return "".join(c if c.isalnum() and c.isascii() else "&#%d;" % ord(c) for c in text).encode("utf-8")
    if form == "comment-before":
        return b"<!-- before -->" + escape(text).encode("utf-8")
    return escape(text).encode("utf-8")


def write_nodes(nodes, depth, out):
    pad = b"    " * depth
    for n in nodes:
        name = n["name"].encode()
        if n["children"]:
            out.append(pad + b"<" + name + b">")
            write_nodes(n["children"], depth + 1, out)
            out.append(pad + b"</" + name + b">")
        elif n["text"] is None:
            out.append(pad + b"<" + name + b"/>")
        else:
            comment = b"<!-- note -->" if n["comment"] else b""
            out.append(pad + b"<" + name + b">" + text_bytes(n["text"], n.get("form")) + comment + b"</" + name + b">")


def configuration_bytes(conf):
    encoding = conf.get("encoding", "utf-8")
    lines = []
    if conf["declaration"] or encoding != "utf-8":
        lines.append(b'<?xml version="1.0" encoding="%s"?>' % DECLARED[encoding].encode())
    lines.append(b"<" + conf["root"].encode() + b">")
    if conf["other_modules"]:
        lines.append(b"    " + OTHER_MODULES.encode("utf-8"))
    write_nodes(conf["top"], 1, lines)
    lines.append(b"</" + conf["root"].encode() + b">")
    end = b"\r\n" if conf["crlf"] else b"\n"
    data = end.join(lines) + end
    if encoding == "utf-8":
        return (b"\xef\xbb\xbf" if conf["bom"] else b"") + data
    # Another encoding: the same characters (invalid UTF-8 as U+FFFD), those
    # the encoding lacks as character references; UTF-16 with its mark.
    text = data.decode("utf-8", errors="replace")
    if encoding.startswith("utf-16"):
        return ("\ufeff" + text).encode(encoding)
    return text.encode(encoding, errors="xmlcharrefreplace")


DECLARED = {"utf-8": "UTF-8", "utf-16-le": "UTF-16", "utf-16-be": "UTF-16", "iso-8859-1": "ISO-8859-1",
            "windows-1252": "windows-1252", "us-ascii": "US-ASCII"}


def machine_text(machine):
    out = ["Windows Registry Editor Version 5.00", ""]
    for key in machine:
        out.append("[%s]" % key["key"])
        for name, data in key["values"]:
            out.append('"%s"=%s' % (name, data))
        out.append("")
    return "\n".join(out) + "\n"


def to_json(case):
    def fix(value):
        if isinstance(value, (bytes, bytearray)):
            return list(value)
        if isinstance(value, dict):
            return {k: fix(v) for k, v in value.items()}
        if isinstance(value, list):
            return [fix(v) for v in value]
        return value
    return json.dumps(fix(case), ensure_ascii=False, indent=1)


def clone(case):
    return copy.deepcopy(case)


if __name__ == "__main__":
    import sys
    seed = sys.argv[1] if len(sys.argv) > 1 else "1"
    index = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    case = make_case(seed, index)
    sys.stdout.buffer.write(configuration_bytes(case["configuration"]))
    sys.stdout.write(machine_text(case["machine"]))
    print(case["operations"])
