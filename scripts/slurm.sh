#!/usr/bin/env bash
# A private Slurm cluster of one node, for the farm's tests and for trying
# `drelmo submit` on one machine. Everything it has, its configuration, state,
# spool, logs and munge key, lives under FOLDER; it listens on 127.0.0.1 only, on
# ports no one else listens on, and its daemons are started and stopped by the
# process ids in FOLDER's pid files. Runs as root.
#   scripts/slurm.sh up FOLDER      starts munged, slurmctld and slurmd; prints the
#                                   line that points Slurm's commands at it
#   scripts/slurm.sh down FOLDER    cancels its jobs and stops its daemons
# Environment for `up`: SLURM_CPUS (the node's CPUs, default: every core),
# SLURM_CRED_EXPIRE (seconds a requeued task waits for its old credential,
# default 120) and SLURM_KILL_WAIT (seconds between SIGTERM and SIGKILL, default 10).
set -euo pipefail

usage() { echo "usage: $0 up|down FOLDER" >&2; exit 2; }
[ $# -eq 2 ] || usage
verb=$1
[ "$verb" = up ] || [ "$verb" = down ] || usage
if [ "$verb" = down ] && [ ! -d "$2" ]; then exit 0; fi
mkdir -p "$2"
folder=$(cd "$2" && pwd)
conf=$folder/slurm.conf
export SLURM_CONF=$conf

say() { echo "slurm.sh: $*" >&2; }

# The process id of a pid file, if that process still runs.
running_pid() {
    local pid
    [ -f "$1" ] || return 1
    pid=$(cat "$1" 2>/dev/null) || return 1
    [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# Stops the process of a pid file with SIGTERM, then SIGKILL after 10 seconds.
stop_pid_file() {
    local pid i
    pid=$(running_pid "$1") || { rm -f "$1"; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; sleep 0.2; fi
    rm -f "$1"
}

# A TCP port that nothing on this machine listens on, nor the ports given.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 30000))
        [[ " $* " == *" $port "* ]] && continue
        ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
    done
}

write_config() {
    local ctld_port=$1 slurmd_port=$2 cpus=${SLURM_CPUS:-$(nproc)}
    cat > "$conf" <<EOF
# A one-node cluster on 127.0.0.1, written by scripts/slurm.sh.
ClusterName=drelmo
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$folder/munge/munge.socket.2,cred_expire=${SLURM_CRED_EXPIRE:-120}
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd.pid
SlurmctldLogFile=$folder/log/slurmctld.log
SlurmdLogFile=$folder/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SchedulerType=sched/backfill
SchedulerParameters=bf_interval=1,sched_interval=1
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# The node has the CPUs written here even where the machine has fewer (a test's 4
# on a 2-core machine), instead of being refused as smaller than configured.
SlurmdParameters=config_overrides
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
ReturnToService=2
MinJobAge=300
KillWait=${SLURM_KILL_WAIT:-10}
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=farm Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}

# munged wants every folder above its socket searchable by all.
check_searchable() {
    local dir=$folder
    while [ "$dir" != / ]; do
        if [ "$(( 0$(stat -c %a "$dir") & 01 ))" -eq 0 ]; then
            say "munged needs $dir searchable by all (chmod o+x), for its socket below it"
            return 1
        fi
        dir=$(dirname "$dir")
    done
}

start_munge() {
    check_searchable || return 1
    install -d -m 700 "$folder/etc"
    install -d -m 755 "$folder/munge"
    if [ ! -f "$folder/etc/munge.key" ]; then
        (umask 077; dd if=/dev/urandom of="$folder/etc/munge.key" bs=1024 count=1 status=none)
    fi
    chmod 400 "$folder/etc/munge.key"
    munged --socket="$folder/munge/munge.socket.2" --key-file="$folder/etc/munge.key" \
        --pid-file="$folder/munged.pid" --log-file="$folder/log/munged.log" --seed-file="$folder/munge/munged.seed"
}

wait_for_node() {
    local i state
    for ((i = 0; i < 300; i++)); do
        state=$(sinfo -h -N -o %t 2>/dev/null || true)
        [[ $state == idle* || $state == mix* || $state == alloc* ]] && return 0
        sleep 0.1
    done
    say "the node did not come up; see $folder/log"
    return 1
}

up() {
    if running_pid "$folder/slurmctld.pid" >/dev/null; then say "already up in $folder"; return 1; fi
    chmod 755 "$folder"
    install -d -m 700 "$folder/state" "$folder/spool" "$folder/log"
    local ctld_port slurmd_port
    ctld_port=$(free_port)
    slurmd_port=$(free_port "$ctld_port")
    write_config "$ctld_port" "$slurmd_port"
    start_munge || { say "munged did not start; see $folder/log/munged.log"; return 1; }
    slurmctld -c -f "$conf" || { say "slurmctld did not start; see $folder/log/slurmctld.log"; down; return 1; }
    slurmd -N localhost -f "$conf" || { say "slurmd did not start; see $folder/log/slurmd.log"; down; return 1; }
    wait_for_node || { down; return 1; }
    echo "export SLURM_CONF=$conf"
}

down() {
    if running_pid "$folder/slurmctld.pid" >/dev/null && running_pid "$folder/slurmd.pid" >/dev/null; then
        # Jobs first, while slurmd is there to end their processes.
        scancel --full --quiet --state=PENDING 2>/dev/null || true
        scancel --full --quiet 2>/dev/null || true
        local i
        for ((i = 0; i < 300; i++)); do
            [ -z "$(squeue -h -t R,CG,S -o %i 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    stop_pid_file "$folder/slurmd.pid"
    stop_pid_file "$folder/slurmctld.pid"
    stop_pid_file "$folder/munged.pid"
}

"$verb"
