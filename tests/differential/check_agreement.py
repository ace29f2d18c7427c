"""Runs `avconfig check` and `avconfig import` on the configuration files of
generated cases and holds them to agree: check judges a file with the
import's own reading, so

- a file that check calls clean imports without a failure (exit status 0, no
  line that names a failed section), on a machine of the client with every
  component and no other vendor's product;
- in a file that check calls clean, every value is written as its element's
  kind has it (a boolean "0" or "1", a number in digits, a time hh:mm, days
  1 to 7, a repeat 0 to 2, a conflict policy word, a dotted decimal version),
  once, with nothing after its text: the import reads it as written;
- every schedule that the import rejects is one that check reports dropped.

Usage: check_agreement.py AVCONFIG CASES [SEED] [--wine WINE --wineserver
WINESERVER] (the second form runs avconfig.exe under Wine). Prints how many
cases ran and how many files check called clean; exit status 1 on a
disagreement.
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import generate

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CLIENT_WITH_EVERY_COMPONENT = (
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EXCHANGE]\n")

STRICT = {
    "bool": re.compile(r"[01]\Z"),
    "small": re.compile(r"[ \t\r\n]*(\d{1,10}|0[xX][0-9a-fA-F]{1,8})[ \t\r\n]*\Z"),
    "number": re.compile(r"[ \t\r\n]*(\d{1,10}|0[xX][0-9a-fA-F]{1,8})[ \t\r\n]*\Z"),
    "repeat": re.compile(r"[012]\Z"),
    "time": re.compile(r"([01]?\d|2[0-3]):[0-5]?\d\Z"),
    "days": re.compile(r"[1-7](,[1-7])*\Z"),
    "dom": re.compile(r"([1-9]|[12]\d|3[01])\Z"),
    "rtp": re.compile(r"(disable|enable|always_enable)\Z"),
}
VERSION = re.compile(r"\d+(\.\d+)*\Z")


def kinds(table, prefix, out):
    for name, kind in table:
        path = prefix + "/" + name
        if isinstance(kind, list):
            out[path] = "container"
            kinds(kind, path, out)
        else:
            out[path] = kind
    return out


KINDS = kinds(generate.ANTIVIRUS, "antivirus", {"antivirus": "container"})
# Elements that the generator writes as booleans and the import reads as
# numbers (stored as they stand).
for path in ("real_time_protection/sandboxing/use_sandbox_signatures", "real_time_protection/skip_session_zero",
             "real_time_protection/amsi_enabled", "on_demand_scanning/skip_trusted_source_file"):
    KINDS["antivirus/" + path] = "number"


# What each kind of schedule reads beside enabled, repeat and time; which
# repeat uses days and day_of_month.
SCHEDULE_READS = {"full": {"removable_media", "network_drives", "priority"}, "quick": set(),
                  "directory": {"directory", "priority"}}
SCHEDULE_COMMON = {"enabled", "repeat", "time", "days", "day_of_month"}
REPEAT_USES = {"0": set(), "1": {"days"}, "2": {"day_of_month"}}


def schedule_faults(path, schedule):
    """What a schedule element holds that its kind or its repeat does not
    use, or that the import takes otherwise than written."""
    faults = []
    texts = {c["name"]: c["text"] for c in schedule["children"]}
    reads = SCHEDULE_COMMON | SCHEDULE_READS[schedule["name"]]
    for name in texts:
        if name not in reads:
            faults.append("%s/%s: not read in a %s schedule" % (path, name, schedule["name"]))
    repeat = texts.get("repeat")
    for name in ("days", "day_of_month"):
        if name in texts and repeat in REPEAT_USES and name not in REPEAT_USES[repeat]:
            faults.append("%s/%s: not used with repeat %s" % (path, name, repeat))
    if repeat not in REPEAT_USES or texts.get("time") in (None, ""):
        faults.append("%s: rejected" % path)
    if schedule["name"] == "full" and texts.get("priority") not in (None, "0", "1", "2"):
        faults.append("%s/priority: %r" % (path, texts.get("priority")))
    if schedule["name"] == "directory" and texts.get("priority") not in (None, "0"):
        faults.append("%s/priority: %r" % (path, texts.get("priority")))
    return faults


def not_as_written(conf):
    """The values of the file that its element's kind does not have as
    written, as "path: why"; empty when every value is."""
    faults = []
    if conf["root"] != "sentrova_configuration":
        faults.append("root <%s>" % conf["root"])
    names = [n["name"] for n in conf["top"]]
    for n in conf["top"]:
        if n["name"] == "sentrova_version" and not (isinstance(n["text"], str) and VERSION.match(n["text"])):
            faults.append("version %r" % (n["text"],))
        if n["name"] == "partial_configuration" and not (isinstance(n["text"], str) and
                                                         STRICT["small"].match(n["text"])):
            faults.append("partial_configuration %r" % (n["text"],))
    if names.count("antivirus") != 1:
        faults.append("%d antivirus elements" % names.count("antivirus"))
    stack = [("", n) for n in conf["top"] if n["name"] == "antivirus"]
    while stack:
        prefix, n = stack.pop()
        path = prefix + n["name"]
        siblings = [c["name"] for c in n["children"]]
        for c in n["children"]:
            if siblings.count(c["name"]) > 1 and KINDS.get(path + "/" + c["name"]) != "path*":
                faults.append("%s/%s repeated" % (path, c["name"]))
            stack.append((path + "/", c))
        kind = KINDS.get(path)
        if kind is None:
            faults.append("%s: unknown" % path)
            continue
        if n["name"] in SCHEDULE_READS and path.count("/") == 2 and path.startswith("antivirus/scheduled_scans/"):
            faults.extend(schedule_faults(path, n))
        if kind == "container":
            continue
        # A schedule's children are read by their first text, whatever follows.
        if n["comment"] and "/scheduled_scans/" not in path:
            faults.append("%s: a comment after its text" % path)
        pattern = STRICT.get(kind)
        text = n["text"]
        if pattern is not None and not (isinstance(text, str) and pattern.match(text)):
            faults.append("%s: %r is not a %s" % (path, text, kind))
        elif kind in ("small", "number") and text.strip().isdigit() and int(text) > 0xFFFFFFFF:
            faults.append("%s: %r is beyond 32 bits" % (path, text))
        if kind == "date":
            faults.append("%s: not read" % path)
    return faults


# Values written as their kind has them, for the tidied files.
TIDY_VALUES = {
    "bool": ["0", "1"], "small": ["0", "1", "2"], "number": ["0", "1", "1700000000"],
    "repeat": ["0", "1", "2"], "time": ["18:30", "00:00", "7:05", "23:59"], "days": ["2,5", "1", "1,2,3,4,5,6,7"],
    "dom": ["1", "15", "31"], "rtp": ["disable", "enable", "always_enable"],
}


def mend_schedule(schedule, rng):
    """Leaves a schedule only what its kind and its repeat read, each written
    as the import reads it."""
    kind = schedule["name"]
    reads = SCHEDULE_COMMON | SCHEDULE_READS[kind]
    children = [c for c in schedule["children"] if c["name"] in reads]
    names = [c["name"] for c in children]
    if "repeat" not in names:
        children.append(generate.node("repeat", rng.choice(["0", "1", "2"])))
    if "time" not in names:
        children.append(generate.node("time", "18:30"))
    for c in children:
        if c["name"] == "repeat" and c["text"] not in REPEAT_USES:
            c["text"] = rng.choice(["0", "1", "2"])
        if c["name"] == "time" and not (isinstance(c["text"], str) and STRICT["time"].match(c["text"])):
            c["text"] = "18:30"
        if c["name"] == "priority":
            c["text"] = "0" if kind == "directory" else rng.choice(["0", "1", "2"])
        if c["name"] == "directory" and not (isinstance(c["text"], str) and c["text"].strip()):
            c["text"] = "C:\\Data"
    repeat = [c["text"] for c in children if c["name"] == "repeat"][0]
    schedule["children"] = [c for c in children
                            if c["name"] not in ("days", "day_of_month") or c["name"] in REPEAT_USES[repeat]]


def tidied(conf, rng):
    """The configuration with most of its faults mended, so that a share of
    the files is clean by check and the agreement is tested on them."""
    conf = generate.clone(conf)
    if rng.random() < 0.9:
        conf["root"] = "sentrova_configuration"
    antivirus_seen = False
    top = []
    for n in conf["top"]:
        if n["name"] == "antivirus":
            if antivirus_seen:
                continue
            antivirus_seen = True
        if n["name"] == "sentrova_version" and rng.random() < 0.9:
            n["text"] = rng.choice(["5.4.0", "5.3.26", "4.3.1", "6.0"])
        if n["name"] == "partial_configuration" and rng.random() < 0.9:
            n["text"] = rng.choice(["0", "1"])
        top.append(n)
    conf["top"] = top
    stack = [("", n) for n in conf["top"] if n["name"] == "antivirus"]
    while stack:
        prefix, n = stack.pop()
        path = prefix + n["name"]
        kept = []
        for c in n["children"]:
            kind = KINDS.get(path + "/" + c["name"])
            if rng.random() < 0.95 and (kind is None or kind == "date" or
                                        (kind != "path*" and c["name"] in [k["name"] for k in kept])):
                continue
            kept.append(c)
        if n["name"] in SCHEDULE_READS and path.count("/") == 2 and path.startswith("antivirus/scheduled_scans/") \
                and rng.random() < 0.95:
            mend_schedule(n, rng)
            kept = n["children"]
        n["children"] = kept
        for c in kept:
            stack.append((path + "/", c))
        kind = KINDS.get(path)
        if kind in TIDY_VALUES and rng.random() < 0.95:
            pattern = STRICT[kind]
            if not (isinstance(n["text"], str) and pattern.match(n["text"])) or kind == "small":
                n["text"] = rng.choice(TIDY_VALUES[kind])
        if kind == "path*" and rng.random() < 0.95 and not (isinstance(n["text"], str) and n["text"].strip()):
            n["text"] = "C:\\Data"
        if rng.random() < 0.95:
            n["comment"] = False
    return conf


class NativeMachine:
    """The native avconfig, on a copy of one prepared machine store per file."""

    def __init__(self, avconfig, work):
        self.avconfig, self.work = avconfig, work
        self.template = os.path.join(work, "template.db")
        self.store = os.path.join(work, "case.db")
        for reg in (os.path.join(ROOT, "samples", "machine.reg"), os.path.join(work, "client.reg")):
            status, _, err = self._run(["reg", "import", reg], self.template)
            if status != 0:
                sys.exit("cannot prepare the machine: " + err)

    def _run(self, args, store):
        env = dict(os.environ, AVCONFIG_STORE=store, LC_ALL="C.UTF-8")
        env.pop("AVCONFIG_PASS_PHRASE", None)
        result = subprocess.run([self.avconfig] + args, cwd=self.work, env=env, capture_output=True, timeout=120)
        return result.returncode, result.stdout.decode("utf-8", "replace"), result.stderr.decode("utf-8", "replace")

    def fresh(self):
        for suffix in ("", ".key"):
            if os.path.exists(self.template + suffix):
                shutil.copyfile(self.template + suffix, self.store + suffix)

    def run(self, args):
        return self._run(args, self.store)

    def close(self):
        pass


class WineMachine:
    """avconfig.exe under Wine in a prefix of its own, one batch process for
    the whole run; each file starts from the client's keys imported anew."""

    def __init__(self, avconfig, work, wine, wineserver):
        import runner
        self.wineserver = wineserver
        self.env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all", WINEARCH="win64",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        self.env.pop("AVCONFIG_PASS_PHRASE", None)
        runner.boot_prefix(wine, wineserver, self.env)
        with open(os.path.join(ROOT, "samples", "machine.reg"), encoding="utf-8") as sample:
            machine = sample.read().split("\n", 1)[1]
        with open(os.path.join(work, "reset.reg"), "w", encoding="utf-8") as reset:
            reset.write("Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\software\\Vellmar]\n\n"
                        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n" + machine + "\n" +
                        CLIENT_WITH_EVERY_COMPONENT.split("\n", 1)[1])
        self.batch = runner.Batch([wine, avconfig, "batch", "--status-lines"], work, self.env)
        self.batch.start()

    def fresh(self):
        status, _, err = self.run(["reg", "import", "reset.reg"])
        if status != 0:
            sys.exit("cannot reset the machine: " + err)

    def run(self, args):
        status, out, err = self.batch.run(args)
        return status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def close(self):
        self.batch.stop()
        subprocess.run([self.wineserver, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def agree(machine, work, conf, where):
    """Checks and imports one file; (1 when check called it clean, the
    disagreements found)."""
    disagreements = []
    with open(os.path.join(work, "case.xml"), "wb") as out:
        out.write(generate.configuration_bytes(conf))
    machine.fresh()
    _, report, _ = machine.run(["check", "--json", "case.xml"])
    try:
        findings = json.loads(report)["findings"]
    except ValueError:
        return 0, ["%s: check printed no report: %r" % (where, report)]
    status, _, err = machine.run(["--log-dir", work, "import", "case.xml"] if isinstance(machine, NativeMachine)
                                 else ["import", "case.xml"])
    dropped = sum(1 for f in findings if f["kind"] == "schedule")
    rejected = len(re.findall(r"Import of scheduled_scans: schedule \d+ \(<\w+>\) rejected", err))
    if rejected != dropped:
        disagreements.append("%s: the import rejected %d schedules, check reported %d dropped"
                             % (where, rejected, dropped))
    if findings:
        return 0, disagreements
    if status != 0 or "failed" in err:
        disagreements.append("%s: clean by check, but the import failed (%d): %s" % (where, status, err))
    faults = not_as_written(conf)
    if faults:
        disagreements.append("%s: clean by check, but not as written: %s" % (where, "; ".join(faults)))
    return 1, disagreements


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("avconfig")
    parser.add_argument("cases", type=int)
    parser.add_argument("seed", nargs="?", default="agreement")
    parser.add_argument("--wine", help="run avconfig.exe under this wine")
    parser.add_argument("--wineserver")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="check-agreement-")
    machine = None
    try:
        with open(os.path.join(work, "client.reg"), "w", encoding="utf-8") as reg:
            reg.write(CLIENT_WITH_EVERY_COMPONENT)
        avconfig = os.path.abspath(args.avconfig)
        machine = (WineMachine(avconfig, work, args.wine, args.wineserver) if args.wine
                   else NativeMachine(avconfig, work))
        clean = 0
        files = 0
        disagreements = []
        for index in range(args.cases):
            case = generate.make_case(args.seed, index)
            rng = random.Random("%s:%d:tidy" % (args.seed, index))
            for variant, conf in (("", case["configuration"]), (" tidied", tidied(case["configuration"], rng))):
                files += 1
                clean_here, found = agree(machine, work, conf, "case %s:%d%s" % (args.seed, index, variant))
                clean += clean_here
                disagreements.extend(found)
        print("%d cases, %d files, %d of them clean by check, %d disagreements"
              % (args.cases, files, clean, len(disagreements)))
        for line in disagreements:
            print(line)
        sys.exit(1 if disagreements else 0)
    finally:
        if machine is not None:
            machine.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
