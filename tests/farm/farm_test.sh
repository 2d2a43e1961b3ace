#!/usr/bin/env bash
# drelmo submit on a private one-node Slurm cluster (scripts/slurm.sh), started and
# stopped here: a 1920x1080 OpenEXR sequence rendered as a job array equals one
# render of it byte for byte, also when a task is cancelled midway and requeued or
# its drelmo is killed outright mid-frame; a ProRes 4444 movie with sound rendered
# in parts and joined equals one render frame for frame and sound packet for
# packet, also with a task cancelled and requeued; usage mistakes (a long-GOP
# codec among them) submit nothing; a frame lost before the check job fails the
# wait, naming it, as does a part lost before the join (and the same render
# submitted again renders only that part). Afterwards no daemon of the
# cluster runs and none of its ports is listened on.
#   tests/farm/farm_test.sh DRELMO MODULE SLURM_SH
# Exits 77 (skipped) where Slurm cannot run here: not root, or no slurmctld.
set -euo pipefail

tool=$1 module=$2 slurm_sh=$3
frames=100 chunk=10

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the private cluster's daemons run as root"
command -v slurmctld >/dev/null && command -v munged >/dev/null || skip "slurm-wlm or munge is not installed"

work=$(mktemp -d /tmp/drelmo-farm-test.XXXXXX)
chmod 755 "$work"  # munged's socket is below it
cluster=$work/cluster
failed=1
finish() {
    local status=$?
    "$slurm_sh" down "$cluster" >/dev/null 2>&1 || true
    if [ "$failed" -eq 0 ] && [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "the test's files are kept in $work"; fi
}
trap finish EXIT
# Stopped from outside (a time limit), the cluster still goes.
trap 'exit 143' TERM INT HUP
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits, polling, for a condition given as a command; fails after a bound that only
# a hung cluster reaches.
wait_until() {
    local what=$1 i
    shift
    for ((i = 0; i < 3000; i++)); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    fail "gave up waiting for $what"
}

drelmo() { "$tool" --plugin "$module" "$@"; }

queue_empty() { [ -z "$(squeue -h -o %i)" ]; }
# Whether squeue lists the job (or array task), in one of the states given.
job_gone() {  # job, [states]
    [ -z "$(squeue -h --jobs="$1" ${2:+-t "$2"} -o %i 2>/dev/null)" ]
}

# --- the cluster ----------------------------------------------------------------
SLURM_CPUS=4 SLURM_CRED_EXPIRE=10 SLURM_KILL_WAIT=5 "$slurm_sh" up "$cluster" > "$work/up.txt" 2>&1 ||
    { cat "$work/up.txt"; skip "slurmctld or slurmd would not start here (see above)"; }
export SLURM_CONF=$cluster/slurm.conf
ports=$(sed -n 's/^Slurm\(ctld\|d\)Port=//p' "$SLURM_CONF")
for port in $ports; do
    listeners=$(ss -Htln "sport = :$port" | awk '{print $4}')
    [ "$listeners" = "127.0.0.1:$port" ] || fail "port $port is listened on as '$listeners', not 127.0.0.1 only"
done
[ "$(stat -c %a "$cluster/etc")" = 700 ] && [ "$(stat -c %a "$cluster/etc/munge.key")" = 400 ] ||
    fail "the munge key is not private"

# --- the input: frames carrying a capture date, which renders keep --------------
mkdir "$work/source" "$work/in"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v $frames -pix_fmt gbrpf32le -c:v exr \
    -format 1 -compression 3 -start_number 1 "$work/source/shot.%04d.exr"
drelmo render "$work/source/shot.####.exr" -o "$work/in/shot.####.exr" -q
grade=(--contrast 35 --pivot 100,110,120 --highlights-rolloff 0.2)
mkdir "$work/single"
start=$(date +%s.%N)
drelmo render "$work/in/shot.####.exr" -o "$work/single/graded.####.exr" "${grade[@]}" --threads 4 -q
echo "one render of $frames frames on 4 threads: $(echo "$(date +%s.%N) - $start" | bc) s"

# A movie with alpha, sound, a start timecode, chapters and a title.
printf ';FFMETADATA1\ntitle=Reel one\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=800\ntitle=Open\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=800\nEND=2000\ntitle=Close\n' > "$work/meta.txt"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=24:duration=2,format=yuva444p10le \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -i "$work/meta.txt" -map 0:v -map 1:a \
    -map_metadata 2 -map_chapters 2 -timecode 01:00:00:00 -c:v prores_ks -profile:v 4444 -c:a pcm_s24le "$work/in/reel.mov"
start=$(date +%s.%N)
drelmo render "$work/in/reel.mov" -o "$work/single/reel.mov" "${grade[@]}" --threads 4 -q
echo "one render of the 48-frame movie on 4 threads: $(echo "$(date +%s.%N) - $start" | bc) s"

# A movie's frames decoded, its sound's packets as stored, its tags and chapters.
movie_contents() {  # movie
    ffmpeg -v error -i "$1" -map 0:v -f framemd5 -
    ffmpeg -v error -i "$1" -map 0:a -c copy -f framemd5 -
    ffprobe -v error -show_entries format_tags:stream_tags:chapter -of compact "$1"
}
movie_same_as_single() {  # movie
    cmp -s <(movie_contents "$work/single/reel.mov") <(movie_contents "$1") ||
        fail "$1 differs from the single render: $(diff <(movie_contents "$work/single/reel.mov") <(movie_contents "$1") | head -5)"
}

same_as_single() {  # folder
    local f
    for ((f = 1; f <= frames; f++)); do
        printf -v n %04d "$f"
        cmp -s "$work/single/graded.$n.exr" "$1/graded.$n.exr" || fail "frame $f in $1 differs from the single render"
    done
}

temporaries() { find "$1" -maxdepth 1 -name '.graded.*.drelmo-*' | wc -l; }

# Submits in the background with --wait; sets the globals pid, array and check.
submit_waiting() {  # folder, more arguments...
    local out=$1
    shift
    mkdir -p "$out"
    rm -f "$out.stdout"
    drelmo submit "$work/in/shot.####.exr" -o "$out/graded.####.exr" "${grade[@]}" --chunk $chunk \
        --max-running 4 --wait "$@" > "$out.stdout" 2> "$out.stderr" &
    pid=$!
    wait_until "the job ids" test -s "$out.stdout"
    read -r array check < "$out.stdout"
}

# The waiting submission's exit status, into the global status.
finished() {
    status=0
    wait "$pid" || status=$?
}

# Frames of task K that are on disk.
task_frames_done() {  # folder, task
    local f done=0
    for ((f = $2 * chunk + 1; f <= ($2 + 1) * chunk; f++)); do
        printf -v n %04d "$f"
        [ -e "$1/graded.$n.exr" ] && done=$((done + 1))
    done
    echo "$done"
}

# --- usage mistakes submit nothing ----------------------------------------------
mkdir "$work/usage" "$work/existing"
: > "$work/existing/graded.0003.exr"
: > "$work/existing/graded.0003.exr.mov"
in=$work/in/shot.####.exr out=$work/usage/graded.####.exr
# expected status | what the message says | arguments
while IFS='|' read -r expected said args; do
    [ -n "$expected" ] || continue
    eval "set -- $args"
    status=0
    drelmo submit "$@" > "$work/usage.out" 2> "$work/usage.err" || status=$?
    [ "$status" -eq "$expected" ] || fail "submit $args exited $status, not $expected: $(cat "$work/usage.err")"
    grep -q -- "$said" "$work/usage.err" || fail "submit $args did not say '$said': $(cat "$work/usage.err")"
    queue_empty || fail "submit $args submitted $(squeue -h -o %i)"
    [ -z "$(ls -A "$work/usage")" ] || fail "submit $args wrote into the output folder: $(ls -A "$work/usage")"
done <<EOF
2|outside its valid range|"$in" -o "$out" --contrast 500
2|--frames|"$in" -o "$out" --frames 1-x
2|--chunk|"$in" -o "$out" --chunk 0
2|--cpus-per-task, not --threads|"$in" -o "$out" --threads 4
2|--max-running|"$in" -o "$out" --max-running -1
2|for movies|"$in" -o "$out" --codec prores_ks
2|a farm renders sequences|"$work/in/shot.0001.exr" -o "$work/usage/one.exr"
2|xyz|"$in" -o "$work/usage/graded.####.xyz"
2|--skip-existing to keep them|"$in" -o "$work/existing/graded.####.exr"
2|--output is required|"$in"
1|nowhere|"$in" -o "$work/nowhere/graded.####.exr"
2|renders on one machine|"$in" -o "$work/usage/graded.mov"
2|predicts frames from one another|"$work/in/reel.mov" -o "$work/usage/reel.mov" --codec libx264
2|give it a fixed quality|"$work/in/reel.mov" -o "$work/usage/reel.avi" --codec mjpeg
2|--keep-partial|"$work/in/reel.mov" -o "$work/usage/reel.mov" --keep-partial
2|has 48 frames|"$work/in/reel.mov" -o "$work/usage/reel.mov" --frames 50-60
2|--skip-existing to keep it|"$work/in/reel.mov" -o "$work/existing/graded.0003.exr.mov"
EOF
status=0
drelmo submit "$in" -o "$out" --sbatch-opt=--no-such-option > /dev/null 2> "$work/usage.err" || status=$?
[ "$status" -eq 1 ] && grep -q "sbatch failed" "$work/usage.err" || fail "an option sbatch refuses: status $status"
queue_empty || fail "a refused sbatch option left a job"
[ -z "$(ls -A "$work/usage")" ] || fail "a refused sbatch option left files: $(ls -AR "$work/usage")"

# --- a submission equals one render; a folder name is only a name ----------------
plain="$work/out 'q' \$(touch $work/INJECTED)"
start=$(date +%s.%N)
submit_waiting "$plain"
finished
echo "the same as $((frames / chunk)) tasks, 4 at a time: $(echo "$(date +%s.%N) - $start" | bc) s"
[ "$status" -eq 0 ] || { cat "$plain.stderr"; fail "submit --wait exited $status"; }
grep -q "frames done" "$plain.stderr" || fail "--wait showed no progress"
[ ! -e "$work/INJECTED" ] || fail "a folder name ran as a command"
same_as_single "$plain"
[ "$(ls "$plain/drelmo-farm"/render-"$array"_*.log | wc -l)" -eq 10 ] || fail "not 10 tasks"
grep -q "all $frames frames written whole" "$plain/drelmo-farm/check-$check.log" || fail "the check job did not pass"

# --- a task cancelled mid-chunk and requeued renders only what is missing --------
cancelled=$work/cancelled
submit_waiting "$cancelled"
mid_chunk_task() {
    local k
    for k in $(squeue -h --jobs="$array" -t R -o %K); do
        [[ $k =~ ^[0-9]+$ ]] || continue
        done=$(task_frames_done "$cancelled" "$k")
        # A task has up to three frames in hand (read, rendered, written), so it is
        # stopped while more than that are left.
        if [ "$done" -ge 1 ] && [ "$done" -le $((chunk - 4)) ]; then task=$k; return 0; fi
    done
    return 1
}
wait_until "a task midway through its chunk" mid_chunk_task
scancel "${array}_$task"
wait_until "the cancelled task to end" job_gone "${array}_$task" R,CG
scontrol requeue "${array}_$task"
finished
[ "$status" -eq 0 ] || { cat "$cancelled.stderr"; fail "submit --wait exited $status after a requeue"; }
log=$cancelled/drelmo-farm/render-${array}_$task.log
grep -q "interrupted by SIGTERM" "$log" || fail "task $task was not stopped mid-chunk: $(cat "$log")"
grep -Eq "[1-9] skipped" "$log" || fail "the requeued task did not skip its done frames: $(cat "$log")"
[ "$(temporaries "$cancelled")" -eq 0 ] || fail "the cancelled task left a temporary: $(ls -a "$cancelled")"
same_as_single "$cancelled"

# --- a task's drelmo killed outright mid-frame leaves no temporary once requeued --
killed=$work/killed
submit_waiting "$killed"
temporary_pid() {  # the process of a temporary that a task of the array is writing
    local name p
    for name in $(find "$killed" -maxdepth 1 -name '.graded.*.drelmo-*' -printf '%f\n'); do
        p=${name#*.drelmo-}
        p=${p%%-*}
        if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "SLURM_ARRAY_JOB_ID=$array"; then
            victim=$p
            task=$(tr '\0' '\n' < "/proc/$p/environ" | sed -n 's/^SLURM_ARRAY_TASK_ID=//p')
            return 0
        fi
    done
    return 1
}
wait_until "a task writing a frame" temporary_pid
kill -KILL "$victim"
wait_until "the killed task to end" job_gone "${array}_$task" R,CG
[ "$(temporaries "$killed")" -ge 1 ] || fail "the kill did not land mid-frame (no temporary left by it)"
scontrol requeue "${array}_$task"
finished
[ "$status" -eq 0 ] || { cat "$killed.stderr"; fail "submit --wait exited $status after a kill"; }
[ "$(temporaries "$killed")" -eq 0 ] || fail "a temporary is left after the re-run: $(ls -a "$killed")"
# Whichever task writes into the folder next removes it, the requeued one or another.
grep -q "removed 1 temporary .*drelmo-$victim-" "$killed"/drelmo-farm/render-*.log ||
    fail "no task said it removed the temporary of the killed run $victim"
same_as_single "$killed"

# --- a movie in parts equals one render; a task cancelled and requeued too -------
# Submits the movie in the background with --wait; sets pid, array and check.
submit_movie() {  # folder, more arguments...
    local out=$1
    shift
    mkdir -p "$out"
    rm -f "$out.stdout"
    drelmo submit "$work/in/reel.mov" -o "$out/reel.mov" "${grade[@]}" --chunk 5 --max-running 4 --wait "$@" \
        > "$out.stdout" 2> "$out.stderr" &
    pid=$!
    wait_until "the job ids" test -s "$out.stdout"
    read -r array check < "$out.stdout"
}
movie=$work/movie
start=$(date +%s.%N)
submit_movie "$movie"
finished
echo "the movie as 10 parts, 4 at a time, and their join: $(echo "$(date +%s.%N) - $start" | bc) s"
[ "$status" -eq 0 ] || { cat "$movie.stderr"; fail "submit --wait of the movie exited $status"; }
grep -q "48 frames joined from 10 parts" "$movie.stderr" || fail "the movie was not joined: $(cat "$movie.stderr")"
movie_same_as_single "$movie/reel.mov"
[ -z "$(find "$movie/drelmo-farm" -name '*.parts-*')" ] || fail "the parts were left after the join"

requeued=$work/movie-requeued
submit_movie "$requeued"
running_task() {
    task=$(squeue -h --jobs="$array" -t R -o %K | grep -E '^[0-9]+$' | head -1)
    [ -n "$task" ]
}
wait_until "a running task of the movie" running_task
scancel "${array}_$task"
wait_until "the cancelled task to end" job_gone "${array}_$task" R,CG
scontrol requeue "${array}_$task"
finished
[ "$status" -eq 0 ] || { cat "$requeued.stderr"; fail "submit --wait of the movie exited $status after a requeue"; }
movie_same_as_single "$requeued/reel.mov"

# --- a part lost before the join: the wait fails, naming it ----------------------
partless=$work/movie-partless
submit_movie "$partless"
scontrol hold "$check"
wait_until "the movie's array to end" job_gone "$array"
part=$(find "$partless/drelmo-farm" -name part-00003.nut)
rm "$part"
scontrol release "$check"
finished
[ "$status" -eq 1 ] || fail "submit --wait exited $status with a part missing, not 1"
grep -q "frames 11-15: .*part-00003.nut is missing" "$partless.stderr" || fail "the part is not named: $(cat "$partless.stderr")"
[ ! -e "$partless/reel.mov" ] || fail "a movie was written without its third part"
# The same render submitted again renders only the part that is missing.
submit_movie "$partless"
finished
[ "$status" -eq 0 ] || { cat "$partless.stderr"; fail "the movie submitted again exited $status"; }
[ "$(cat "$partless"/drelmo-farm/render-"$array"_*.log | grep -c "left as it is")" -eq 9 ] ||
    fail "the submission again did not keep the 9 parts there: $(cat "$partless"/drelmo-farm/render-"$array"_*.log)"
movie_same_as_single "$partless/reel.mov"

# --- a frame lost before the check job: the wait fails, naming it ----------------
lost=$work/lost
submit_waiting "$lost"
scontrol hold "$check"
wait_until "the array to end" job_gone "$array"
rm "$lost/graded.0007.exr"
: > "$lost/graded.0012.exr"
scontrol release "$check"
finished
[ "$status" -eq 1 ] || fail "submit --wait exited $status with frames missing, not 1"
grep -q "frame 7: .*graded.0007.exr is missing" "$lost.stderr" || fail "frame 7 is not named: $(cat "$lost.stderr")"
grep -q "frame 12: .*graded.0012.exr does not read" "$lost.stderr" || fail "frame 12 is not named"
grep -q "2 of $frames frames missing" "$lost/drelmo-farm/check-$check.log" || fail "the check job did not fail"
[[ $(scontrol show job "$check") == *JobState=FAILED* ]] || fail "the check job did not end FAILED"

# --- the cluster goes ------------------------------------------------------------
pids=$(cat "$cluster"/*.pid)
"$slurm_sh" down "$cluster"
for p in $pids; do kill -0 "$p" 2>/dev/null && fail "process $p of the cluster still runs"; done
for port in $ports; do [ -z "$(ss -Htln "sport = :$port")" ] || fail "port $port is still listened on"; done
failed=0
echo "PASSED"
