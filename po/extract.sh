#!/bin/sh
# Writes the translation templates into DIRECTORY from the sources:
# korvanemods.pot with every text passed through _() (the module and the
# raster library, domain "korvanemods"), korvanelibs.pot with every text
# passed through G_lib_text() (the GIS library, domain "korvanelibs").
set -eu
[ $# -eq 1 ] || { echo "Usage: $0 DIRECTORY" >&2; exit 2; }
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(uflen VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
mkdir -p "$out"
cd "$root"
template() {
    domain=$1 keyword=$2
    shift 2
    # No file locations: the templates change only when the texts do.
    xgettext --language=C++ --from-code=UTF-8 --no-location --sort-output \
        --keyword= --keyword="$keyword" --flag="$keyword:1:pass-c-format" \
        --package-name=uflen --package-version="$version" \
        --output="$out/$domain.pot" "$@"
}
template korvanemods _ src/*.cpp src/*.h toolkit/*.cpp toolkit/*.h
template korvanelibs G_lib_text toolkit/*.cpp toolkit/*.h
