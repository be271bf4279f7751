#!/bin/sh
# Installs the Debian package on a clean Debian system made with debootstrap
# and runs the help's example there with the bundled flow directions.
#
#   packaging/check_deb.sh PACKAGE.deb [ROOT]
#
# Needs root. ROOT (default: a new temporary directory) is reused when it
# already holds a system. DEBIAN_SUITE (default bookworm) and DEBIAN_MIRROR
# (default: debootstrap's own) choose what debootstrap installs. Slow (a base
# system and GDAL's libraries are downloaded), so it is not part of
# `make test` or CI.
set -eu
[ $# -ge 1 ] || { echo "Usage: $0 PACKAGE.deb [ROOT]" >&2; exit 2; }
deb=$(readlink -f "$1")
root=${2:-$(mktemp -d)}
suite=${DEBIAN_SUITE:-bookworm}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=packaging/debian_root.sh
. "$source_dir/packaging/debian_root.sh"
debian_root "$root"

work=/tmp/uflen-check
rm -rf "$root$work"
mkdir -p "$root$work"
cp "$deb" "$root$work/"
cp "$source_dir/examples/mega_divide_d8_power2.tif" "$root$work/fdir.tif"

mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT
echo "==== apt-get install ./$(basename "$deb")"
chroot "$root" sh -c "cd $work && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./$(basename "$deb")"
echo "==== the installed files"
chroot "$root" dpkg -L uflen
echo "==== uflen --version"
chroot "$root" uflen --version
echo "==== the help's example"
example=$(chroot "$root" uflen --help | sed -n '/^Example:$/{n;s/^ *//;p;}')
echo "\$ $example"
chroot "$root" sh -c "cd $work && $example"
if [ ! -s "$root$work/uflen.tif" ]; then
    echo "the example wrote no uflen.tif"
    exit 1
fi
if command -v gdalinfo >/dev/null; then
    echo "==== the result, read on this machine"
    gdalinfo -stats -checksum "$root$work/uflen.tif" | grep -E "Size is|Type=|Checksum|STATISTICS_(MIN|MAX|MEAN)|TITLE"
fi
echo "==== $(basename "$deb") installs and runs on a clean $suite"
