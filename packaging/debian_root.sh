# shellcheck shell=sh
# Sourced by the scripts that work in a clean Debian root.
# debian_root ROOT: makes ROOT a minimal Debian system with debootstrap
# (installed first when missing), unless it already holds one. DEBIAN_SUITE
# (default bookworm) and DEBIAN_MIRROR (default: debootstrap's own) choose
# what debootstrap installs.
debian_root() {
    if ! command -v debootstrap >/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
    fi
    if [ ! -x "$1/usr/bin/apt-get" ]; then
        echo "==== debootstrap ${DEBIAN_SUITE:-bookworm} into $1"
        # shellcheck disable=SC2086 # the mirror is one optional word
        debootstrap --variant=minbase "${DEBIAN_SUITE:-bookworm}" "$1" ${DEBIAN_MIRROR:-}
    fi
}
