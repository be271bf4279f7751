#!/usr/bin/env bash
# uflen against the I/O floor, grid by grid, at one thread and at all
# processors. The floor is the same input copied to a Float32 GeoTIFF by
# gdal_translate with uflen's GeoTIFF creation options at the same thread
# count (NUM_THREADS); uflen reads, computes and writes, the floor only
# reads and writes. Runs of uflen and of the floor alternate, PAIRS pairs per
# grid and thread count; the table shows medians of wall-clock seconds, their
# ratio and the share of the machine's CPU time that the host of a virtual
# machine took away (steal) over all of that grid's runs, with the load
# average when the grid began.
#
# Grids: every *.tif of DATA_DIR (TauDEM-encoded ones, named *taudem*, read
# with format=taudem), the mega_divide grid of DATA_DIR resampled threefold
# (about 17 million cells) and a generated grid of 100 million cells; the
# last two are made once under WORK_DIR.
#
# usage: bench/floor_ratio.sh DATA_DIR [BUILD_DIR] [WORK_DIR]
#   PAIRS=7           pairs of runs per grid and thread count
#   UFLEN=path        another uflen binary (an earlier version, say)
#   FLOOR_OPTIONS=... the floor's creation options without NUM_THREADS
#   FLOOR_THREADS=n   the floor's NUM_THREADS whatever uflen's thread count
set -euo pipefail

data=${1:?usage: bench/floor_ratio.sh DATA_DIR [BUILD_DIR] [WORK_DIR]}
build=${2:-build}
work=${3:-$build/bench-data}
pairs=${PAIRS:-7}
uflen=${UFLEN:-$build/src/uflen}
generate=$build/drainage/generate_fdir
# The defaults of uflen's GeoTIFF output (toolkit/raster_output_format.cpp).
floor_options=${FLOOR_OPTIONS:-TILED=YES BLOCKXSIZE=256 BLOCKYSIZE=256 COMPRESS=DEFLATE PREDICTOR=1 ZLEVEL=1 BIGTIFF=IF_SAFER}

for tool in "$uflen" "$generate"; do
    [ -x "$tool" ] || { echo "missing $tool: run make build first" >&2; exit 1; }
done
command -v gdal_translate >/dev/null || { echo "missing gdal_translate (gdal-bin)" >&2; exit 1; }
mkdir -p "$work"

grids=()
for file in "$data"/*.tif; do grids+=("$file"); done
resampled=$work/mega_divide_x3.tif
if [ ! -f "$resampled" ]; then
    source_grid=$(ls "$data"/mega_divide*power2*.tif | head -n 1)
    gdal_translate -q -outsize 300% 300% -r near "$source_grid" "$resampled"
fi
grids+=("$resampled")
generated=$work/generated_100M.tif
if [ ! -f "$generated" ]; then
    echo "generating $generated (about 15 s)" >&2
    "$generate" --rows 10000 --cols 10000 --seed 1 --encoding power2 --nodata-fraction 0.05 \
        "$generated" >&2
fi
grids+=("$generated")

now() { date +%s.%N; }
# Total and stolen CPU ticks of the machine so far.
cpu_ticks() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9 }' /proc/stat; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Wall seconds of one command, its output thrown away; a failure ends the script.
seconds_of() {
    local start end
    start=$(now)
    "$@" >/dev/null 2>"$work/last.log" || { cat "$work/last.log" >&2; exit 1; }
    end=$(now)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

floor_run() {
    local threads=$1 input=$2 output=$3 options=()
    for item in $floor_options "NUM_THREADS=${FLOOR_THREADS:-$threads}"; do options+=(-co "$item"); done
    seconds_of gdal_translate -q -ot Float32 "${options[@]}" "$input" "$output"
}

uflen_run() {
    local threads=$1 input=$2 output=$3 format=auto
    case $(basename "$input") in *taudem*) format=taudem ;; esac
    seconds_of "$uflen" input="$input" output="$output" format="$format" nprocs="$threads" \
        --overwrite --quiet
}

procs=$(nproc)
echo "uflen: $uflen; floor: gdal_translate -ot Float32 -co {$floor_options NUM_THREADS=${FLOOR_THREADS:-<threads>}}"
echo "machine: $procs processors, $(awk '/MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo) GiB; $pairs alternated pairs, medians in seconds"
echo
echo "| grid | cells | load | uflen 1 | floor 1 | ratio 1 | uflen $procs | floor $procs | ratio $procs | $procs / 1 | steal |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for grid in "${grids[@]}"; do
    cells=$(gdalinfo "$grid" | awk '/^Size is/ { gsub(",", ""); printf "%.1f M", $3 * $4 / 1e6 }')
    load=$(cut -d' ' -f1 /proc/loadavg)
    before=$(cpu_ticks)
    row=""
    declare -A median_of=()
    for threads in 1 "$procs"; do
        : >"$work/uflen.times"
        : >"$work/floor.times"
        for _ in $(seq "$pairs"); do
            uflen_run "$threads" "$grid" "$work/uflen_out.tif" >>"$work/uflen.times"
            floor_run "$threads" "$grid" "$work/floor_out.tif" >>"$work/floor.times"
        done
        u=$(median <"$work/uflen.times")
        f=$(median <"$work/floor.times")
        median_of[$threads]=$u
        row+=$(awk -v u="$u" -v f="$f" 'BEGIN { printf " %.3f | %.3f | %.2f |", u, f, u / f }')
    done
    steal=$(awk -v a="$before" -v b="$(cpu_ticks)" 'BEGIN { split(a, x, " "); split(b, y, " ");
        t = y[1] - x[1]; printf "%.0f %%", (t > 0 ? 100 * (y[2] - x[2]) / t : 0) }')
    spread=$(awk -v one="${median_of[1]}" -v all="${median_of[$procs]}" 'BEGIN { printf "%.2f", all / one }')
    echo "| $(basename "$grid") | $cells | $load |$row $spread | $steal |"
    rm -f "$work/uflen_out.tif" "$work/floor_out.tif"
done
