#!/usr/bin/env python3
"""A bounded mutation run of damaged movies through `drelmo render`.

Makes small movies of every family the tool reads with Debian's ffmpeg (H.264,
HEVC, ProRes with and without alpha, DNxHR, FFV1, MPEG-2, VP9, MJPEG, AV1; some
with sound), damages copies of them (bytes flipped, the file cut, a range of one file
spliced into another or itself, a range zeroed or doubled, cuts and holes at packet
boundaries), and renders each damaged copy with the sanitizer build of the tool,
with a random thread count, setting and frame range, into a fresh folder.

    scripts/fuzz-movies.py [--tool BIN] [--plugin SO] [--seconds N] [--jobs N]
                           [--seed S] [--timeout N] [--findings DIR]

Each source is first rendered untouched. A finding is a render that
  crashes: a sanitizer report, a signal, or an exit status outside 0, 1 and 2;
  hangs: still running after --timeout seconds;
  exits 0 with no output, an output ffprobe cannot read, or fewer frames than the
  source holds (of the --frames range, when one was given);
  leaves a temporary (a name with ".drelmo-") or any other file beside the target;
  exits 1 and leaves something at the target, unless --keep-partial was given (then
  the output must be readable) or the --frames range reaches past the end (then it
  must hold the frames of the range the source holds);
  exits 2 without saying why, or with something at the target;
  fails on an untouched source.
Each finding is saved in the findings folder with the damaged movie, the command
line (run.sh) and what the tool printed. Exit 2 with a message is a usage answer,
not a finding; those are listed apart and kept in its usage/ folder. An MPEG
transport or program stream states no length, so one that is cut, or damaged so
that it ends early with every frame before there, is listed as not judged; so is
any movie damaged so that its first pictures are gone and the rest start later,
one after another, as a shorter movie's would.

The damage of mutant I is drawn from the seed and I alone, so a run with the same
seed makes the same mutants whatever --jobs is. Exit status: 0 when nothing was
found, 1 when anything was, 2 when the run could not start (no tool, no ffmpeg,
a source that ffmpeg did not make as asked), 130 when interrupted.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Source:
    name: str
    family: str
    size: str
    frames: int
    video: list
    audio: list = field(default_factory=list)  # encoder arguments; empty: no sound
    alpha: bool = False
    muxer: list = field(default_factory=list)  # forces a container the name does not say
    output: str = ""  # extension of the render's output; default the source's own
    rate: int = 25
    path: str = ""
    packets: list = field(default_factory=list)  # (offset, size) of each video packet

    @property
    def states_length(self):
        # MPEG transport and program streams say nowhere how long they are: one cut
        # between packets is a shorter movie, not a damaged one.
        return not self.muxer

    @property
    def extension(self):
        return os.path.splitext(self.name)[1]


X264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
X265 = ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error"]
DNXHR = ["-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p"]

# Sizes and lengths vary so that no two families share a frame layout; DNxHR takes
# nothing smaller than 256x120.
SOURCES = [
    Source("h264.mp4", "h264", "96x64", 14, X264 + ["-g", "5", "-bf", "2"], ["-c:a", "aac"]),
    Source("h264.mkv", "h264", "64x48", 12, X264 + ["-g", "4"]),
    Source("h264-ts.mkv", "h264-ts", "80x48", 15, X264 + ["-g", "5"], ["-c:a", "mp2"], muxer=["-f", "mpegts"],
           output=".mkv"),
    Source("hevc.mkv", "hevc", "128x96", 12, X265 + ["-g", "6"], ["-c:a", "libopus"]),
    Source("hevc.mp4", "hevc", "64x64", 10, X265 + ["-tag:v", "hvc1"]),
    Source("prores.mov", "prores", "160x120", 11, ["-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"],
           ["-c:a", "pcm_s16le"]),
    Source("prores4444.mov", "prores4444", "96x80", 10,
           ["-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le", "-alpha_bits", "16"], alpha=True),
    Source("dnxhr.mov", "dnxhr", "256x120", 10, DNXHR, ["-c:a", "pcm_s16le"]),
    Source("dnxhr.mxf", "dnxhr", "256x120", 12, DNXHR),
    Source("ffv1.mkv", "ffv1", "112x80", 13, ["-c:v", "ffv1", "-level", "3", "-slices", "4", "-pix_fmt", "yuv420p"],
           ["-c:a", "flac"]),
    Source("mpeg2.mxf", "mpeg2", "128x96", 12, ["-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-g", "6"],
           ["-c:a", "pcm_s16le"]),
    Source("mpeg2-ps.mkv", "mpeg2-ps", "96x64", 16,
           ["-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-g", "5", "-bf", "2"], ["-c:a", "mp2"],
           muxer=["-f", "mpeg"], output=".mkv"),
    Source("vp9.webm", "vp9", "80x64", 12, ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "5"],
           ["-c:a", "libopus"], output=".mkv"),
    Source("mjpeg.avi", "mjpeg", "72x56", 20, ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5"],
           ["-c:a", "pcm_s16le"], output=".mkv"),
    Source("mjpeg.mov", "mjpeg", "64x48", 18, ["-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "5"], output=".mov"),
    # Rendered again into AV1 by SVT-AV1, which must be given a frame before it can end.
    Source("av1.mkv", "av1", "144x80", 10, ["-c:v", "libaom-av1", "-cpu-used", "8", "-g", "5", "-pix_fmt", "yuv420p"]),
]

CUTS = ("cut", "cut-at-packet", "cut-in-packet")
KINDS = ["flip", "cut", "splice", "zero", "double", "cut-at-packet", "cut-in-packet", "packet-zeroed", "packet-dropped"]

SANITIZER = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:|"
                       r"SUMMARY: (Address|UndefinedBehavior|Leak)Sanitizer|Sanitizer:DEADLYSIGNAL")
FRAME_LINE = re.compile(r"^\s*#(\d+) 0x[0-9a-f]+ in (.*?)(?: \S+:\d+(?::\d+)?| \(\S+\))?$")
# Frames of the sanitizer's runtime and of the standard library's wrappers, which
# say nothing of where the fault is.
RUNTIME_FRAME = re.compile(r"^(operator (new|delete)|__asan|__interceptor|__sanitizer|__ubsan|malloc|free|calloc|"
                           r"realloc|mem(cpy|move|set)|str\w+\(|std::|void std::|__libc|__GI_|raise|abort)")


class SetupError(Exception):
    pass


def run_quiet(command, timeout=120):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


def make_source(source, folder):
    source.path = os.path.join(folder, source.name)
    seconds = f"{source.frames / source.rate:.6f}"
    picture = f"testsrc2=s={source.size}:r={source.rate}:d={seconds}"
    if source.alpha:
        # A ramp of coverage across the picture, so the alpha plane is not constant.
        picture += ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'"
    command = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", picture]
    if source.audio:
        # Inputs bounded by their own length: -frames:v with sound leaves some
        # muxers (MXF) short of frames.
        command += ["-f", "lavfi", "-i", f"sine=f=440:r=48000:d={seconds}"]
    # One encoder thread: the same bytes on every run, so a seed reproduces.
    command += source.video + ["-threads", "1"] + source.audio + ["-fflags", "+bitexact"] + source.muxer + [source.path]
    made = run_quiet(command)
    if made.returncode != 0:
        raise SetupError(f"ffmpeg could not make {source.name}: {made.stderr.strip()}")
    counted = count_frames(source.path)
    if counted != source.frames:
        raise SetupError(f"ffmpeg made {source.name} with {counted} frames, not {source.frames}")
    listing = run_quiet(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size",
                         "-of", "csv=p=0", source.path])
    for line in listing.stdout.splitlines():
        fields = line.strip(",").split(",")
        if len(fields) >= 2 and fields[0].isdigit() and fields[1].isdigit():
            source.packets.append((int(fields[1]), int(fields[0])))
    source.packets.sort()


def count_frames(path):
    """Video frames ffprobe decodes from the file, or None when it cannot read it."""
    try:
        probe = run_quiet(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_frames", "-of", "csv=p=0", path], timeout=60)
    except subprocess.TimeoutExpired:
        return None
    match = re.match(r"\s*(\d+)", probe.stdout)
    return int(match.group(1)) if probe.returncode == 0 and match else None


def ends_early(path):
    """Whether the file's video frames follow one another without a gap: then a
    movie that states no length could simply be shorter."""
    try:
        probe = run_quiet(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=avg_frame_rate:packet=pts_time", "-of", "csv=p=0", path], timeout=60)
    except subprocess.TimeoutExpired:
        return False
    times, rate = [], None
    for line in probe.stdout.split():
        if "/" in line:
            num, den = line.split("/")
            rate = float(num) / float(den) if float(den) else None
        else:
            try:
                times.append(float(line.strip(",")))
            except ValueError:
                pass
    if not rate or not times:
        return False
    times.sort()
    return all(b - a < 1.5 / rate for a, b in zip(times, times[1:]))


def first_video_time(path):
    """The earliest video packet's time in the file, or None."""
    try:
        probe = run_quiet(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", path], timeout=60)
    except subprocess.TimeoutExpired:
        return None
    times = []
    for line in probe.stdout.split():
        try:
            times.append(float(line.strip(",")))
        except ValueError:
            pass
    return min(times) if times else None


def starts_late(path, source):
    """Whether the damage took the first pictures away and left the rest timed as a
    shorter movie's: its video starts a frame or more after the source's, and what
    is left follows on without a gap. Nothing in such a file says what it lost."""
    damaged, whole = first_video_time(path), first_video_time(source.path)
    return (damaged is not None and whole is not None and damaged - whole >= 1.0 / source.rate
            and ends_early(path))


def random_range(rng, length, longest):
    size = rng.randint(1, max(1, min(longest, length)))
    start = rng.randrange(0, max(1, length - size + 1))
    return start, start + size


def mutate(rng, kind, source, sources):
    """The damaged bytes and a line that says what was done to them."""
    with open(source.path, "rb") as movie:
        data = bytearray(movie.read())
    length = len(data)
    packets = source.packets
    if kind in ("cut-at-packet", "cut-in-packet", "packet-zeroed", "packet-dropped") and not packets:
        kind = "cut"
    if kind == "flip":
        flips = []
        for _ in range(rng.randint(1, 8)):
            # Headers sit at either end of most containers; aim there half the time.
            where = rng.choice(["any", "head", "tail"])
            if where == "head":
                at = rng.randrange(0, min(length, 4096))
            elif where == "tail":
                at = rng.randrange(max(0, length - 4096), length)
            else:
                at = rng.randrange(0, length)
            mask = rng.randint(1, 255)
            data[at] ^= mask
            flips.append(f"{at}^{mask:#04x}")
        return bytes(data), "flipped " + " ".join(flips)
    if kind == "cut":
        at = rng.randrange(0, length)
        return bytes(data[:at]), f"cut at {at} of {length}"
    if kind == "splice":
        donor = rng.choice([source] + sources)
        with open(donor.path, "rb") as movie:
            other = movie.read()
        start, end = random_range(rng, len(other), 65536)
        at = rng.randrange(0, length + 1)
        return bytes(data[:at] + other[start:end] + data[at:]), f"{donor.name}[{start}:{end}] inserted at {at}"
    if kind == "zero":
        start, end = random_range(rng, length, 65536)
        data[start:end] = bytes(end - start)
        return bytes(data), f"zeroed [{start}:{end}]"
    if kind == "double":
        start, end = random_range(rng, length, 65536)
        return bytes(data[:end] + data[start:end] + data[end:]), f"doubled [{start}:{end}]"
    if kind == "cut-at-packet":
        # The end of the last packet drops only what follows the pictures (an index,
        # a trailer); the start of the last or another packet drops whole frames.
        choice = rng.choice(["after-last", "before-last", "before-any"])
        if choice == "after-last":
            at = sum(packets[-1])
        elif choice == "before-last":
            at = packets[-1][0]
        else:
            at = rng.choice(packets)[0]
        return bytes(data[:at]), f"cut at {at} ({choice} video packet) of {length}"
    offset, size = rng.choice(packets)
    if kind == "cut-in-packet":
        at = offset + rng.randrange(1, max(2, size))
        return bytes(data[:at]), f"cut at {at}, inside the video packet [{offset}:{offset + size}]"
    if kind == "packet-zeroed":
        data[offset:offset + size] = bytes(size)
        return bytes(data), f"zeroed the video packet [{offset}:{offset + size}]"
    return bytes(data[:offset] + data[offset + size:]), f"removed the video packet [{offset}:{offset + size}]"


@dataclass
class Mutant:
    index: int
    source: Source
    kind: str
    damage: str
    options: list
    first: int = 0  # the --frames range, 0 when none
    last: int = 0
    keep_partial: bool = False

    def expected_frames(self):
        if not self.first:
            return self.source.frames
        return max(0, min(self.last, self.source.frames) - self.first + 1)


def plan(seed, index, sources):
    """Mutant INDEX of the run: drawn from the seed and the index alone."""
    rng = random.Random(f"{seed}:{index}")
    if index < len(sources):
        source, kind = sources[index], "none"
    else:
        source, kind = rng.choice(sources), rng.choice(KINDS)
    options = ["--threads", str(rng.choice([1, 2, 4]))]
    if rng.random() < 0.5:
        options += ["--contrast", "30"]
    mutant = Mutant(index, source, kind, "untouched", options)
    if kind == "none":
        return mutant, rng
    if rng.random() < 0.25:
        mutant.first = rng.randint(1, source.frames)
        mutant.last = rng.randint(mutant.first, source.frames + 3)
        options += ["--frames", f"{mutant.first}-{mutant.last}"]
    if rng.random() < 0.15:
        mutant.keep_partial = True
        options.append("--keep-partial")
    return mutant, rng


@dataclass
class Outcome:
    mutant: Mutant
    command: list
    status: object  # exit status, a negative signal number, or "timeout"
    stderr: str
    findings: list  # (kind, detail)
    usage: str = ""
    unjudged: str = ""  # frames missing from a cut movie that states no length


def sanitizer_frames(stderr):
    """The report's first line and the top frames of its first stack, runtime frames left out."""
    frames, started = [], False
    for line in stderr.splitlines():
        match = FRAME_LINE.match(line)
        if not match:
            continue
        if match.group(1) == "0":
            if started:
                break
            started = True
        function = re.sub(r"\(.*", "", match.group(2)).strip()
        if not RUNTIME_FRAME.match(match.group(2)) and function not in frames:
            frames.append(function)
    error = re.search(r"(?:ERROR: \w+Sanitizer: |runtime error: )([^\n]*)", stderr)
    what = re.sub(r" on (address )?0x[0-9a-f]+.*", "", error.group(1))[:100] if error else "report"
    return what, frames[:3]


def render(mutant, data, work, tool, plugin, timeout):
    folder = os.path.join(work, f"mutant-{mutant.index}")
    out_folder = os.path.join(folder, "out")
    os.makedirs(out_folder)
    movie = os.path.join(folder, "in" + mutant.source.extension)
    with open(movie, "wb") as damaged:
        damaged.write(data)
    target = os.path.join(out_folder, "out" + (mutant.source.output or mutant.source.extension))
    command = [tool, "--plugin", plugin, "render", movie, "-o", target] + mutant.options
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, err = process.communicate(timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        # The tool's own group: it and anything it started, nothing else.
        os.killpg(process.pid, signal.SIGTERM)
        try:
            _, err = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            _, err = process.communicate()
        status = "timeout"
    stderr = err.decode("utf-8", "replace")
    outcome = Outcome(mutant, command, status, stderr, [])
    outcome.findings = judge(outcome, out_folder, target, timeout)
    if status == 2 and not outcome.findings:
        outcome.usage = last_message(stderr)
    return outcome, movie, out_folder


def last_message(stderr):
    lines = [line for line in stderr.splitlines() if line.startswith("drelmo: ")] or stderr.strip().splitlines()
    return lines[-1] if lines else ""


def judge(outcome, out_folder, target, timeout):
    mutant, status, stderr = outcome.mutant, outcome.status, outcome.stderr
    findings = []

    def missing(kind, got, expected):
        detail = f"{got} of {expected} frames"
        # A movie that states no length, damaged so that it ends early with every
        # frame before its end there, cannot be told from a shorter one.
        if not mutant.source.states_length and (mutant.kind in CUTS or ends_early(target)):
            outcome.unjudged = f"{kind}: {detail}"
        elif starts_late(outcome.command[outcome.command.index("render") + 1], mutant.source):
            outcome.unjudged = f"{kind}: {detail}, lost at the start"
        else:
            findings.append((kind, detail))

    if SANITIZER.search(stderr):
        what, top = sanitizer_frames(stderr)
        findings.append(("crash", f"{what} in {' < '.join(top) or 'no frame of ours'}"))
    elif status == "timeout":
        findings.append(("hang", f"still running after {timeout} s"))
    elif status not in (0, 1, 2):
        what = f"signal {-status}" if status < 0 else f"exit {status}"
        findings.append(("crash", what))
    names = sorted(os.listdir(out_folder))
    for name in names:
        if ".drelmo-" in name:
            findings.append(("temporary left", name))
        elif os.path.join(out_folder, name) != target:
            findings.append(("stray file", name))
    present = os.path.exists(target)
    if mutant.kind == "none" and status in (1, 2):
        findings.append(("untouched source not rendered", last_message(stderr)))
    if status == 0:
        if not present:
            findings.append(("exit 0, no output", ""))
        else:
            got = count_frames(target)
            expected = mutant.expected_frames()
            if got is None:
                findings.append(("exit 0, output unreadable", ""))
            elif got < expected:
                missing("exit 0, frames missing", got, expected)
    elif status == 1 and present:
        if "past the end" in stderr and (mutant.last > mutant.source.frames or not mutant.source.states_length):
            # A range that reaches past the movie's end renders the frames there are.
            got = count_frames(target)
            if got is None:
                findings.append(("exit 1 past the end, output unreadable", ""))
            elif got < mutant.expected_frames():
                missing("exit 1 past the end, frames missing", got, mutant.expected_frames())
        elif not mutant.keep_partial:
            findings.append(("output left after exit 1", f"{os.path.getsize(target)} bytes"))
        elif count_frames(target) is None:
            findings.append(("kept partial output unreadable", f"{os.path.getsize(target)} bytes"))
    elif status == 2:
        if present:
            findings.append(("output left after exit 2", f"{os.path.getsize(target)} bytes"))
        if not stderr.strip():
            findings.append(("exit 2, no message", ""))
    return findings


def save(outcome, movie, findings_root, env):
    mutant = outcome.mutant
    if outcome.findings:
        kinds = "+".join(sorted({kind.replace(",", "").replace(" ", "-") for kind, _ in outcome.findings}))
        folder = os.path.join(findings_root, f"{mutant.index:05d}-{kinds}-{mutant.source.family}-{mutant.kind}")
    else:
        folder = os.path.join(findings_root, "usage", f"{mutant.index:05d}-{mutant.source.family}-{mutant.kind}")
    os.makedirs(folder)
    kept = os.path.join(folder, os.path.basename(movie))
    shutil.copyfile(movie, kept)
    command = list(outcome.command)
    command[command.index(movie)] = kept
    target = command[command.index("-o") + 1]
    command[command.index("-o") + 1] = '"$out"/' + os.path.basename(target)
    settings = " ".join(f"{key}={shlex.quote(value)}" for key, value in sorted(env.items())
                        if key.endswith("SAN_OPTIONS"))
    with open(os.path.join(folder, "run.sh"), "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n# Renders the damaged movie again into a fresh folder, printed first.\n")
        script.write('out=$(mktemp -d) && echo "$out"\n')
        script.write(f"{settings} \\\n  " + " ".join(shlex.quote(part) if not part.startswith('"$out"') else part
                                                    for part in command) + "\n")
    os.chmod(os.path.join(folder, "run.sh"), 0o755)
    with open(os.path.join(folder, "stderr.txt"), "w", encoding="utf-8") as log:
        log.write(outcome.stderr)
    with open(os.path.join(folder, "finding.json"), "w", encoding="utf-8") as record:
        json.dump({"index": mutant.index, "source": mutant.source.name, "family": mutant.source.family,
                   "source_frames": mutant.source.frames, "mutation": mutant.kind, "damage": mutant.damage,
                   "options": mutant.options, "status": outcome.status,
                   "findings": [{"kind": kind, "detail": detail} for kind, detail in outcome.findings]},
                  record, indent=2)
    return folder


def sanitizer_environment():
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1"
    env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(ROOT, "tests", "sanitizer", "lsan.supp")
    return env


def folded(message):
    return re.sub(r"/\S+/", "", message)


def status_name(status):
    if status == "timeout":
        return "timeout"
    return f"signal {-status}" if status < 0 else f"exit {status}"


def summary(outcomes, saved, findings_root, seed, elapsed):
    print(f"\nfuzz-movies: {len(outcomes)} renders in {elapsed:.0f} s, seed {seed}")
    table = Counter((o.mutant.source.name, o.mutant.kind) for o in outcomes)
    families = [source.name for source in SOURCES]
    kinds = ["none"] + KINDS
    width = max(len(f) for f in families)
    print("renders by source (family and container) and mutation:")
    print("  " + " " * width + "".join(f"{kind[:13]:>14}" for kind in kinds))
    for family in families:
        print(f"  {family:<{width}}" + "".join(f"{table[(family, kind)]:>14}" for kind in kinds))
    statuses = Counter(status_name(o.status) for o in outcomes)
    print("exits: " + ", ".join(f"{name} {count}" for name, count in sorted(statuses.items())))
    # The failures the tool names, with numbers and paths folded, for a view of its messages.
    messages = Counter()
    for o in outcomes:
        if o.status == 1 and o.stderr.strip():
            messages[re.sub(r"\d+", "N", folded(last_message(o.stderr)))[:140]] += 1
    if messages:
        print("exit 1, the most common messages:")
        for message, count in messages.most_common(8):
            print(f"  {count:5}  {message}")
    usage = [o for o in outcomes if o.usage]
    if usage:
        print(f"usage answers (exit 2 with a message, not findings): {len(usage)}")
        for message, count in Counter(folded(o.usage) for o in usage).most_common():
            print(f"  {count:5}  {message[:160]}")
    unjudged = [o for o in outcomes if o.unjudged]
    if unjudged:
        print(f"not judged (movies that state no length, ending early but not damaged before, or whose first "
              f"pictures are lost with the rest timed as a shorter movie's): {len(unjudged)}")
        for o in unjudged:
            print(f"  #{o.mutant.index} {o.mutant.source.name} {o.mutant.kind}: {o.unjudged}")
    found = Counter(kind for o in outcomes for kind, _ in o.findings)
    if not found:
        print("findings: none")
        if usage:
            print(f"usage answers kept in {os.path.join(findings_root, 'usage')}")
        return
    print("findings: " + ", ".join(f"{kind} {count}" for kind, count in found.most_common()))
    signatures = Counter()
    for o in outcomes:
        for kind, detail in o.findings:
            shown = detail if kind in ("crash", "hang", "untouched source not rendered") else ""
            signatures[(kind, o.mutant.source.name, shown)] += 1
    for (kind, family, detail), count in sorted(signatures.items()):
        print(f"  {count:5}  {kind}: {family}{': ' + detail if detail else ''}")
    print(f"findings folder: {findings_root} ({len(saved)} renders kept, each with run.sh)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build-asan", "bin", "drelmo"))
    parser.add_argument("--plugin", help="the module to load (default: Drelmo.so beside the tool)")
    parser.add_argument("--seconds", type=float, default=60, help="start no new render after this long")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--seed", type=int, help="default: drawn from the clock")
    parser.add_argument("--timeout", type=float, default=60, help="seconds after which a render is taken as hung")
    parser.add_argument("--findings", help="folder to keep findings in (default: a new one under the temp folder)")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time() * 1000) % 1000000007
    tool = os.path.abspath(args.tool)
    plugin = os.path.abspath(args.plugin or os.path.join(os.path.dirname(tool), "Drelmo.so"))
    print(f"fuzz-movies: seed {seed} (rerun with --seed {seed}), {args.jobs} jobs, {args.seconds:.0f} s, "
          f"tool {os.path.relpath(tool, ROOT)}", flush=True)

    stop = {"now": False}

    def interrupt(signum, frame):
        stop["now"] = True

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="drelmo-fuzz-movies-")
    outcomes, saved = [], []
    try:
        for needed in ("ffmpeg", "ffprobe"):
            if not shutil.which(needed):
                raise SetupError(f"{needed} is not installed (scripts/install-deps.sh installs it)")
        for path in (tool, plugin):
            if not os.path.isfile(path):
                raise SetupError(f"{path} is missing; make fuzz-movies builds it")
        sources_folder = os.path.join(work, "sources")
        os.makedirs(sources_folder)
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for made in [pool.submit(make_source, source, sources_folder) for source in SOURCES]:
                made.result()
        print(f"fuzz-movies: {len(SOURCES)} source movies made in {time.monotonic() - started:.0f} s", flush=True)
        findings_root = args.findings or tempfile.mkdtemp(prefix=f"drelmo-fuzz-movies-{seed}-")
        os.makedirs(findings_root, exist_ok=True)
        env = sanitizer_environment()
        os.environ.update({key: env[key] for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")})

        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, interrupt)
        deadline = started + args.seconds
        index = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            running = set()

            def start():
                nonlocal index
                mutant, rng = plan(seed, index, SOURCES)
                if mutant.kind == "none":
                    with open(mutant.source.path, "rb") as movie:
                        data = movie.read()
                else:
                    data, mutant.damage = mutate(rng, mutant.kind, mutant.source, SOURCES)
                index += 1
                running.add(pool.submit(render, mutant, data, work, tool, plugin, args.timeout))

            while True:
                while (len(running) < args.jobs and not stop["now"]
                       and (time.monotonic() < deadline or index < len(SOURCES))):
                    start()
                if not running:
                    break
                done, running = concurrent.futures.wait(running, timeout=1,
                                                        return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    outcome, movie, out_folder = future.result()
                    outcomes.append(outcome)
                    if outcome.findings or outcome.usage:
                        folder = save(outcome, movie, findings_root, env)
                        if outcome.findings:
                            saved.append(folder)
                            what = "; ".join(f"{k}{': ' + d if d else ''}" for k, d in outcome.findings)
                            print(f"finding #{outcome.mutant.index} {outcome.mutant.source.name} "
                                  f"{outcome.mutant.kind} ({outcome.mutant.damage}) "
                                  f"{' '.join(outcome.mutant.options)}: {status_name(outcome.status)}, {what}",
                                  flush=True)
                    shutil.rmtree(os.path.dirname(out_folder), ignore_errors=True)
        summary(outcomes, saved, findings_root, seed, time.monotonic() - started)
        if not args.findings and not os.listdir(findings_root):
            os.rmdir(findings_root)
        if stop["now"]:
            print("fuzz-movies: interrupted", file=sys.stderr)
            return 130
        return 1 if saved else 0
    except SetupError as error:
        print(f"fuzz-movies: {error}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
