#!/usr/bin/env bash
# uflen-mpi against uflen on one machine: a generated flow direction GeoTIFF
# of ROWS x COLS cells, uflen at 16 threads against uflen-mpi at 2 x 8,
# 4 x 4 and 8 x 2 (ranks x threads): wall time, computation time, rounds of
# chain value exchange, bytes sent and the peak resident memory of a rank;
# then the rounds and bytes for 16, 64 and 256 ranks on the same grid (ranks
# sharing the cores, one thread each: only the counts matter there). Checks
# that every output holds the cells of uflen's.
#
# usage: bench/mpi_benchmark.sh [BUILD_DIR] [ROWS] [COLS]   (default 10000 x 10000)
#        RANKS="16 64" bench/mpi_benchmark.sh ...   other rank counts for the counts
set -euo pipefail

build=${1:-build}
rows=${2:-10000}
cols=${3:-10000}
uflen=$build/src/uflen
uflen_mpi=$build/src/uflen-mpi
generate=$build/drainage/generate_fdir
data=$build/bench-data
mkdir -p "$data"
for tool in "$uflen" "$uflen_mpi" "$generate"; do
    [ -x "$tool" ] || { echo "missing $tool: run make build first" >&2; exit 1; }
done
command -v mpiexec >/dev/null || { echo "missing mpiexec (make deps installs openmpi-bin)" >&2; exit 1; }
# Benchmarks may run as root on build machines.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

input=$data/fdir_${rows}x${cols}.tif
[ -f "$input" ] || "$generate" --rows "$rows" --cols "$cols" --seed 1 --encoding power2 "$input"

stage() { sed -n "s/^$2: \([0-9.]*\) seconds$/\1/p" "$1"; }

reference=$data/uflen_ref.tif
log=$data/uflen.log
/usr/bin/time -f "peak %M KiB" "$uflen" input="$input" output="$reference" nprocs=16 --overwrite 2>"$log"
printf '%-22s %9s %9s %8s %14s %12s\n' run total_s compute_s rounds bytes_sent peak_MiB
printf '%-22s %9s %9s %8s %14s %12s\n' "uflen 16 threads" "$(stage "$log" 'Total elapsed time')" \
    "$(stage "$log" 'Computation time for upstream flow length')" - - \
    "$(($(sed -n 's/^peak \([0-9]*\) KiB$/\1/p' "$log") / 1024))"

run_mpi() {
    local ranks=$1 threads=$2 output=$data/uflen_mpi_$1x$2.tif log=$data/uflen_mpi_$1x$2.log
    mpiexec --oversubscribe --bind-to none -n "$ranks" "$uflen_mpi" input="$input" output="$output" \
        nprocs="$threads" --overwrite --verbose 2>"$log"
    local counts peak
    counts=$(sed -n 's/.*rounds of chain value exchange: \([0-9]*\), bytes sent: \([0-9]*\)$/\1 \2/p' "$log")
    peak=$(sed -n 's/^Peak memory of a rank: \([0-9]*\) bytes$/\1/p' "$log")
    local check="same cells"
    cmp -s <(gdalinfo -checksum "$reference" | grep Checksum) <(gdalinfo -checksum "$output" | grep Checksum) ||
        check="CELLS DIFFER"
    printf '%-22s %9s %9s %8s %14s %12s  %s\n' "uflen-mpi ${ranks} x ${threads}" \
        "$(stage "$log" 'Total elapsed time')" \
        "$(stage "$log" 'Computation time for upstream flow length')" \
        ${counts} "$((peak / 1048576))" "$check"
    rm -f "$output"
}

for layout in "2 8" "4 4" "8 2"; do
    run_mpi $layout
done
for ranks in ${RANKS:-16 64 256}; do
    run_mpi "$ranks" 1
done
