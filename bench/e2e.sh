#!/usr/bin/env bash
# End-to-end benchmark: uflen on generated flow direction GeoTIFFs of 10, 100
# and 1000 million cells, at one thread and at all processors, against the
# I/O floor of the same run (gdal_translate of the input to Float32 with the
# creation options of our output). Prints each stage's time, the total, the
# ratio total / floor and the peak resident memory per cell, and checks that
# the outputs of both thread counts hold identical cells. On a virtual
# machine the share of CPU time that the host took away during each run
# (steal) is printed too: where it is high, the times of that row say more
# about the host's other guests than about the program.
#
# usage: bench/e2e.sh [BUILD_DIR] [SIZES...]   sizes in millions of cells
set -euo pipefail

build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10 100 1000)

uflen=$build/src/uflen
generate=$build/drainage/generate_fdir
data=$build/bench-data
mkdir -p "$data"
for tool in "$uflen" "$generate"; do
    [ -x "$tool" ] || { echo "missing $tool: run make build first" >&2; exit 1; }
done
command -v gdal_translate >/dev/null || { echo "missing gdal_translate (gdal-bin)" >&2; exit 1; }

# Peak resident set in KiB and wall seconds of a command, from GNU time.
timed() {
    local log=$1; shift
    /usr/bin/time -v "$@" 2>"$log" >/dev/null
}
peak_kib() { sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$1"; }
wall_seconds() {
    sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'
}
stage() { sed -n "s/^$2: \([0-9.]*\) seconds$/\1/p" "$1"; }

# Total and stolen CPU ticks of the machine so far, and the stolen share in
# percent between two such readings.
cpu_ticks() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9 }' /proc/stat; }
steal_percent() {
    awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
        t = y[1] - x[1]; printf "%.0f", (t > 0 ? 100 * (y[2] - x[2]) / t : 0) }'
}

# Same cells in two rasters (their metadata, such as the history, differs):
# the raw Float32 cells of both compared byte for byte.
same_cells() {
    gdal_translate -q -of ENVI "$1" "$data/a.raw" && gdal_translate -q -of ENVI "$2" "$data/b.raw"
    local status=0
    cmp -s "$data/a.raw" "$data/b.raw" || status=1
    rm -f "$data"/a.raw* "$data"/b.raw* "$data"/a.hdr "$data"/b.hdr
    return $status
}

procs=$(nproc)
printf 'machine: %s cores, %s GiB memory\n' "$procs" "$(awk '/MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo)"
printf '%8s %7s %8s %8s %8s %8s %8s %7s %10s %6s %7s %7s\n' \
    "Mcells" "threads" "input" "compute" "output" "total" "floor" "ratio" "bytes/cell" "same" \
    "steal%" "fsteal%"

for mcells in "${sizes[@]}"; do
    side=$(awk -v m="$mcells" 'BEGIN { printf "%d", sqrt(m * 1e6) + 0.5 }')
    input=$data/fdir_${mcells}M.tif
    if [ ! -f "$input" ]; then
        echo "generating $input ($side x $side)" >&2
        "$generate" --rows "$side" --cols "$side" --seed 1 --encoding power2 --nodata-fraction 0.05 "$input" >&2
    fi
    cells=$((side * side))

    before=$(cpu_ticks)
    timed "$data/floor.log" gdal_translate -q -ot Float32 -co TILED=YES -co COMPRESS=DEFLATE \
        -co ZLEVEL=1 -co BIGTIFF=IF_SAFER -co NUM_THREADS=ALL_CPUS "$input" "$data/floor.tif"
    floor=$(wall_seconds "$data/floor.log")
    floor_steal=$(steal_percent "$before" "$(cpu_ticks)")
    rm -f "$data/floor.tif"

    for threads in 1 "$procs"; do
        out=$data/uflen_${mcells}M_$threads.tif
        before=$(cpu_ticks)
        timed "$data/run.log" "$uflen" input="$input" output="$out" nprocs="$threads" --overwrite
        steal=$(steal_percent "$before" "$(cpu_ticks)")
        total=$(stage "$data/run.log" "Total elapsed time")
        printf '%8s %7s %8.2f %8.2f %8.2f %8.2f %8.2f %7.2f %10.2f' "$mcells" "$threads" \
            "$(stage "$data/run.log" "Input time for flow direction")" \
            "$(stage "$data/run.log" "Computation time for upstream flow length")" \
            "$(stage "$data/run.log" "Output time for upstream flow length")" \
            "$total" "$floor" "$(awk -v t="$total" -v f="$floor" 'BEGIN { print t / f }')" \
            "$(awk -v k="$(peak_kib "$data/run.log")" -v c="$cells" 'BEGIN { print k * 1024 / c }')"
        if [ "$threads" = 1 ]; then
            same="-"
        elif same_cells "$data/uflen_${mcells}M_1.tif" "$out"; then
            same="yes"
        else
            same="NO"
        fi
        printf ' %6s %7s %7s\n' "$same" "$steal" "$floor_steal"
    done
    rm -f "$data"/uflen_"${mcells}"M_*.tif
done
