#!/bin/sh
# Fails, naming them, when the machine holds packages that the set-up brought
# in without choosing them:
# - any qgis-plugin-* or qgis-provider-* package that is not in the list
#   (another GIS suite's plug-ins, however they came);
# - with --before FILE (the installed packages before an install, as
#   `dpkg-query -W -f='${Package}\n'` lists them): any package installed since
#   that neither the list names nor a package of the list needs through its
#   dependencies, such as a recommended one.
#
#   packaging/check_chosen_packages.sh [--before FILE] PACKAGE...
#
# The list is the one `make deps` installs (the Makefile passes it). On a
# system without dpkg nothing is checked.
set -eu
before=
if [ "${1:-}" = --before ]; then
    before=$2
    shift 2
fi
[ $# -ge 1 ] || { echo "Usage: $0 [--before FILE] PACKAGE..." >&2; exit 2; }
if ! command -v dpkg-query >/dev/null; then
    echo "SKIPPED: no dpkg on this system; the installed packages are not checked"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%s\n' "$@" | sort -u >"$work/chosen"
dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" { print $2 }' |
    sort -u >"$work/installed"
touch "$work/unchosen" "$work/new"

if [ -n "$before" ]; then
    sort -u "$before" | comm -13 - "$work/installed" >"$work/new"
fi
if [ -s "$work/new" ]; then
    # What the list needs: its packages and, recursively, what they depend
    # on, every alternative and every provider of a virtual package.
    # shellcheck disable=SC2046 # one word a package
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances $(cat "$work/chosen") 2>/dev/null |
        sed -n 's/^\([a-z0-9][^ :<>]*\)\(:[a-z0-9]*\)\{0,1\}$/\1/p' | sort -u >"$work/needed"
    comm -23 "$work/new" "$work/needed" >>"$work/unchosen"
fi
grep -E '^qgis-(plugin|provider)-' "$work/installed" | comm -23 - "$work/chosen" >>"$work/unchosen" || true

if [ -s "$work/unchosen" ]; then
    echo "Installed but not chosen by the project's package list (only recommended, or another suite's plug-in):" >&2
    sort -u "$work/unchosen" | sed 's/^/  /' >&2
    echo "Remove them: apt-get purge PACKAGE... && apt-get autoremove --purge" >&2
    exit 1
fi
if [ -s "$work/new" ]; then
    echo "$(wc -l <"$work/new") packages installed, each named by the list or needed by it"
fi
