#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from the
# seeds in tests/fuzz/corpus/<target> (copied, so the repository is not changed),
# and prints how many inputs each ran. Any crash or broken property fails the run.
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in engine plugin tool; do
    work=$(mktemp -d)
    cp "$root/tests/fuzz/corpus/$target/"* "$work/"
    extra=()
    export ASAN_OPTIONS=detect_leaks=1
    if [ "$target" = tool ]; then
        # The tool prints its messages; keep the log to the fuzzer's own lines.
        # Leaks are the address-sanitized test suite's to find: checking them after
        # every input would slow the tool's runs several times over.
        extra=(-close_fd_mask=3)
        export ASAN_OPTIONS=detect_leaks=0
    fi
    log=$work/log
    if ! "$build/bin/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
        -print_final_stats=1 "${extra[@]}" "$work" > "$log" 2>&1; then
        cat "$log"
        echo "fuzz target $target failed" >&2
        exit 1
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz target $target: $runs inputs in ${seconds}s, no failure"
    rm -rf "$work"
done
