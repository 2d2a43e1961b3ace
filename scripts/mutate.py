#!/usr/bin/env python3
"""A mutation check of the test suite.

Puts each fault of a list (scripts/mutants.txt) into the sources, one fault at a
time, rebuilds incrementally in a build folder of its own, runs the test programs
of the folder that was changed, and restores the sources. A fault that every test
lets through is a survivor: a behaviour that nothing guards.

    scripts/mutate.py [--build DIR] [--jobs N] [--list FILE] [PATTERN ...]

PATTERNs keep only the faults whose file or description contains one of them.

The test programs are the ones `make test` runs (ctest runs each of their cases);
a fault in engine/ runs engine_tests, in host/ host_tests, in platform/ the
platform, simulated host and plug-in tests, in hostsim/ the simulated host's, the
plug-in's and the frei0r and MLT filters' tests, in cli/ the tool's tests. Each
program stops at its first failure.

Exit status: 0 when every fault was caught, 1 when any survived, 2 when the list
no longer fits the sources (a text not found exactly once, a fault that does not
build) or the unchanged sources fail their own tests, 130 when interrupted. The
sources are restored on every way out; a run that was killed outright leaves its
backups in DIR/mutate-backup, and the next run puts them back first.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TESTS_BY_FOLDER = {
    "engine": ["engine_tests"],
    "host": ["host_tests"],
    "platform": ["platform_tests", "hostsim_tests", "host_tests"],
    "hostsim": ["hostsim_tests", "host_tests", "frei0r_tests", "mlt_tests"],
    "cli": ["cli_tests"],
    "scripts": ["scripts_tests"],
}

# A test program that runs this long is taken as hung, and the fault as caught.
TEST_TIMEOUT_SECONDS = 120


class ListError(Exception):
    """The list does not fit the sources."""


class Interrupted(Exception):
    pass


# Set by the signal handler: a build or test that a signal cut short is not a
# verdict on the fault.
interrupted = False


@dataclass
class Edit:
    path: str
    old: str
    new: str


@dataclass
class Fault:
    line: int
    description: str
    edits: list = field(default_factory=list)
    # The tests to run, as GoogleTest's filter, where a program's whole run would
    # take longer than the time a run may take.
    filter: str = ""

    @property
    def folder(self):
        return self.edits[0].path.split("/")[0]

    @property
    def tests(self):
        programs = []
        for edit in self.edits:
            for program in TESTS_BY_FOLDER[edit.path.split("/")[0]]:
                if program not in programs:
                    programs.append(program)
        return programs

    def label(self):
        return f"{self.edits[0].path}: {self.description}"


def unescape(text):
    # \n is a line break and \\ a backslash; any other backslash stays as it is.
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "n\\":
            out.append("\n" if text[i + 1] == "n" else "\\")
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def read_list(path):
    faults, fault, edit_path, old = [], None, None, None
    with open(path, encoding="utf-8") as lines:
        for number, raw in enumerate(lines, 1):
            line = raw.rstrip("\n")
            where = f"{os.path.relpath(path, ROOT)}:{number}"
            if not line.strip() or line.startswith("#"):
                continue
            if old is not None and not line.startswith("+ "):
                raise ListError(f"{where}: expected '+ NEW' after '- OLD'")
            if line.startswith("== "):
                if fault is not None and not fault.edits:
                    raise ListError(f"{where}: the fault before has no change")
                fault = Fault(number, line[3:].strip())
                faults.append(fault)
                edit_path = None
            elif fault is None:
                raise ListError(f"{where}: a fault starts with '== '")
            elif line.startswith("% "):
                fault.filter = line[2:].strip()
            elif line.startswith("@ "):
                edit_path = line[2:].strip()
                if edit_path.split("/")[0] not in TESTS_BY_FOLDER:
                    raise ListError(f"{where}: {edit_path} is not in {', '.join(TESTS_BY_FOLDER)}")
            elif line.startswith("- ") and edit_path and old is None:
                old = unescape(line[2:])
            elif line.startswith("+ ") and old is not None:
                fault.edits.append(Edit(edit_path, old, unescape(line[2:])))
                old = None
            else:
                raise ListError(f"{where}: expected '@ FILE', then '- OLD' and '+ NEW'")
    if old is not None or (fault is not None and not fault.edits):
        raise ListError(f"{os.path.relpath(path, ROOT)}: the last fault has no complete change")
    return faults


class Sources:
    """Changes source files and puts them back, keeping a backup on disk meanwhile."""

    def __init__(self, backup_dir):
        self.backup_dir = backup_dir
        self.changed = {}

    def recover(self):
        if not os.path.isdir(self.backup_dir):
            return
        for folder, _, files in os.walk(self.backup_dir):
            for name in files:
                backup = os.path.join(folder, name)
                path = os.path.relpath(backup, self.backup_dir)
                shutil.copyfile(backup, os.path.join(ROOT, path))
                print(f"mutate: restored {path} from an interrupted run", flush=True)
        shutil.rmtree(self.backup_dir)

    def apply(self, fault):
        texts = {}
        for edit in fault.edits:
            if edit.path not in texts:
                with open(os.path.join(ROOT, edit.path), encoding="utf-8") as source:
                    texts[edit.path] = source.read()
            count = texts[edit.path].count(edit.old)
            if count != 1:
                raise ListError(f"{fault.label()}: the text {edit.old!r} is found {count} times in {edit.path}")
            texts[edit.path] = texts[edit.path].replace(edit.old, edit.new)
        for path, text in texts.items():
            full = os.path.join(ROOT, path)
            backup = os.path.join(self.backup_dir, path)
            os.makedirs(os.path.dirname(backup), exist_ok=True)
            shutil.copyfile(full, backup)
            with open(full, encoding="utf-8") as source:
                self.changed[path] = source.read()
            with open(full, "w", encoding="utf-8") as source:
                source.write(text)

    # Safe to call again when interrupted half-way: a file leaves the record, and
    # its backup the disk, only once it is whole again.
    def restore(self):
        for path in list(self.changed):
            with open(os.path.join(ROOT, path), "w", encoding="utf-8") as source:
                source.write(self.changed[path])
            backup = os.path.join(self.backup_dir, path)
            if os.path.exists(backup):
                os.remove(backup)
            del self.changed[path]


def configure(build):
    if os.path.exists(os.path.join(build, "CMakeCache.txt")):
        return
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", ROOT, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                    "-DDRELMO_WERROR=OFF"], check=True, stdout=subprocess.DEVNULL)


def build_targets(build, jobs, targets):
    result = subprocess.run(["cmake", "--build", build, "-j", str(jobs), "--target", *targets],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode == 0, result.stdout


def run_tests(build, programs, test_filter=""):
    """Runs the programs side by side; the name of the first that failed, or None."""
    options = ["--gtest_fail_fast"] + ([f"--gtest_filter={test_filter}"] if test_filter else [])
    running = [(program, subprocess.Popen([os.path.join(build, "bin", program), *options],
                                          cwd=build, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
               for program in programs]
    failed = None
    for program, process in running:
        try:
            if process.wait(timeout=TEST_TIMEOUT_SECONDS) != 0 and failed is None:
                failed = program
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            failed = failed or f"{program} (hung)"
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-mutate"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--list", default=os.path.join(ROOT, "scripts", "mutants.txt"))
    parser.add_argument("patterns", nargs="*")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    def stop(signum, frame):
        global interrupted
        interrupted = True
        raise Interrupted()

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    started = time.monotonic()
    sources = Sources(os.path.join(build, "mutate-backup"))
    try:
        sources.recover()
        faults = read_list(args.list)
        if args.patterns:
            faults = [f for f in faults if any(p in f.label() for p in args.patterns)]
        folders = {}
        for fault in faults:
            folders[fault.folder] = folders.get(fault.folder, 0) + 1
        counts = ", ".join(f"{folder}/ {n}" for folder, n in sorted(folders.items()))
        print(f"mutate: {len(faults)} faults ({counts}), build folder {os.path.relpath(build, ROOT)}, "
              f"{args.jobs} jobs", flush=True)

        if not faults:
            return 0
        configure(build)
        programs = []
        for fault in faults:
            programs += [p for p in fault.tests if p not in programs]
        built, log = build_targets(build, args.jobs, programs)
        if not built:
            print(log)
            print("mutate: the unchanged sources do not build", file=sys.stderr)
            return 2
        baselines = []
        for fault in faults:
            if (fault.tests, fault.filter) not in baselines:
                baselines.append((fault.tests, fault.filter))
        for tests, test_filter in baselines:
            failed = run_tests(build, tests, test_filter)
            if failed:
                print(f"mutate: {failed} fails on the unchanged sources", file=sys.stderr)
                return 2

        survivors = []
        for index, fault in enumerate(faults, 1):
            try:
                sources.apply(fault)
                built, log = build_targets(build, args.jobs, fault.tests)
                if not built and not interrupted:
                    print(log)
                    raise ListError(f"{fault.label()}: does not build")
                caught_by = run_tests(build, fault.tests, fault.filter)
            finally:
                sources.restore()
            if interrupted:
                raise Interrupted()
            if caught_by:
                print(f"[{index}/{len(faults)}] caught by {caught_by}: {fault.label()}", flush=True)
            else:
                survivors.append(fault)
                print(f"[{index}/{len(faults)}] SURVIVED: {fault.label()}", flush=True)

        minutes, seconds = divmod(int(time.monotonic() - started), 60)
        print(f"mutate: {len(faults) - len(survivors)} of {len(faults)} faults caught in {minutes}m{seconds:02d}s")
        for fault in survivors:
            print(f"survivor: {fault.label()} (scripts/mutants.txt line {fault.line})")
        return 1 if survivors else 0
    except ListError as error:
        if interrupted:
            print("mutate: interrupted; the sources are restored", file=sys.stderr)
            return 130
        print(f"mutate: {error}", file=sys.stderr)
        return 2
    except (KeyboardInterrupt, Interrupted):
        print("mutate: interrupted; the sources are restored", file=sys.stderr)
        return 130
    finally:
        sources.restore()
        shutil.rmtree(sources.backup_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
