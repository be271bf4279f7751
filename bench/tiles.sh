#!/usr/bin/env bash
# uflen on the whole grid against uflen on tiles (memory= below what the grid
# needs): a generated flow direction GeoTIFF of ROWS x COLS cells (made a band
# of tiles at a time), a run on the whole grid where it fits and a run for
# each memory bound given: wall time, peak resident memory, the tiles' counts
# and scratch bytes; then the SHA-256 of every output's cells, which must be
# one and the same.
#
# usage: bench/tiles.sh [BUILD_DIR] [ROWS] [COLS] [MB ...]
#        (default 31623 x 31623 with memory=1250; WHOLE=no skips the run on
#        the whole grid, for grids larger than memory)
set -euo pipefail

build=${1:-build}
rows=${2:-31623}
cols=${3:-31623}
shift $(($# < 3 ? $# : 3))
memories=("${@:-1250}")
uflen=$build/src/uflen
generate=$build/drainage/generate_fdir
data=$build/bench-data
mkdir -p "$data"
for tool in "$uflen" "$generate"; do
    [ -x "$tool" ] || { echo "missing $tool: run make build first" >&2; exit 1; }
done

input=$data/fdir_${rows}x${cols}_tiled.tif
[ -f "$input" ] || "$generate" --rows "$rows" --cols "$cols" --seed 1 --encoding power2 \
    --tile-size 4096 "$input"

# The SHA-256 of a raster's cells, read a band of rows at a time, by Debian's
# Python with its GDAL bindings (python3-gdal).
cells_hash() {
    "${PYTHON:-/usr/bin/python3}" - "$1" <<'PY'
import hashlib, sys
from osgeo import gdal
dataset = gdal.Open(sys.argv[1]); band = dataset.GetRasterBand(1)
digest = hashlib.sha256()
for row in range(0, dataset.RasterYSize, 512):
    rows = min(512, dataset.RasterYSize - row)
    digest.update(band.ReadAsArray(0, row, dataset.RasterXSize, rows).tobytes())
print(digest.hexdigest())
PY
}

one_run() { # name, then uflen's extra arguments
    local name=$1 output=$data/$1.tif log=$data/$1.log
    shift
    /usr/bin/time -f "peak %M KiB wall %e s" "$uflen" input="$input" output="$output" \
        --overwrite --verbose "$@" 2>"$log"
    printf '%-14s %10s %12s  %s\n' "$name" "$(sed -n 's/^peak [0-9]* KiB wall \(.*\) s$/\1/p' "$log")" \
        "$(($(sed -n 's/^peak \([0-9]*\) KiB.*$/\1/p' "$log") / 1024))" \
        "$(sed -n 's/^Tiles: //p' "$log")"
    local hash
    hash=$(cells_hash "$output")
    echo "$name $hash" >>"$data/hashes"
    rm -f "$output"
}

: >"$data/hashes"
printf '%-14s %10s %12s  %s\n' run wall_s peak_MiB tiles
[ "${WHOLE:-yes}" = no ] || one_run whole
for memory in "${memories[@]}"; do
    one_run "memory=$memory" memory="$memory"
done
cat "$data/hashes"
[ "$(cut -d' ' -f2 "$data/hashes" | sort -u | wc -l)" = 1 ] && echo "every output holds the same cells"
