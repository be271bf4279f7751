"""Upstream flow length from a D8 flow direction grid, on NumPy arrays.

The same engine, reading rules and diagnostics as the ``uflen`` command:
every cell gets the length of the longest flow path that reaches it.
"""
import os
import re
import subprocess
import warnings

import numpy

from . import _paths
from ._uflen import __version__
from ._uflen import upstream_length as _upstream_length

__all__ = ["InputWarning", "upstream_length", "upstream_length_file", "run", "__version__"]


class InputWarning(UserWarning):
    """The input does not fit what the run assumed.

    The message is the command line's warning. The counts of the run are
    attributes: ``null_cells``, ``non_null_cells``, ``unknown_cells``,
    ``by_absolute_value_cells``, ``by_low_byte_cells``,
    ``no_direction_cells``, ``zero_null_cells``, ``integer_null_cells``,
    ``unknown_values`` (value to cells), ``sources``, ``resolved_cells``,
    ``cycle_cells``, ``unresolved_without_direction_cells``,
    ``unresolved_cells``, ``encoding`` and ``units``. A warning of
    ``upstream_length_file`` has the message alone: the command line's
    words carry the counts in their text.
    """

    def __init__(self, message, counts=None):
        super().__init__(message)
        for key, value in (counts or {}).items():
            setattr(self, key, value)


def _gdal_transform(transform):
    """A geotransform in GDAL's order from a sequence or an affine.Affine."""
    if transform is None:
        return None
    to_gdal = getattr(transform, "to_gdal", None)
    if to_gdal is not None:
        return [float(v) for v in to_gdal()]
    values = [float(v) for v in transform]
    if len(values) != 6:
        raise ValueError("transform must hold 6 numbers in GDAL's geotransform order")
    return values


def _crs_text(crs):
    """A definition GDAL reads from WKT, "EPSG:n", an EPSG code, pyproj or rasterio."""
    if crs is None:
        return None
    if isinstance(crs, bool):
        raise TypeError("crs must be a WKT text, an EPSG code or a CRS object")
    if isinstance(crs, int):
        return "EPSG:%d" % crs
    if isinstance(crs, str):
        return crs
    to_wkt = getattr(crs, "to_wkt", None)
    if to_wkt is not None:
        return to_wkt()
    raise TypeError("crs must be a WKT text, an EPSG code or a CRS object, not %s"
                    % type(crs).__name__)


def _cell_transform(cellsize, rows):
    """The geotransform of square (or x, y) cells from the upper left corner at 0, 0."""
    if numpy.ndim(cellsize) == 0:
        x_size = y_size = float(cellsize)
    else:
        x_size, y_size = (float(v) for v in cellsize)
    return [0.0, x_size, 0.0, rows * y_size, 0.0, -y_size]


def upstream_length(directions, *, format="auto", encoding=None, cellsize=None,
                    transform=None, crs=None, nodata=None, geodesic=False, outlets=False,
                    threads=0, out=None):
    """Upstream flow length of every cell of a D8 flow direction grid.

    directions: a 2-D array of any integer dtype, in C or Fortran order or a
        view; it is read where it lies, never copied.
    format: "auto" (from the largest value), "45degree", "power2",
        "degree", "taudem" or "custom" (with ``encoding``), as on the
        command line.
    encoding: for "custom", the values of E, SE, S, SW, W, NW, N, NE as
        "1,2,4,8,16,32,64,128" (or a sequence of eight integers).
    cellsize: the cell width (or a pair: width, height) in map units, for a
        grid without ``transform``.
    transform: the grid's geotransform, GDAL's order (a tuple or list) or
        an ``affine.Affine`` (rasterio's ``.transform``); north up.
    crs: the coordinate system: WKT, "EPSG:n", an EPSG code, a
        ``pyproj.CRS`` or a ``rasterio.crs.CRS``.
    nodata: the value of the cells without data (null); a cell holding
        -2147483648 is null too.
    geodesic: lengths in metres on the ellipsoid of a geographic grid (-m).
    outlets: every value but the encoding's eight is an outlet (-o).
    threads: as nprocs: 0 every processor, -n all but n.
    out: a C-contiguous, aligned, writable float32 array of the grid's
        shape, not overlapping ``directions``, to write the lengths into.

    Returns the float32 lengths (``out`` when given), NaN for null cells and
    values below -1 for cells on flow cycles, in map units (cells without a
    transform or cell size). Warns with InputWarning where the command line
    warns; raises ValueError (refused input) or MemoryError (a grid that
    cannot fit) with the command line's message. The GIL is released while
    the call waits for another one and while it computes.
    """
    return _lengths_and_counts(directions, format, encoding, cellsize, transform, crs, nodata,
                               geodesic, outlets, threads, out, 3)[0]


def _lengths_and_counts(directions, format, encoding, cellsize, transform, crs, nodata,
                        geodesic, outlets, threads, out, stacklevel):
    """The lengths and the counts of a run, its warnings given."""
    if transform is not None and cellsize is not None:
        raise ValueError("give either transform or cellsize, not both")
    directions = numpy.asanyarray(directions)
    if cellsize is not None and directions.ndim == 2:
        transform = _cell_transform(cellsize, directions.shape[0])
    if encoding is not None and not isinstance(encoding, str):
        encoding = ",".join(str(int(v)) for v in encoding)
    lengths, messages, counts = _upstream_length(
        directions, str(format), encoding, _gdal_transform(transform), _crs_text(crs), nodata,
        bool(geodesic), bool(outlets), int(threads), out)
    for message in messages:
        warnings.warn(InputWarning(message, counts), stacklevel=stacklevel)
    return lengths, counts


def _command():
    return os.environ.get("UFLEN_COMMAND", _paths.COMMAND)


def run(words, *, capture=False):
    """Runs the command line with ``words`` (its arguments, without the
    program name) and returns its exit status; nothing ends the interpreter.
    With ``capture``, returns (status, standard output, standard error)."""
    words = [os.fspath(w) if isinstance(w, os.PathLike) else str(w) for w in words]
    done = subprocess.run([_command()] + words, capture_output=capture, text=True, check=False)
    if capture:
        return done.returncode, done.stdout, done.stderr
    return done.returncode


def _file_words(input, output, format, encoding, geodesic, outlets, threads, overwrite):
    words = ["input=" + os.fspath(input), "output=" + os.fspath(output),
             "format=" + str(format), "nprocs=%d" % int(threads), "--quiet"]
    if encoding is not None:
        if not isinstance(encoding, str):
            encoding = ",".join(str(int(v)) for v in encoding)
        words.append("encoding=" + encoding)
    if geodesic:
        words.append("-m")
    if outlets:
        words.append("-o")
    if overwrite:
        words.append("--overwrite")
    return words


_REFUSALS = (
    (MemoryError, re.compile(r"memory|allocate", re.IGNORECASE)),
    (OSError, re.compile(r"Unable to (open|read|write|create)|No such file|Permission|"
                         r"directory|exists|not a regular file|disk|space", re.IGNORECASE)),
)


def _refusal(message):
    """The exception of a refused run: MemoryError, OSError or ValueError."""
    for kind, pattern in _REFUSALS:
        if pattern.search(message):
            return kind(message)
    return ValueError(message)


def upstream_length_file(input, output, *, format="auto", encoding=None, geodesic=False,
                         outlets=False, threads=0, overwrite=False):
    """The whole command line on files: reads the direction raster
    ``input``, writes the lengths to the raster ``output`` with the command
    line's safety (an existing output is kept unless ``overwrite``) and
    metadata. Warnings as InputWarning, refusals as ValueError, OSError or
    MemoryError with the command line's message."""
    status, _, errors = run(_file_words(input, output, format, encoding, geodesic, outlets,
                                        threads, overwrite), capture=True)
    refusal = None
    for line in errors.splitlines():
        if line.startswith("WARNING: "):
            warnings.warn(InputWarning(line[len("WARNING: "):]), stacklevel=2)
        elif line.startswith("ERROR: ") and refusal is None:
            refusal = line[len("ERROR: "):]
    if status != 0:
        raise _refusal(refusal or errors.strip() or "uflen ended with status %d" % status)
