"""Runs generated cases on the native build and on the Windows build under
Wine and compares what each does: every command's exit status, standard
output and error, the module's log lines without their times, the registry
keys the module and the settings library write, and every exported file byte
for byte, its encrypted values compared after decryption.

Each worker keeps one long-lived `avconfig batch` process per build (the
Windows one in a Wine prefix of the worker's own) and gives both the same
lines, so that the module's run context, which carries from call to call, is
the same on both. Before each case both machines are reset: the module's and
the client's keys are deleted. A case whose builds differ is made smaller
while the difference remains, stored as a regression input, and printed with
both outputs side by side.
"""

import argparse
import json
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import generate

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
REGRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "regressions")
CLIENT_KEY = "HKEY_LOCAL_MACHINE\\software\\Vellmar"
MODULE_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux"
# Before each case: the client's keys and the emulation keys go. The rest of
# the module's key stays: on the native build it holds the machine key that
# protects values at rest (Windows uses DPAPI instead), made once per worker
# by WARM_UP so that no case sees it created.
RESET_REG = ("Windows Registry Editor Version 5.00\n\n[-%s]\n\n[-%s\\Emulation]\n" % (CLIENT_KEY, MODULE_KEY))
WARM_UP_REG = ("Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n")
WARM_UP_XML = b"""<?xml version="1.0" encoding="UTF-8"?>
<sentrova_configuration>
    <antivirus><on_demand_scanning><automatic_virus_submission>
        <username>warm-up</username><password>warm-up</password>
    </automatic_virus_submission></on_demand_scanning></antivirus>
</sentrova_configuration>
"""
TIME_PREFIX = re.compile(rb"^([ \t]*)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ", re.M)
# The system's own key below HKEY_LOCAL_MACHINE, which the Windows registry
# has from the start, in Wine's spelling: the native store gets it before
# anything else, so that keys below it are named alike on both builds.
SYSTEM_KEYS = ("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux]\n")
ENCRYPTED = re.compile(rb"EncX [0-9A-F]+")
STATUS_LINE = re.compile(rb"(?:^|\n)status (\d+)\n$")
# A new batch process every so many cases, so that a gateway import (whose
# mark on the run context stays for the life of the process) reaches only a
# few cases, and so that each batch starts with another environment.
CASES_PER_PROCESS = 40
COMMAND_TIMEOUT = 300

# ---- exclusions -----------------------------------------------------------------
#
# A difference that is a fault being fixed elsewhere, or a platform
# difference written down in docs/behaviour.md, is excluded by name: the
# exclusion takes its trigger out of each case before the case runs, and the
# run counts how many cases it touched.


def _rewrite_texts(case, change):
    """Applies change to every element text of the configuration file;
    returns whether any text changed."""
    changed = False
    stack = list(case["configuration"]["top"])
    while stack:
        n = stack.pop()
        stack.extend(n["children"])
        if isinstance(n["text"], str):
            new = change(n["name"], n["text"])
            if new != n["text"]:
                n["text"] = new
                changed = True
    return changed


EXCLUSIONS = []


def exclusion(name):
    def register(function):
        EXCLUSIONS.append((name, function))
        return function
    return register


def _rewrite_byte_texts(case, change):
    """Applies change to every element text given as bytes (invalid UTF-8)."""
    changed = False
    stack = list(case["configuration"]["top"])
    while stack:
        n = stack.pop()
        stack.extend(n["children"])
        if isinstance(n["text"], (bytes, bytearray, list)):
            old = bytes(n["text"])
            new = change(old)
            if new != old:
                n["text"] = new
                changed = True
    return changed


def multi_byte_ill_formed(text):
    """Whether text holds an ill-formed UTF-8 sequence of more than one byte:
    a lead byte followed by continuation bytes that do not complete it (an
    overlong form, a surrogate, a code point beyond U+10FFFF, a byte that
    leads no sequence)."""
    i = 0
    while i < len(text):
        lead = text[i]
        if lead < 0xC0:
            i += 1
            continue
        length = 2 if lead < 0xE0 else 3 if lead < 0xF0 else 4
        try:
            text[i:i + length].decode("utf-8")
            if i + length <= len(text):
                i += length
                continue
        except UnicodeDecodeError:
            pass
        if i + 1 < len(text) and 0x80 <= text[i + 1] <= 0xBF:
            return True
        i += 1
    return False


# A platform difference (docs/behaviour.md, "Code pages"): the stand-in makes
# one U+FFFD of an ill-formed UTF-8 sequence of several bytes, the code page
# 65001 of Windows (and Wine's, in its own way) several. Such texts are
# replaced by an ill-formed text that converts alike everywhere.
@exclusion("utf8-replacement-count-of-multi-byte-ill-formed-sequences")
def _utf8_replacement_count(case):
    return _rewrite_byte_texts(case, lambda text: b"caf\xe9" if multi_byte_ill_formed(text) else text)


@exclusion("utf8-replacement-count-of-single-byte-encoded-files")
def _single_byte_encodings(case):
    """A file declared in a single-byte encoding is read as UTF-8 (the
    module takes no other encoding but UTF-16 by its mark), so that its
    non-ASCII characters are ill-formed UTF-8 and meet the difference above:
    they become '?' here."""
    if case["configuration"].get("encoding") not in ("iso-8859-1", "windows-1252"):
        return False
    return _rewrite_texts(case, lambda name, text: "".join(c if ord(c) < 0x80 or ord(c) > 0xFF else "?"
                                                           for c in text))


def excluded(case, active):
    """The case with every active exclusion applied, and the names of the
    exclusions that changed it."""
    case = generate.clone(case)
    hits = [name for name, rewrite in EXCLUSIONS if name in active and rewrite(case)]
    return case, hits


# ---- processes --------------------------------------------------------------------


class Batch:
    """One `avconfig batch --status-lines` process: a line in, the command's
    status, standard output and standard error out."""

    def __init__(self, argv, cwd, env):
        self.argv, self.cwd, self.env = argv, cwd, env
        self.err_path = os.path.join(cwd, ".batch-stderr")
        self.process = None

    def start(self):
        self.stop()
        self.err_file = open(self.err_path, "wb")
        self.err_offset = 0
        self.process = subprocess.Popen(self.argv, cwd=self.cwd, env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.err_file)
        self.out_fd = self.process.stdout.fileno()

    def stop(self):
        if self.process is not None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
            self.err_file.close()
            self.process = None

    def run(self, words):
        line = " ".join(shlex.quote(w) for w in words) + "\n"
        self.process.stdin.write(line.encode("utf-8"))
        self.process.stdin.flush()
        out = b""
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while True:
            match = STATUS_LINE.search(out)
            if match:
                break
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.out_fd], [], [], max(left, 0))
            if not ready:
                raise RuntimeError("no answer from %s to %s" % (self.argv[0], line.strip()))
            chunk = os.read(self.out_fd, 65536)
            if not chunk:
                raise RuntimeError("%s ended during %s" % (self.argv[0], line.strip()))
            out += chunk
        status = int(match.group(1))
        out = out[:match.start() + (1 if match.group(0).startswith(b"\n") else 0)]
        with open(self.err_path, "rb") as err_file:
            err_file.seek(self.err_offset)
            err = err_file.read()
        self.err_offset += len(err)
        return status, out, err


def boot_prefix(wine, wineserver, env, attempts=3):
    """Makes the Wine prefix of env (WINEPREFIX) when it is not there yet,
    with a wine server that stays up. Many prefixes made at once on a loaded
    machine now and then fail to boot: such a prefix is removed and made
    again, and only the last failure ends the run, with what Wine said."""
    prefix = env["WINEPREFIX"]
    for attempt in range(1, attempts + 1):
        fresh = not os.path.exists(os.path.join(prefix, "system.reg"))
        os.makedirs(prefix, exist_ok=True)
        subprocess.run([wineserver, "-p"], env=env, check=True)
        if not fresh:
            return
        # Into a file, not a pipe: the wine server and services that wineboot
        # leaves running hold what it writes to, and a pipe would never end.
        with tempfile.TemporaryFile() as said:
            booted = subprocess.run([wine, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=said)
            said.seek(0)
            words = said.read()[-2000:].decode(errors="replace")
        if booted.returncode == 0:
            return
        subprocess.run([wineserver, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([wineserver, "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
        if attempt == attempts:
            raise RuntimeError("cannot make the Wine prefix %s: wineboot exited %d: %s" % (
                prefix, booted.returncode, words))
        print("the Wine prefix %s failed to boot (wineboot exited %d); making it again" % (
            prefix, booted.returncode), file=sys.stderr, flush=True)


class Build:
    """One build's side of a worker: its folder, its batch process and its log."""

    def __init__(self, name, folder, argv, env):
        self.name, self.folder = name, folder
        os.makedirs(os.path.join(folder, "logs"), exist_ok=True)
        self.batch = Batch(argv, folder, env)
        self.log_offsets = {}

    def new_log_lines(self):
        logs = os.path.join(self.folder, "logs")
        text = b""
        for name in sorted(os.listdir(logs)):
            path = os.path.join(logs, name)
            with open(path, "rb") as f:
                f.seek(self.log_offsets.get(name, 0))
                data = f.read()
            self.log_offsets[name] = self.log_offsets.get(name, 0) + len(data)
            text += TIME_PREFIX.sub(rb"\1", data)
        return text

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.chmod(path, 0o644)  # a read-only file of an earlier case
        with open(path, "wb") as f:
            f.write(data)

    def damage(self, name, damage):
        """A configuration file that is not there, empty, cut short or
        read-only."""
        path = os.path.join(self.folder, name)
        if damage == "missing":
            os.remove(path)
        elif damage in ("empty", "truncated"):
            with open(path, "rb") as f:
                data = f.read()
            self.write(name, b"" if damage == "empty" else data[:len(data) // 2])
        elif damage == "read-only":
            os.chmod(path, 0o444)

    def read(self, name):
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b"(no file)"


class Worker:
    def __init__(self, number, args):
        self.number, self.args = number, args
        base = os.path.join(args.work, "w%d" % number)
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        self.prefix = os.path.join(args.work, "prefix-%d" % number)
        env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        env.pop("AVCONFIG_PASS_PHRASE", None)
        env.pop("AVCONFIG_STORE", None)
        self.base_env = env
        # The test build's avconfig.exe serves the emulation keys' products
        # to the module's WMI code, as the native stand-in reads them.
        self.wine_env = dict(env, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEARCH="win64",
                             WINEDLLOVERRIDES="mscoree,mshtml=", AVCONFIG_EMULATED_SECURITY_CENTER="1")
        self.process_language = "en"
        self.native = Build("native", os.path.join(base, "native"),
                            [args.native, "--store", "machine.db", "--log-dir", "logs", "batch", "--status-lines"],
                            env)
        self.windows = Build("windows", os.path.join(base, "windows"),
                             [args.wine, args.windows, "--log-dir", "logs", "batch", "--status-lines"],
                             self.wine_env)
        # Every encrypted value is decrypted by the native avconfig (which
        # reads what any build wrote), one process for each build's files.
        decrypt_folder = os.path.join(base, "decrypt")
        os.makedirs(decrypt_folder)
        self.decrypt_folder = decrypt_folder
        self.decrypters = [
            Batch([args.native, "--store", "machine%d.db" % i, "--log-dir", ".", "batch", "--status-lines"],
                  decrypt_folder, env) for i in range(2)]
        for i, decrypter in enumerate(self.decrypters):
            decrypter.err_path = os.path.join(decrypt_folder, ".batch-stderr%d" % i)
        self.cases_in_process = 0
        self.history = []  # [seed, index] of the generated cases this process ran
        self.process_phrase = None
        self.process_count = 0

    def prepare_prefix(self):
        boot_prefix(self.args.wine, self.args.wineserver, self.wine_env)

    def close(self):
        for batch in [self.native.batch, self.windows.batch] + self.decrypters:
            batch.stop()
        subprocess.run([self.args.wineserver, "-k"], env=self.wine_env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def restart(self, language=None):
        """New batch processes on both builds, with the next pass phrase of
        the environment (or none), in a UI language (by default the one of
        the processes before): on Windows the process's locale, which Wine
        takes the thread's UI language from; natively the emulation key
        ui_language, which each case's machine carries."""
        if language is not None:
            self.process_language = language
        pool = generate.PASS_PHRASES + [None]
        self.process_phrase = pool[(self.number + self.process_count) % len(pool)]
        self.process_count += 1
        for build in (self.native, self.windows):
            env = dict(build.batch.env)
            env.pop("AVCONFIG_PASS_PHRASE", None)
            if self.process_phrase is not None:
                env["AVCONFIG_PASS_PHRASE"] = self.process_phrase
            if build is self.windows:
                locale = generate.UI_LANGUAGES.get(self.process_language, (0, "C.UTF-8"))[1]
                env["LC_ALL"] = env["LANG"] = locale
                env["LOCPATH"] = locale_folder(self.args.work)
            build.batch.env = env
            build.batch.start()
        self.history = []
        for decrypter in self.decrypters:
            if decrypter.process is None:
                decrypter.start()
        # Both take these lines, so that the batch's line numbers stay alike;
        # the machine the last case left (other vendors' products, say) goes
        # first.
        for build in (self.native, self.windows):
            build.write("reset.reg", RESET_REG.encode())
            build.write("system.reg", SYSTEM_KEYS.encode())
            build.write("warm-up.reg", WARM_UP_REG.encode())
            build.write("warm-up.xml", WARM_UP_XML)
            for words in (["reg", "import", "reset.reg"], ["reg", "import", "system.reg"],
                          ["reg", "import", "warm-up.reg"], ["import", "warm-up.xml"]):
                status, _, err = build.batch.run(words)
                if status != 0:
                    raise RuntimeError("cannot prepare the %s machine: %s" % (build.name,
                                                                            err.decode(errors="replace")))
            build.new_log_lines()
        self.cases_in_process = 0

    # ---- one case ----

    def on_both(self, task):
        """task(build, index) on the two builds at once (each is a process of
        its own); the two results."""
        results = [None, None]
        failure = []

        def windows_side():
            try:
                results[1] = task(self.windows, 1)
            except Exception as error:
                failure.append(error)
        thread = threading.Thread(target=windows_side)
        thread.start()
        try:
            results[0] = task(self.native, 0)
        finally:
            thread.join()
        if failure:
            raise failure[0]
        return results

    def both(self, words, steps):
        def run(build, _):
            status, out, err = build.batch.run(words)
            return {"status": status, "out": TIME_PREFIX.sub(rb"\1", out), "err": err, "log": build.new_log_lines()}
        results = self.on_both(run)
        steps.append({"command": " ".join(words), "native": results[0], "windows": results[1]})
        return results

    def dump(self, steps, after):
        def run(build, _):
            text = b""
            for key in (CLIENT_KEY, MODULE_KEY):
                status, out, err = build.batch.run(["reg", "export", key])
                text += normalise_dump(out) if status == 0 else b"(no key %s)\n" % key.encode()
            build.new_log_lines()
            return {"registry": text}
        results = self.on_both(run)
        steps.append({"command": "registry after " + after, "native": results[0], "windows": results[1]})

    def decrypt_all(self, decrypter, data, phrase_file):
        def plain(match):
            words = ["decrypt", match.group(0).decode()]
            if phrase_file is not None:
                words[1:1] = ["--pass-phrase-file", phrase_file]
            status, out, err = decrypter.run(words)
            return b"EncX<" + (out.rstrip(b"\n") if status == 0 else b"undecryptable") + b">"
        return ENCRYPTED.sub(plain, data)

    def run_case(self, case):
        language = case.get("language", "en")
        if (self.native.batch.process is None or self.cases_in_process >= CASES_PER_PROCESS or
                language != self.process_language):
            self.restart(language)
        self.cases_in_process += 1
        config = generate.configuration_bytes(case["configuration"])
        host = generate.configuration_bytes(case["host"])
        phrase = case["pass_phrase"].encode("utf-8") + b"\n"
        machine = generate.machine_text(case["machine"])
        config_path = generate.file_path(case, "config.xml")
        for build in (self.native, self.windows):
            build.write("reset.reg", RESET_REG.encode())
            # The native stand-in's language; Windows ignores the key (its
            # language is the process's locale) but holds it alike.
            text = machine
            if language in generate.UI_LANGUAGES:
                text += '[%s]\n"ui_language"=dword:%08x\n' % (generate.EMULATION, generate.UI_LANGUAGES[language][0])
            build.write("machine.reg", text.encode("utf-8"))
            build.write(config_path, config)
            if case["configuration"].get("damage"):
                build.damage(config_path, case["configuration"]["damage"])
            build.write("phrase.txt", phrase)
        with open(os.path.join(self.decrypt_folder, "phrase.txt"), "wb") as f:
            f.write(phrase)
        with open(os.path.join(self.decrypt_folder, "environment.txt"), "wb") as f:
            f.write((self.process_phrase or "").encode("utf-8") + b"\n")
        steps = []
        self.both(["reg", "import", "reset.reg"], steps)
        self.both(["reg", "import", "machine.reg"], steps)
        self.dump(steps, "reg import")
        for number, op in enumerate(case["operations"]):
            words, phrase_source = command_words(op, number, case)
            target = None
            if words[0] in ("export", "export-install") or words[:2] == ["op", "export-install"]:
                target = words[-1]
                for build in (self.native, self.windows):
                    build.write(target, host)
            self.both(words, steps)
            if target is not None:
                phrase_file = {"file": "phrase.txt", "environment": "environment.txt" if self.process_phrase
                               is not None else None}.get(phrase_source)
                files = self.on_both(lambda build, i: self.decrypt_all(self.decrypters[i], build.read(target),
                                                                       phrase_file))
                steps.append({"command": "file written by " + " ".join(words), "native": {"file": files[0]},
                              "windows": {"file": files[1]}})
            if "--dry-run" not in words and words[0] != "check":
                self.dump(steps, " ".join(words))
        return steps


def locale_folder(work):
    """A folder with the UTF-8 locales of UI_LANGUAGES, made once (Wine takes
    the thread's UI language from the locale, and a locale the system lacks
    would make it read the environment and file names in another charset)."""
    folder = os.path.join(work, "locales")
    with LOCALE_LOCK:
        for _, locale in generate.UI_LANGUAGES.values():
            if not os.path.isdir(os.path.join(folder, locale)):
                os.makedirs(folder, exist_ok=True)
                subprocess.run(["localedef", "-i", locale.split(".")[0], "-f", "UTF-8", os.path.join(folder, locale)],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder


LOCALE_LOCK = threading.Lock()


def command_words(op, number, case):
    """The batch words of one operation of a case, and where its pass
    phrase comes from."""
    op = list(op)
    phrase_source = None
    if op and op[-1] in ("--pass-phrase-file", "--environment"):
        phrase_source = {"--pass-phrase-file": "file", "--environment": "environment"}[op.pop()]
    options = [word for word in op if word.startswith("--caller-id=")]
    op = [word for word in op if not word.startswith("--caller-id=")]
    dry = "--dry-run" in op
    op = [word for word in op if word != "--dry-run"]
    if phrase_source == "file":
        options += ["--pass-phrase-file", "phrase.txt"]
    if op[0] in ("export", "export-install") or op[:2] == ["op", "export-install"]:
        return op + options + [generate.file_path(case, "out%d.xml" % number)], phrase_source
    return op + options + (["--dry-run"] if dry else []) + [generate.file_path(case, "config.xml")], phrase_source


def normalise_dump(text):
    """A reg export as both builds can give it: the native store's machine key
    and the values protected at rest (sealed with a key of each machine) are
    left out of the comparison, as are the header's line ends."""
    out = []
    skip = False
    continued = False  # the line before ended in ",\", and this one goes with it
    masking = False
    for line in text.split(b"\n"):
        was_continued, continued = continued, line.endswith(b"\\")
        if was_continued:
            if not skip and not masking:
                out.append(line)
            continue
        masking = False
        if line.startswith(b"["):
            skip = line.upper().startswith(b"[HKEY_LOCAL_MACHINE\\SOFTWARE\\TREVAUX\\MACHINEKEY")
        if skip:
            continue
        if re.match(rb'^"(auth_name|auth_pass)"=', line):
            line = line.split(b"=", 1)[0] + b"=<protected at rest>"
            masking = True
        out.append(line)
    return b"\n".join(out).rstrip(b"\n") + b"\n"


FIELDS = ("status", "out", "err", "log", "registry", "file")


def differences(steps):
    """The first differing step and field, or None."""
    for number, step in enumerate(steps):
        for field in FIELDS:
            if step["native"].get(field) != step["windows"].get(field):
                return number, field
    return None


def signature(steps):
    found = differences(steps)
    if found is None:
        return None
    number, field = found
    return (steps[number]["command"].split(" ")[0], field)


# ---- minimising -------------------------------------------------------------------


def candidates(case):
    """Smaller forms of case, each one thing less: an operation, a node of
    the configuration, a key or value of the machine, a layout option."""
    for i in range(len(case["operations"])):
        c = generate.clone(case)
        del c["operations"][i]
        yield c
    paths = []

    def walk(nodes, path):
        for i, n in enumerate(nodes):
            paths.append(path + [i])
            walk(n["children"], path + [i])
    walk(case["configuration"]["top"], [])
    for path in paths:
        c = generate.clone(case)
        nodes = c["configuration"]["top"]
        for i in path[:-1]:
            nodes = nodes[i]["children"]
        del nodes[path[-1]]
        yield c
    for i in range(len(case["machine"])):
        c = generate.clone(case)
        del c["machine"][i]
        yield c
    for i, key in enumerate(case["machine"]):
        for j in range(len(key["values"])):
            c = generate.clone(case)
            del c["machine"][i]["values"][j]
            yield c
    for flag in ("bom", "crlf", "other_modules"):
        for which in ("configuration", "host"):
            if case[which][flag]:
                c = generate.clone(case)
                c[which][flag] = False
                yield c
    for i, op in enumerate(case["operations"]):
        if any(w.startswith("--caller-id=") for w in op):
            c = generate.clone(case)
            c["operations"][i] = [w for w in op if not w.startswith("--caller-id=")]
            yield c


def minimise(worker, case, wanted, budget=400):
    """Drops operations, elements, keys and values while the difference of
    the same kind remains; at most budget runs."""
    runs = 0
    improved = True
    while improved and runs < budget:
        improved = False
        for candidate in candidates(case):
            runs += 1
            if runs > budget:
                break
            if signature(worker.run_case(candidate)) == wanted:
                case = candidate
                improved = True
                break
    return case


# ---- reporting --------------------------------------------------------------------


def show(data, width):
    if isinstance(data, int):
        return [str(data)]
    text = data.decode("utf-8", "backslashreplace")
    lines = []
    for line in text.split("\n"):
        line = line.replace("\r", "\\r").replace("\t", "\\t")
        while len(line) > width:
            lines.append(line[:width])
            line = line[width:]
        lines.append(line)
    return lines


def side_by_side(steps, width=70):
    number, field = differences(steps)
    step = steps[number]
    left = show(step["native"][field], width)
    right = show(step["windows"][field], width)
    out = ["difference in %s of step %d: %s" % (field, number, step["command"]),
           "%-*s | %s" % (width, "native", "windows"), "-" * width + "-+-" + "-" * width]
    for i in range(max(len(left), len(right))):
        a = left[i] if i < len(left) else ""
        b = right[i] if i < len(right) else ""
        mark = " " if a == b else "*"
        out.append("%-*s %s %s" % (width, a, mark if mark == "*" else "|", b))
    return "\n".join(out)


def describe_case(case):
    return ("configuration file:\n" + generate.configuration_bytes(case["configuration"]).decode("utf-8", "backslashreplace")
            + "\nmachine:\n" + generate.machine_text(case["machine"])
            + "operations: " + json.dumps(case["operations"]) + "\npass phrase: " + json.dumps(case["pass_phrase"]))


def keep_regression(case, wanted):
    os.makedirs(REGRESSIONS, exist_ok=True)
    # Named by where it came from and what differed: seed, case number, field.
    name = "%s-%d-%s.json" % (re.sub(r"[^0-9A-Za-z]", "_", case["seed"]), case["index"], wanted[1])
    path = os.path.join(REGRESSIONS, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(generate.to_json(case) + "\n")
    return path


def load_regressions():
    cases = []
    if os.path.isdir(REGRESSIONS):
        for name in sorted(os.listdir(REGRESSIONS)):
            if name.endswith(".json"):
                with open(os.path.join(REGRESSIONS, name), encoding="utf-8") as f:
                    # Texts stored as lists of numbers are bytes (text_bytes).
                    cases.append((name, json.load(f)))
    return cases


# ---- the run ------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("count", type=int)
    parser.add_argument("seed")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--native", required=True)
    parser.add_argument("--windows", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineserver", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--first", type=int, default=0, help="number of the first case")
    parser.add_argument("--verbose", action="store_true", help="print each case's time")
    parser.add_argument("--case", help="run only this stored case (JSON), on fresh processes")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    active = {name for name, _ in EXCLUSIONS}

    if args.case:
        with open(args.case, encoding="utf-8") as f:
            jobs = [("case file " + args.case, json.load(f))]
        args.count = 0
    else:
        jobs = [("regression " + name, case) for name, case in load_regressions()]
    jobs += [(None, args.first + i) for i in range(args.count)]
    lock = threading.Lock()
    state = {"next": 0, "done": 0, "agreed": 0, "failures": [], "excluded": {}, "errors": []}
    started = time.monotonic()

    # Each worker takes the generated cases a block of one UI language at a
    # time, so that it seldom needs new processes for another language.
    blocks = {}

    def take(number):
        with lock:
            if state["errors"]:
                return None
            mine = blocks.get(number)
            if mine:
                return mine.pop(0)
            if state["next"] >= len(jobs):
                return None
            job = jobs[state["next"]]
            state["next"] += 1
            if job[0] is None:
                block = [job]
                while (state["next"] < len(jobs) and jobs[state["next"]][0] is None and
                       jobs[state["next"]][1] // generate.LANGUAGE_BLOCK == job[1] // generate.LANGUAGE_BLOCK):
                    block.append(jobs[state["next"]])
                    state["next"] += 1
                blocks[number] = block[1:]
            return job

    def work(number):
        worker = Worker(number, args)
        try:
            worker.prepare_prefix()
            while True:
                job = take(number)
                if job is None:
                    break
                label, case = job
                if label is None:
                    case = generate.make_case(args.seed, case)
                    label = "case %d" % case["index"]
                case, hits = excluded(case, active)
                case_started = time.monotonic()
                if case.get("history"):
                    # A case whose difference showed only after others: those
                    # run first, in fresh processes, as they did then.
                    worker.restart()
                    for seed, index in case["history"]:
                        worker.run_case(excluded(generate.make_case(seed, index), active)[0])
                history = list(worker.history)
                steps = worker.run_case(case)
                worker.history.append([case["seed"], case["index"]])
                wanted = signature(steps)
                if args.verbose:
                    print("%s: %s in %.1f s" % (label, "differs" if wanted else "agrees",
                                                time.monotonic() - case_started), flush=True)
                with lock:
                    for name in hits:
                        state["excluded"][name] = state["excluded"].get(name, 0) + 1
                if wanted is None:
                    with lock:
                        state["done"] += 1
                        state["agreed"] += 1
                        if state["done"] % 100 == 0:
                            print("%d cases, %d agree (%.0f s)" % (state["done"], state["agreed"],
                                                                  time.monotonic() - started), flush=True)
                    continue
                # Minimised in fresh processes, where the run context left by
                # earlier cases plays no part; a difference that needs it is
                # kept whole, with the cases that ran before it.
                worker.restart()
                if signature(worker.run_case(case)) == wanted and not case.get("history"):
                    small = minimise(worker, case, wanted)
                    worker.restart()
                    small_steps = worker.run_case(small)
                    note = ""
                else:
                    small, small_steps = generate.clone(case), steps
                    small["history"] = case.get("history") or history
                    note = ("\n(shows only after the %d cases that ran before it in this process; kept with them)"
                            % len(small["history"]))
                report = "%s (seed %s) differs: %s%s\n%s\n%s" % (
                    label, case["seed"], " in ".join(reversed(wanted)), note,
                    side_by_side(small_steps) if differences(small_steps) else side_by_side(steps),
                    describe_case(small))
                path = keep_regression(small, wanted)
                with lock:
                    state["done"] += 1
                    state["failures"].append(report + "\nkept as " + os.path.relpath(path, ROOT))
                    print(state["failures"][-1], flush=True)
        except Exception as error:  # a worker that cannot go on ends the run
            with lock:
                state["errors"].append("worker %d: %s" % (number, error))
        finally:
            worker.close()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(args.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    for name, count in sorted(state["excluded"].items()):
        print("excluded by name: %s (%d cases changed)" % (name, count))
    for error in state["errors"]:
        print(error, file=sys.stderr)
    print("%d of %d cases agree on both builds (seed %s, %d workers, %.0f s)" % (
        state["agreed"], state["done"], args.seed, args.workers, elapsed))
    return 0 if not state["failures"] and not state["errors"] and state["done"] == len(jobs) else 1


if __name__ == "__main__":
    sys.exit(main())
