"""Keeps the generator's element table (generate.ANTIVIRUS) and the module's
elements together: fails when the module writes or reads an element that the
table lacks, or when the table holds one that the module knows nothing of.

The module's elements are taken from the module itself: an install export of
a machine that holds a value for everything the export writes (the samples,
tests/fixtures/every_element.xml imported, tests/fixtures/every_schedule.reg
applied), and the elements of every_element.xml, which only the import reads
and which `avconfig check` must find all read.

Usage: element_table_test.py AVCONFIG WORK_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import generate

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")

# Rows the generator offers on purpose although the module takes nothing from
# them: the kind-specific children under the kinds they do not belong to, and
# an element of the schedule's own name.
IGNORED_ON_PURPOSE = {
    "scheduled_scans/full/full",
    "scheduled_scans/quick/removable_media",
    "scheduled_scans/quick/network_drives",
    "scheduled_scans/quick/priority",
    "scheduled_scans/directory/removable_media",
    "scheduled_scans/directory/network_drives",
}


def table_paths(table, prefix=""):
    paths = set()
    for name, kind in table:
        path = prefix + name
        paths.add(path)
        if isinstance(kind, list):
            paths |= table_paths(kind, path + "/")
    return paths


def element_paths(element, prefix=""):
    paths = set()
    for child in element:
        path = prefix + child.tag
        paths.add(path)
        paths |= element_paths(child, path + "/")
    return paths


def antivirus_paths(file):
    antivirus = ElementTree.parse(file).getroot().find("antivirus")
    if antivirus is None:
        sys.exit(f"{file} has no antivirus element")
    return element_paths(antivirus)


def run(avconfig, store, *words):
    result = subprocess.run([avconfig, "--store", store, *words], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"avconfig {' '.join(words)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def main():
    avconfig, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    store = os.path.join(work, "machine.db")
    read_only = os.path.join(FIXTURES, "every_element.xml")

    run(avconfig, store, "reg", "import", os.path.join(ROOT, "samples", "machine.reg"))
    findings = json.loads(run(avconfig, store, "check", "--json", read_only))["findings"]
    if findings:
        sys.exit("every_element.xml is not all read by the import:\n" + json.dumps(findings, indent=1))
    run(avconfig, store, "import", read_only)
    run(avconfig, store, "reg", "import", os.path.join(FIXTURES, "every_schedule.reg"))
    exported = os.path.join(work, "exported.xml")
    shutil.copyfile(os.path.join(ROOT, "samples", "configuration.xml"), exported)
    run(avconfig, store, "export-install", exported)

    module = antivirus_paths(exported) | antivirus_paths(read_only)
    table = table_paths(generate.ANTIVIRUS)
    problems = []
    for path in sorted(module - table):
        problems.append(f"the module has antivirus/{path}, the generator's table does not")
    for path in sorted(table - module - IGNORED_ON_PURPOSE):
        problems.append(f"the generator's table has antivirus/{path}, which the module neither writes nor reads")
    for path in sorted(IGNORED_ON_PURPOSE - table):
        problems.append(f"antivirus/{path} is no longer in the generator's table: take it out of IGNORED_ON_PURPOSE")
    if problems:
        sys.exit("\n".join(problems))
    print(f"{len(table)} elements of the generator's table match the module's")


if __name__ == "__main__":
    main()
