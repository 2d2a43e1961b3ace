#!/usr/bin/env python3
"""The drelmo tool end to end beside the programs that do the same job without the
effect: ffmpeg's own transcode of a movie and oiiotool's --contrast on a sequence.

Each pair runs in turn, RUNS times, in one run of this script, so that the ratios
compare like with like on a shared machine; the fastest run of each counts, wall
time and CPU time (user + system, of the program and its children) alike.

    bench/tool_bench.py [--build BUILD] [--runs N] [--work FOLDER]

The goals: a movie within 1.25x the transcode's wall time on all cores and 1.6x its
CPU time; a sequence of float OpenEXR frames no slower than oiiotool. The sizes of
the outputs are printed beside, since the encoders' time follows them.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(command, cwd):
    """Wall and CPU seconds of one run of the command, which must succeed."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit(f"tool_bench: {' '.join(command)} failed ({result.returncode}):\n{result.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def make_clips(work):
    def ffmpeg(*arguments):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *arguments], cwd=work, check=True)

    noisy = "testsrc2=s=1920x1080:r=25,noise=alls=8:allf=t"
    ffmpeg("-f", "lavfi", "-i", noisy, "-f", "lavfi", "-i", "sine=f=440:r=48000", "-frames:v", "100",
           "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
           "h264.mp4")
    ffmpeg("-f", "lavfi", "-i", noisy, "-f", "lavfi", "-i", "sine=f=440:r=48000", "-frames:v", "48",
           "-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le", "-c:a", "pcm_s16le", "-shortest",
           "prores.mov")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=25,noise=alls=3:allf=t", "-frames:v", "4",
           "-pix_fmt", "rgb48be", "-start_number", "1", "frame.%d.png")
    for frame in range(1, 5):
        subprocess.run(["oiiotool", f"frame.{frame}.png", "-d", "float", "--compression", "zip", "-o",
                        f"frame.{frame}.exr"], cwd=work, check=True)


def video_rate(work, name):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=bit_rate",
                            "-of", "csv=p=0", name], cwd=work, check=True, stdout=subprocess.PIPE, text=True)
    return probe.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", help="a folder for the clips and outputs (default: a temporary one)")
    args = parser.parse_args()
    drelmo = [os.path.join(args.build, "bin", "drelmo"), "--plugin", os.path.join(args.build, "bin", "Drelmo.so")]
    for program in ("ffmpeg", "ffprobe", "oiiotool"):
        if shutil.which(program) is None:
            sys.exit(f"tool_bench: {program} is not installed (make bench installs it)")

    work = args.work or tempfile.mkdtemp(prefix="drelmo-tool-bench-")
    os.makedirs(work, exist_ok=True)
    make_clips(work)
    h264_rate = video_rate(work, "h264.mp4")
    quiet = ["-q"]
    cases = [
        # (what, peer's name, peer's command, the tool's command, goal for wall, goal for CPU)
        ("1920x1080 H.264, 100 frames with sound, the source's rate", "ffmpeg",
         ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", "h264.mp4", "-c:v", "libx264", "-b:v", h264_rate,
          "-c:a", "copy", "peer.mp4"],
         drelmo + ["render", "h264.mp4", "-o", "tool.mp4", "--contrast", "30"] + quiet, 1.25, 1.6),
        # x264's own default, crf 23: at the effect's defaults the tool encodes the
        # same pictures as the transcode; with contrast the pictures hold more detail
        # and take more bits at the same quality, so that row has no goal.
        ("1920x1080 H.264, 100 frames with sound, crf 23, effect at its defaults", "ffmpeg",
         ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", "h264.mp4", "-c:v", "libx264", "-c:a", "copy", "peer.mp4"],
         drelmo + ["render", "h264.mp4", "-o", "tool.mp4", "--codec-opt", "crf=23"] + quiet, 1.25, 1.6),
        ("1920x1080 H.264, 100 frames with sound, crf 23, contrast 30", "ffmpeg",
         ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", "h264.mp4", "-c:v", "libx264", "-c:a", "copy", "peer.mp4"],
         drelmo + ["render", "h264.mp4", "-o", "tool.mp4", "--contrast", "30", "--codec-opt", "crf=23"] + quiet,
         None, None),
        ("1920x1080 ProRes 4444 with alpha, 48 frames with sound", "ffmpeg",
         ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", "prores.mov", "-c:v", "prores_ks", "-profile:v", "4",
          "-c:a", "copy", "peer.mov"],
         drelmo + ["render", "prores.mov", "-o", "tool.mov", "--contrast", "30"] + quiet, 1.25, 1.6),
        ("3840x2160 float OpenEXR (zip), 4 frames", "oiiotool",
         ["oiiotool", "frame.%d.exr", "--frames", "1-4", "--contrast:black=0.1:white=0.9", "-o", "peer.%d.exr"],
         drelmo + ["render", "frame.#.exr", "-o", "tool.#.exr", "--frames", "1-4", "--contrast", "40"] + quiet,
         1.0, None),
        # Most of a PNG's time is zlib's, and oiiotool's stronger contrast clips most
        # of the frame to black and white, which compresses to a tenth of the size;
        # so no goal here.
        ("3840x2160 16-bit PNG, 4 frames", "oiiotool",
         ["oiiotool", "frame.%d.png", "--frames", "1-4", "--contrast:black=0.1:white=0.9", "-o", "peer.%d.png"],
         drelmo + ["render", "frame.#.png", "-o", "tool.#.png", "--frames", "1-4", "--contrast", "40"] + quiet,
         None, None),
    ]
    print(f"{os.cpu_count()} cores; the fastest of {args.runs} runs each, taken in turn")
    print("| job | peer | peer wall / CPU | drelmo wall / CPU | wall ratio | CPU ratio | output MB peer / drelmo | goal |")
    print("|---|---|---|---|---|---|---|---|")
    missed = 0
    for what, peer, peer_command, tool_command, wall_goal, cpu_goal in cases:
        peer_best, tool_best = None, None
        for _ in range(args.runs):
            for name in os.listdir(work):
                if name.startswith(("peer.", "tool.")):
                    os.remove(os.path.join(work, name))
            p = run(peer_command, work)
            t = run(tool_command, work)
            peer_best = p if peer_best is None else (min(peer_best[0], p[0]), min(peer_best[1], p[1]))
            tool_best = t if tool_best is None else (min(tool_best[0], t[0]), min(tool_best[1], t[1]))
        wall_ratio, cpu_ratio = tool_best[0] / peer_best[0], tool_best[1] / peer_best[1]
        goals = []
        if wall_goal is not None:
            goals.append(f"wall ≤ {wall_goal}×" + ("" if wall_ratio <= wall_goal else " MISSED"))
            missed += wall_ratio > wall_goal
        if cpu_goal is not None:
            goals.append(f"CPU ≤ {cpu_goal}×" + ("" if cpu_ratio <= cpu_goal else " MISSED"))
            missed += cpu_ratio > cpu_goal
        sizes = [sum(os.path.getsize(os.path.join(work, name)) for name in os.listdir(work) if name.startswith(prefix))
                 / 1e6 for prefix in ("peer.", "tool.")]
        print(f"| {what} | {peer} | {peer_best[0]:.2f} / {peer_best[1]:.2f} s | {tool_best[0]:.2f} / "
              f"{tool_best[1]:.2f} s | {wall_ratio:.2f}× | {cpu_ratio:.2f}× | {sizes[0]:.0f} / {sizes[1]:.0f} | "
              f"{', '.join(goals) or '–'} |", flush=True)
    if missed:
        print(f"{missed} goal(s) missed on this run; the machine's other work counts in the figures")
    if not args.work:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
