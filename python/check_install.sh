#!/bin/sh
# Installs a build tree into a scratch DESTDIR and checks the Python module
# there: it lands in the dist-packages directory that Debian's interpreter
# reads under PREFIX, imports from it, computes, and names the installed
# command lines.
#
#   python/check_install.sh BUILD_DIR PREFIX PYTHON [CMAKE]
set -eu
build=$1 prefix=$2 python=$3 cmake=${4:-cmake}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root "$cmake" --install "$build" >/dev/null
place=$("$python" - "$prefix" <<'PY'
import sys, sysconfig
prefix = sys.argv[1]
version = "%d.%d" % sys.version_info[:2]
wanted = (prefix + "/lib/python3/dist-packages" if prefix == "/usr"
          else prefix + "/lib/python" + version + "/dist-packages")
# Debian's interpreter reads this directory (the site module's list).
import site
known = site.getsitepackages([prefix]) + sys.path
print(wanted if wanted in known else "")
PY
)
if [ -z "$place" ]; then
    echo "the interpreter $python reads no dist-packages directory under $prefix"
    exit 1
fi
for file in __init__.py __init__.pyi py.typed xarray.py xarray.pyi _paths.py; do
    [ -f "$root$place/uflen/$file" ] || { echo "missing after install: $place/uflen/$file"; exit 1; }
done
PYTHONPATH=$root$place "$python" - "$prefix" <<'PY'
import sys
import numpy
import uflen
from uflen import _paths
assert uflen.__file__.endswith("/uflen/__init__.py"), uflen.__file__
assert _paths.COMMAND == sys.argv[1] + "/bin/uflen", _paths.COMMAND
assert _paths.LFP_COMMAND == sys.argv[1] + "/bin/uflen-lfp", _paths.LFP_COMMAND
lengths = uflen.upstream_length(numpy.array([[1, 1, 4]], numpy.uint8), format="power2",
                                cellsize=1.0)
assert lengths.tolist() == [[0.0, 1.0, 2.0]], lengths
print("installed under %s: uflen %s" % (uflen.__file__.rsplit("/uflen/", 1)[0], uflen.__version__))
PY
