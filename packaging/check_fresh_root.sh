#!/bin/sh
# Runs the README's two commands, `make demo` and `make test`, on a clean
# Debian system made with debootstrap, from the committed tree, and reports
# what the set-up installed there: the package count and size before and
# after, and the package check of packaging/check_chosen_packages.sh.
#
#   packaging/check_fresh_root.sh [ROOT]
#
# Needs root. ROOT (default: a new temporary directory) is reused when it
# already holds a system. DEBIAN_SUITE (default bookworm) and DEBIAN_MIRROR
# (default: debootstrap's own) choose what debootstrap installs. Slow (every
# package is downloaded and the whole suite runs), so it is not part of
# `make test` or CI.
set -eu
root=${1:-$(mktemp -d)}
suite=${DEBIAN_SUITE:-bookworm}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=packaging/debian_root.sh
. "$source_dir/packaging/debian_root.sh"
debian_root "$root"

# A Debian installation names localhost and the machine in /etc/hosts;
# debootstrap writes no such file, and without it every lookup of the
# machine's name (Open MPI makes them) waits for DNS.
if [ ! -e "$root/etc/hosts" ]; then
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
fi

work=/root/uflen
rm -rf "$root$work"
mkdir -p "$root$work"
git -C "$source_dir" archive HEAD | tar -x -C "$root$work"

for fs in proc sys dev dev/pts dev/shm; do
    mkdir -p "$root/$fs"
    mount --bind "/$fs" "$root/$fs"
done
trap 'for fs in dev/shm dev/pts dev sys proc; do umount "$root/$fs" 2>/dev/null || true; done' EXIT

in_root() { chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sh -c "$1"; }
packages() {
    in_root "dpkg-query -W -f='\${db:Status-Status} \${Installed-Size}\n'" |
        awk -v when="$1" '$1 == "installed" { n++; s += $2 } END { printf "%s: %d packages, %.0f MB\n", when, n, s / 1024 }'
}

packages "before the set-up"
echo "==== apt-get install make"
in_root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make"
for target in demo test; do
    echo "==== make $target"
    start=$(date +%s)
    in_root "cd $work && make $target"
    echo "==== make $target took $(($(date +%s) - start)) s"
done
packages "after make demo and make test"
echo "==== qgis-plugin-* packages"
in_root "dpkg -l 'qgis-plugin-*' 2>/dev/null | grep '^ii' || echo none"
echo "==== make deps-check"
in_root "cd $work && make deps-check"
echo "==== make demo and make test pass on a clean $suite"
