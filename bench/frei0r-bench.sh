#!/usr/bin/env bash
# The frei0r bridge's cost in ffmpeg: 3840x2160 test frames through frei0r=drelmo
# against the same pipeline without it, per frame, the best of RUNS runs. With the
# Drelmo benchmark built (make bench), its Premiere Pro 8-bit render of the same
# settings on all threads is printed beside, as the effect's own cost.
#   bench/frei0r-bench.sh [BUILD_DIR] [FRAMES] [RUNS]
set -euo pipefail
build=${1:-build}
frames=${2:-100}
runs=${3:-5}
export FREI0R_PATH="$build/frei0r-1"
# The benchmark's contrast look: Quality 4, Contrast 40, Pivot 110,100,90, width 0.8.
params="0.75|0.5|0.1|0.1|0.7|#6e645a|0.7997997997997998"

best() {  # seconds for the fastest of $runs runs of ffmpeg with this filter chain
    local fastest=
    for _ in $(seq "$runs"); do
        local start end took
        start=$(date +%s.%N)
        ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=3840x2160 -frames:v "$frames" -vf "$1" -f null -
        end=$(date +%s.%N)
        fastest=$(awk -v s="$start" -v e="$end" -v f="$fastest" 'BEGIN { t = e - s; print (f == "" || t < f) ? t : f }')
    done
    echo "$fastest"
}

for format in rgba bgra; do
    plain=$(best "format=$format")
    bridged=$(best "format=$format,frei0r=drelmo:$params")
    awk -v f="$format" -v p="$plain" -v b="$bridged" -v n="$frames" 'BEGIN {
        printf "%s: format=%s alone %.2f ms/frame, with frei0r=drelmo %.2f ms/frame, the bridge %.2f ms/frame\n",
               f, f, p * 1000 / n, b * 1000 / n, (b - p) * 1000 / n }'
done

bench_binary="${build}-bench/bin/drelmo_bench"
if [ -x "$bench_binary" ]; then
    threads=$(nproc)
    "$bench_binary" --benchmark_filter="Render/PPro_BGRA_8u/2160p/threads:$threads/contrast" --benchmark_min_time=1
fi
