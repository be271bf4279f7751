#!/usr/bin/env bash
# Threads against the size of the grid, on a machine as it is and with a
# load added: a grid of 90 000 cells at the default thread count and at
# nprocs=1, and 20 such tiles run one after another (at the default and at
# nprocs=1) and eight at a time with xargs -P8 at nprocs=1. The load is one
# busy loop per processor, started by this script and ended when it ends.
# With BASELINE, each run of uflen alternates with one of the baseline
# binary (an earlier version), so both see the same machine. The table
# shows medians of wall-clock seconds over RUNS runs, with the load average
# when the case began.
#
# usage: bench/threads.sh [BUILD_DIR] [WORK_DIR]
#   RUNS=9          runs per case
#   UFLEN=path      the uflen binary (default BUILD_DIR/src/uflen)
#   BASELINE=path   an earlier uflen binary, measured alternately
#   LOAD=n          busy loops of the loaded cases (default: the processors)
set -euo pipefail

build=${1:-build}
work=${2:-$build/bench-threads}
runs=${RUNS:-9}
uflen=${UFLEN:-$build/src/uflen}
generate=$build/drainage/generate_fdir
load=${LOAD:-$(nproc)}

baseline=${BASELINE:-}
for tool in "$uflen" "$generate" $baseline; do
    [ -x "$tool" ] || { echo "missing $tool: run make build first" >&2; exit 1; }
done
mkdir -p "$work/tiles" "$work/out"

tile() { echo "$work/tiles/tile_$1.tif"; }
for seed in $(seq 1 20); do
    [ -f "$(tile "$seed")" ] ||
        "$generate" --rows 300 --cols 300 --seed "$seed" --encoding power2 "$(tile "$seed")" >/dev/null
done
grid=$(tile 1)

busy=()
stop_load() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()
}
trap stop_load EXIT
start_load() {
    for _ in $(seq 1 "$load"); do
        (while :; do :; done) &
        busy+=("$!")
    done
    sleep 1
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Wall seconds of one command, its output thrown away; a failure ends the script.
seconds() {
    local start end
    start=$(now)
    "$@" >/dev/null 2>"$work/last.err" || { echo "failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
    end=$(now)
    echo "$end - $start" | bc -l
}

# Each case runs the binary in $binary.
one_grid() { "$binary" input="$grid" output="$work/out/one.tif" --overwrite --quiet "$@"; }
serial_tiles() {
    for seed in $(seq 1 20); do
        "$binary" input="$(tile "$seed")" output="$work/out/tile_$seed.tif" --overwrite --quiet "$@"
    done
}
parallel_tiles() {
    seq 1 20 | xargs -P8 -I{} "$binary" input="$work/tiles/tile_{}.tif" \
        output="$work/out/tile_{}.tif" --overwrite --quiet nprocs=1
}

case_row() {
    local machine=$1 name=$2
    shift 2
    local loadavg times=() baseline_times=()
    loadavg=$(cut -d' ' -f1 /proc/loadavg)
    for _ in $(seq 1 "$runs"); do
        binary=$uflen
        times+=("$(seconds "$@")")
        if [ -n "$baseline" ]; then
            binary=$baseline
            baseline_times+=("$(seconds "$@")")
        fi
    done
    local base="-"
    [ -n "$baseline" ] && base=$(printf '%.3f' "$(printf '%s\n' "${baseline_times[@]}" | median)")
    printf '%-7s %-38s %8.3f %9s %6s\n' "$machine" "$name" \
        "$(printf '%s\n' "${times[@]}" | median)" "$base" "$loadavg"
}

printf '%-7s %-38s %8s %9s %6s\n' machine case seconds baseline load
for machine in as-is loaded; do
    [ "$machine" = loaded ] && start_load
    case_row "$machine" "90k cells, default threads" one_grid
    case_row "$machine" "90k cells, nprocs=1" one_grid nprocs=1
    case_row "$machine" "20 tiles serially, default threads" serial_tiles
    case_row "$machine" "20 tiles serially, nprocs=1" serial_tiles nprocs=1
    case_row "$machine" "20 tiles, xargs -P8, nprocs=1" parallel_tiles
done
