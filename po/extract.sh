#!/bin/sh
# Writes the translation templates into DIRECTORY from the sources:
# korvanemods.pot with every text passed through _() (the module, domain
# "korvanemods"), korvanelibs.pot with every text passed through
# G_lib_text() (the GIS and raster libraries, domain "korvanelibs").
set -eu
[ $# -eq 1 ] || { echo "Usage: $0 DIRECTORY" >&2; exit 2; }
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(uflen VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
mkdir -p "$out"
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
cd "$root"
# No file locations, and a template that differs only in its creation date
# is left as it is: the templates change only when the texts do.
template() {
    domain=$1 keyword=$2
    shift 2
    xgettext --language=C++ --from-code=UTF-8 --no-location --sort-output \
        --keyword= --keyword="$keyword" --flag="$keyword:1:pass-c-format" \
        --package-name=uflen --package-version="$version" \
        --output="$fresh/$domain.pot" "$@"
    if ! diff -q -I '^"POT-Creation-Date: ' "$fresh/$domain.pot" "$out/$domain.pot" >/dev/null 2>&1; then
        mv "$fresh/$domain.pot" "$out/$domain.pot"
    fi
}
sources() { find "$@" -name '*.cpp' -o -name '*.h' | LC_ALL=C sort; }
# shellcheck disable=SC2046 # file names without blanks, one word each
template korvanemods _ $(sources src toolkit)
# shellcheck disable=SC2046
template korvanelibs G_lib_text $(sources toolkit)
