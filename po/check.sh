#!/bin/sh
# Fails when a committed translation template misses a text of the sources
# or keeps one that they no longer hold; `make pot` refreshes them. Exit
# status 77 (skipped) when gettext's tools are missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for tool in xgettext msgcmp; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is missing (make deps installs gettext)"
        exit 77
    fi
done
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
"$here/extract.sh" "$fresh"
status=0
for domain in korvanemods korvanelibs; do
    # Every text of the sources is in the template, and the other way round.
    if ! msgcmp --use-untranslated "$here/$domain.pot" "$fresh/$domain.pot" ||
       ! msgcmp --use-untranslated "$fresh/$domain.pot" "$here/$domain.pot"; then
        echo "po/$domain.pot is out of date with the sources: run make pot"
        status=1
    fi
done
exit $status
