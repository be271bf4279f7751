#!/usr/bin/env bash
# Size and write time of uflen's output under candidate GeoTIFF creation
# options. Each input grid is run through uflen once, written uncompressed;
# that Float32 raster is then copied by gdal_translate under every candidate
# (tiles of 256 x 256 cells, BigTIFF when needed), REPEATS times each at one
# thread and at all processors, runs of the candidates alternated. Prints the
# file size in MB and the median seconds of each.
#
# usage: bench/creation_options.sh [BUILD_DIR] GRID...   (*taudem* grids are read with format=taudem)
#   REPEATS=3
set -euo pipefail

build=${1:?usage: bench/creation_options.sh BUILD_DIR GRID...}
shift
[ $# -gt 0 ] || { echo "usage: bench/creation_options.sh BUILD_DIR GRID..." >&2; exit 1; }
repeats=${REPEATS:-3}
uflen=$build/src/uflen
work=$build/bench-data/options
mkdir -p "$work"

candidates=(
    "COMPRESS=DEFLATE PREDICTOR=3"
    "COMPRESS=DEFLATE PREDICTOR=3 ZLEVEL=1"
    "COMPRESS=DEFLATE PREDICTOR=2"
    "COMPRESS=DEFLATE PREDICTOR=1 ZLEVEL=1"
    "COMPRESS=DEFLATE PREDICTOR=1 ZLEVEL=3"
    "COMPRESS=DEFLATE PREDICTOR=1"
    "COMPRESS=DEFLATE PREDICTOR=1 ZLEVEL=9"
    "COMPRESS=ZSTD PREDICTOR=1"
    "COMPRESS=ZSTD PREDICTOR=3"
    "COMPRESS=LERC_DEFLATE MAX_Z_ERROR=0"
)
layout="TILED=YES BLOCKXSIZE=256 BLOCKYSIZE=256 BIGTIFF=IF_SAFER"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

copy_seconds() {
    local source=$1 target=$2 threads=$3 options=() start end
    for item in $layout $4 "NUM_THREADS=$threads"; do options+=(-co "$item"); done
    start=$(now)
    gdal_translate -q "${options[@]}" "$source" "$target"
    end=$(now)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

echo "| grid | options | MB | seconds, 1 thread | seconds, $(nproc) threads |"
echo "|---|---|---:|---:|---:|"
for grid in "$@"; do
    format=auto
    case $(basename "$grid") in *taudem*) format=taudem ;; esac
    lengths=$work/lengths.tif
    KORVANE_CREATE_OPTIONS="COMPRESS=NONE PREDICTOR=1" "$uflen" input="$grid" output="$lengths" \
        format="$format" --overwrite --quiet
    for threads in 1 ALL_CPUS; do
        for index in "${!candidates[@]}"; do : >"$work/times_${threads}_$index"; done
        for _ in $(seq "$repeats"); do
            for index in "${!candidates[@]}"; do
                copy_seconds "$lengths" "$work/copy_$index.tif" "$threads" "${candidates[$index]}" \
                    >>"$work/times_${threads}_$index"
            done
        done
    done
    for index in "${!candidates[@]}"; do
        bytes=$(stat -c %s "$work/copy_$index.tif")
        printf '| %s | %s | %.2f | %.3f | %.3f |\n' "$(basename "$grid")" "${candidates[$index]}" \
            "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" \
            "$(median <"$work/times_1_$index")" "$(median <"$work/times_ALL_CPUS_$index")"
    done
    rm -f "$work"/copy_*.tif "$work"/times_* "$lengths"
done
