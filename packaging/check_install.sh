#!/bin/sh
# Installs a build tree into a scratch DESTDIR and checks what lands there:
# the binaries, which run; their manual pages, which man renders; the licence.
#
#   packaging/check_install.sh BUILD_DIR PREFIX [CMAKE]
#
# Exit status 77 (skipped) when man is missing to render the page.
set -eu
build=$1 prefix=$2 cmake=${3:-cmake}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root "$cmake" --install "$build" >/dev/null
for file in bin/uflen share/man/man1/uflen.1 bin/uflen-lfp share/man/man1/uflen-lfp.1 \
    share/doc/uflen/copyright; do
    if [ ! -f "$root$prefix/$file" ]; then
        echo "missing after install: $prefix/$file"
        exit 1
    fi
done
# uflen-mpi where the build has it.
if [ -x "$build/src/uflen-mpi" ] && [ ! -x "$root$prefix/bin/uflen-mpi" ]; then
    echo "missing after install: $prefix/bin/uflen-mpi"
    exit 1
fi
version=$("$root$prefix/bin/uflen" --version | head -n 1)
case $version in
"uflen "[0-9]*) ;;
*) echo "the installed binary reports the version <$version>"; exit 1 ;;
esac
case $("$root$prefix/bin/uflen-lfp" --version | head -n 1) in
"uflen-lfp "[0-9]*) ;;
*) echo "the installed uflen-lfp does not report its version"; exit 1 ;;
esac
if ! command -v man >/dev/null; then
    echo "SKIPPED: man is missing (make deps installs man-db); the installed page is not rendered"
    exit 77
fi
for page in uflen uflen-lfp; do
    if ! LC_ALL=C MANWIDTH=80 man -l "$root$prefix/share/man/man1/$page.1" | grep -q "^EXIT STATUS"; then
        echo "man -l does not render the installed page $page.1"
        exit 1
    fi
done
echo "installed under $prefix: bin/uflen ($version), bin/uflen-lfp, their manual pages, share/doc/uflen/copyright"
