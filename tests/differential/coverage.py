"""What the generator makes, feature by feature: each row of FEATURES is a
test of one generated case, and the report gives the share of cases that
have it. With --check MINIMUM the program fails when a feature's share falls
below MINIMUM (a fraction), so that a change of the generator cannot silently
stop making one.

Usage: coverage.py N SEED [--check MINIMUM]
"""

import argparse
import sys

import generate


def _nodes(case):
    stack = list(case["configuration"]["top"])
    while stack:
        n = stack.pop()
        stack.extend(n["children"])
        yield n


def _texts(case):
    return [n["text"] for n in _nodes(case) if isinstance(n["text"], str)]


def _keys(case, part):
    return [key for key in case["machine"] if part.lower() in key["key"].lower()]


def _values(case, part):
    return [value for key in _keys(case, part) for value in key["values"]]


def _scheduler_entries(case):
    return [key for key in _keys(case, "KX_Scheduler\\") if key["key"].count("\\") == 5]


def _path(case):
    """The shape of the case's file paths (generate.file_path): its kind and
    length, or (None, 0)."""
    return case.get("path") or (None, 0)


def _has_operation(case, words):
    return any(op[:len(words)] == words for op in case["operations"])


FEATURES = [
    ("security-center products", lambda c: any(k["key"].count("\\") == 6 for k in _keys(c, "\\AntiVirusProduct"))),
    ("security-center namespace without products",
     lambda c: bool(_keys(c, "\\AntiVirusProduct")) and not any(k["key"].count("\\") == 6
                                                              for k in _keys(c, "\\AntiVirusProduct"))),
    ("legacy security-center namespace", lambda c: bool(_keys(c, "Emulation\\SecurityCenter\\"))),
    ("product property not a string", lambda c: any(not v[1].startswith('"')
                                                    for k in _keys(c, "\\AntiVirusProduct\\") for v in k["values"]
                                                    if v[0] != "productState")),
    ("UI language other than US English", lambda c: c["language"] != "en"),
    ("emulation knob other than Components",
     lambda c: any(v[0] in ("os_support_WSC", "os_is_windows_Vista", "moderate_av_wf_result")
                   for v in _values(c, "Trevaux\\Emulation"))),
    ("UTF-16 file with a byte-order mark", lambda c: c["configuration"].get("encoding", "").startswith("utf-16")),
    ("declared encoding other than UTF-8",
     lambda c: c["configuration"].get("encoding", "utf-8") not in ("utf-8", "utf-16-le", "utf-16-be")),
    ("CDATA section", lambda c: any(n.get("form") == "cdata" for n in _nodes(c))),
    ("character reference", lambda c: any(n.get("form") == "charref" for n in _nodes(c))),
    ("comment before a value's text", lambda c: any(n.get("form") == "comment-before" for n in _nodes(c))),
    ("comment after a value's text", lambda c: any(n["comment"] for n in _nodes(c))),
    ("tab-, CR- or LF-only text", lambda c: any(t and set(t) <= {"\t", "\r", "\n"} for t in _texts(c))),
    ("value of 1024 bytes or more", lambda c: any(len(t.encode("utf-8")) >= 1024 for t in _texts(c))),
    ("EncX value in the imported file", lambda c: any(t.startswith("EncX") for t in _texts(c))),
    ("old version element", lambda c: any(n["name"] == "version" for n in c["configuration"]["top"])),
    ("KX_AV\\LocalConfig lists in the machine", lambda c: bool(_keys(c, "KX_AV\\LocalConfig"))),
    ("more than 64 scheduler entries", lambda c: len(_scheduler_entries(c)) > 64),
    ("scheduler subkey name over 15 characters",
     lambda c: any(len(k["key"].rsplit("\\", 1)[1]) > 15 for k in _scheduler_entries(c))),
    ("scheduler parameter text over 519 characters",
     lambda c: any(v[0] == "param" and len(v[1]) > 521 for k in _scheduler_entries(c) for v in k["values"])),
    ("missing configuration file", lambda c: c["configuration"].get("damage") == "missing"),
    ("empty configuration file", lambda c: c["configuration"].get("damage") == "empty"),
    ("malformed configuration file", lambda c: c["configuration"].get("damage") == "truncated"),
    ("read-only configuration file", lambda c: c["configuration"].get("damage") == "read-only"),
    ("path of 255 to 260 bytes", lambda c: _path(c)[0] == "nested" and _path(c)[1] <= 260),
    ("path of 261 to 265 bytes", lambda c: _path(c)[0] == "nested" and _path(c)[1] > 260),
    ("file name of 236 to 255 bytes", lambda c: _path(c)[0] == "name"),
    ("heuristic level 1 with action 3 in the machine",
     lambda c: ["HeuristicScanLevel", "dword:00000001"] in _values(c, "Sentrova\\KX_FMON")),
    ("invalid UTF-8", lambda c: any(isinstance(n["text"], (bytes, list)) for n in _nodes(c))),
    ("full configuration", lambda c: any(n["name"] == "partial_configuration" and n["text"] == "0"
                                         for n in c["configuration"]["top"])),
    ("install export", lambda c: _has_operation(c, ["export-install"]) or _has_operation(c, ["op", "export-install"])),
    ("gateway import", lambda c: _has_operation(c, ["op", "gwb_import"])),
]


def shares(count, seed):
    hits = {name: 0 for name, _ in FEATURES}
    for index in range(count):
        case = generate.make_case(seed, index)
        for name, has in FEATURES:
            if has(case):
                hits[name] += 1
    return {name: hits[name] / count for name in hits}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("count", type=int)
    parser.add_argument("seed")
    parser.add_argument("--check", type=float, help="fail when a feature's share is below this fraction")
    args = parser.parse_args()
    found = shares(args.count, args.seed)
    width = max(len(name) for name in found)
    for name, share in found.items():
        print("%-*s %6.2f %%  (%d of %d)" % (width, name, 100 * share, round(share * args.count), args.count))
    if args.check is not None:
        rare = [name for name, share in found.items() if share < args.check]
        for name in rare:
            print("generated too seldom: %s" % name, file=sys.stderr)
        return 1 if rare else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
