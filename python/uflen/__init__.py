"""Upstream flow length from a D8 flow direction grid, on NumPy arrays.

The same engine, reading rules and diagnostics as the ``uflen`` command:
every cell gets the length of the longest flow path that reaches it.
"""
import json
import mmap
import numbers
import operator
import os
import re
import subprocess
import tempfile
import warnings

import numpy

from . import _paths, _words
from ._hints import ARRAY_FLAGS, FILE_FLAGS, PATHS_FLAGS, in_python_words
from ._uflen import __version__
from ._uflen import upstream_length as _upstream_length
from ._uflen import _after_fork_in_child, _raster_crs

# A child forked after a run (multiprocessing's default start) has none of
# the parent's OpenMP workers: its runs take one thread instead of waiting
# for them for ever.
os.register_at_fork(after_in_child=_after_fork_in_child)

__all__ = ["InputWarning", "upstream_length", "upstream_length_file", "longest_flow_paths", "run",
           "__version__"]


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


def _whole_text(keyword, text):
    """A text option, refused where it holds a NUL: the run would read only
    what comes before it."""
    if "\0" in text:
        raise ValueError("%s must not hold a NUL character: %r" % (keyword, text))
    return text


def _crs_text(crs):
    """A definition GDAL reads from WKT, "EPSG:n", an EPSG code, pyproj or rasterio."""
    if crs is None:
        return None
    if isinstance(crs, bool):
        raise TypeError("crs must be a WKT text, an EPSG code or a CRS object")
    if isinstance(crs, int):
        return "EPSG:%d" % crs
    if isinstance(crs, str):
        return _whole_text("crs", crs)
    to_wkt = getattr(crs, "to_wkt", None)
    if to_wkt is not None:
        return to_wkt()
    raise TypeError("crs must be a WKT text, an EPSG code or a CRS object, not %s"
                    % type(crs).__name__)


def _encoding_text(encoding):
    """The custom encoding as the command line's text: eight integers."""
    if encoding is None:
        return None
    if isinstance(encoding, str):
        return _whole_text("encoding", encoding)
    return ",".join(str(operator.index(v)) for v in encoding)


def _checked_nodata(nodata):
    """The nodata value: None or a real number (Python's or NumPy's)."""
    if nodata is None:
        return None
    if isinstance(nodata, numpy.ndarray) and nodata.ndim == 0:
        nodata = nodata.item()
    if isinstance(nodata, (bool, numpy.bool_)) or not isinstance(nodata, numbers.Real):
        raise TypeError("nodata must be a number, not %s" % type(nodata).__name__)
    return nodata


def _whole_number(value):
    """An integer value as an int, None for any other."""
    try:
        return operator.index(value)
    except TypeError:
        value = float(value)
        return int(value) if value.is_integer() else None


def _free_value(values, kept, nodata):
    """A value of the integer dtype of `values` that no cell of `kept`
    holds: `nodata` where the dtype holds it, else the largest free one;
    None where every value of a one-byte dtype is taken."""
    info = numpy.iinfo(values.dtype)
    whole = None if nodata is None else _whole_number(nodata)
    if whole is not None and info.min <= whole <= info.max:
        return whole
    if values.dtype.itemsize == 1:
        counts = numpy.bincount(kept.astype(numpy.int16) - info.min, minlength=256)
        free = numpy.flatnonzero(counts == 0)
        return int(free[-1]) + info.min if free.size else None
    for candidate in (info.max, info.min):
        if not (kept == candidate).any():
            return candidate
    present = numpy.unique(kept)
    gaps = numpy.flatnonzero(numpy.diff(present) > 1)
    return int(present[gaps[-1]]) + 1 if gaps.size else None


def _unmasked(directions, nodata):
    """A masked array's values with its masked cells null: a copy holding
    NaN there (floats) or a value no other cell holds, given as nodata
    (integers). Any other array as it is."""
    if not isinstance(directions, numpy.ma.MaskedArray):
        return directions, nodata
    mask = numpy.ma.getmaskarray(directions)
    values = numpy.ma.getdata(directions)
    if not mask.any():
        return values, nodata
    if values.dtype.kind == "f":
        return numpy.where(mask, values.dtype.type(numpy.nan), values), nodata
    if values.dtype.kind not in "iu":
        return values, nodata
    fill = _free_value(values, values[~mask], nodata)
    if fill is None:
        # Every value of the type is taken: one beyond its range marks them.
        values = values.astype(numpy.int16 if values.dtype.itemsize == 1 else numpy.int64)
        fill = numpy.iinfo(values.dtype).max
    filled = values.copy(order="K")
    filled[mask] = fill
    return filled, fill


def _mapped_range(array):
    """The file and the byte range of it that an array mapped from a file
    (a numpy.memmap or a view of one) covers; None for any other array."""
    held = array
    while held is not None and not (isinstance(held, numpy.memmap) and
                                    getattr(held, "_mmap", None) is not None):
        held = getattr(held, "base", None)
    if held is None or held.filename is None or array.size == 0:
        return None
    mapped = numpy.frombuffer(held._mmap, dtype=numpy.uint8)
    start = held.offset - held.offset % mmap.ALLOCATIONGRANULARITY
    low, high = _byte_bounds(array)
    first = mapped.ctypes.data
    return held.filename, start + low - first, start + high - first


# numpy.byte_bounds moved to numpy.lib.array_utils in NumPy 2.
_byte_bounds = getattr(numpy, "byte_bounds", None) or getattr(
    getattr(numpy.lib, "array_utils", None), "byte_bounds", None)


def _same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return first == second


def _refuse_shared_file(directions, out):
    """Refuses an ``out`` mapped from the bytes of the file that
    ``directions`` is mapped from: written, they would change the input."""
    if out is None:
        return
    into, read = _mapped_range(out), _mapped_range(numpy.asanyarray(directions))
    if into is None or read is None or not _same_file(into[0], read[0]):
        return
    if into[1] < read[2] and read[1] < into[2]:
        raise ValueError("out must not overlap directions: both are mapped from the bytes %d "
                         "to %d of the file <%s>" % (max(into[1], read[1]),
                                                     min(into[2], read[2]), into[0]))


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

    directions: a 2-D array of any integer dtype, or float32 or float64
        holding whole numbers (NaN null), in C or Fortran order or a view;
        it is read where it lies, never copied. A numpy.ma masked array's
        masked cells are null (read from a copy holding a value that no
        other cell holds, given as nodata).
    format: "auto" (from the largest value, then the turn check), "45degree",
        "power2", "degree", "taudem", "saga", "whitebox" or "custom" (with
        ``encoding``), as on the command line.
    encoding: for "custom", the values of E, SE, S, SW, W, NW, N, NE as
        "1,2,4,8,16,32,64,128" (or a sequence of eight integers).
    cellsize: the cell width (or a pair: width, height) in map units, for a
        grid without ``transform``: lengths in those units, without a
        coordinate system and without a warning about it.
    transform: the grid's geotransform, GDAL's order (a tuple or list) or
        an ``affine.Affine`` (rasterio's ``.transform``); north up.
    crs: the coordinate system: WKT, "EPSG:n", an EPSG code, a
        ``pyproj.CRS`` or a ``rasterio.crs.CRS``.
    nodata: the value of the cells without data (null), a number; a cell
        holding -2147483648 is null too.
    geodesic: lengths in metres on the ellipsoid of a geographic grid (-m).
    outlets: every value but the encoding's eight is an outlet (-o).
    threads: as nprocs: 0 every processor, -n all but n.
    out: a C-contiguous, aligned, writable float32 array of the grid's
        shape, not overlapping ``directions``, to write the lengths into.

    Returns the float32 lengths (``out`` when given), NaN for null cells and
    values below -1 for cells on flow cycles, in map units (cells without a
    transform or cell size). Warns with InputWarning where the command line
    warns; raises ValueError (refused input) or MemoryError (a grid that
    cannot fit) with the command line's message, its hints in this
    function's keywords (``format="taudem"``, ``outlets=True``,
    ``nodata=``); TypeError or ValueError for a keyword or a value of the
    wrong kind, before any work. The GIL is released while the call waits
    for another one and while it computes. Called on the main thread, the
    call looks at signals between its stages and every few rows of its
    reading: SIGINT raises KeyboardInterrupt (``out`` then holds no
    result). In a process forked while another thread ran a call or waited
    for one, every call raises RuntimeError at once.
    """
    return _lengths_and_counts(directions, format, encoding, cellsize, transform, crs, nodata,
                               geodesic, outlets, threads, out, 3)[0]


def _lengths_and_counts(directions, format, encoding, cellsize, transform, crs, nodata,
                        geodesic, outlets, threads, out, stacklevel):
    """The lengths and the counts of a run, its warnings given."""
    if transform is not None and cellsize is not None:
        raise ValueError("give either transform or cellsize, not both")
    directions, nodata = _unmasked(numpy.asanyarray(directions), _checked_nodata(nodata))
    _refuse_shared_file(directions, out)
    if cellsize is not None and directions.ndim == 2:
        transform = _cell_transform(cellsize, directions.shape[0])
    encoding = _encoding_text(encoding)
    crs = _crs_text(crs)
    try:
        lengths, messages, counts = _upstream_length(
            directions, str(format), encoding, _gdal_transform(transform), crs, nodata,
            bool(geodesic), bool(outlets), int(threads), out)
    except ValueError as refusal:
        raise ValueError(in_python_words(str(refusal), ARRAY_FLAGS)) from None
    for message in messages:
        # A grid given only its cell size has no coordinate system, as asked.
        if cellsize is not None and crs is None and message.startswith(_NO_CRS_WARNING):
            continue
        warnings.warn(InputWarning(in_python_words(message, ARRAY_FLAGS), counts),
                      stacklevel=stacklevel)
    return lengths, counts


# The start of the command line's warning about a geotransform without a
# coordinate system, on an array.
_NO_CRS_WARNING = "Raster <array> has a geotransform but no coordinate system"


def _command():
    return os.environ.get("UFLEN_COMMAND", _paths.COMMAND)


def _lfp_command():
    return os.environ.get("UFLEN_LFP_COMMAND", _paths.LFP_COMMAND)


def _run_program(program, words, capture):
    # Names in bytes or as paths in the file system's encoding; messages that
    # name them come back in the same bytes.
    words = [os.fsdecode(w) if isinstance(w, (bytes, os.PathLike)) else str(w) for w in words]
    done = subprocess.run([program] + words, capture_output=capture, text=True,
                          errors="surrogateescape", check=False)
    if capture:
        return done.returncode, done.stdout, done.stderr
    return done.returncode


def run(words, *, capture=False):
    """Runs the command line with ``words`` (its arguments, without the
    program name) and returns its exit status; nothing ends the interpreter.
    With ``capture``, returns (status, standard output, standard error)."""
    return _run_program(_command(), words, capture)


# The kinds of refusal by their words; the names in angle brackets are
# left out, so that a file named "memory.tif" is no memory refusal.
_REFUSALS = (
    (FileNotFoundError, re.compile(r"No such file or directory")),
    (PermissionError, re.compile(r"Permission denied")),
    (MemoryError, re.compile(r"bytes of memory|out of memory|unable to allocate",
                             re.IGNORECASE)),
    (OSError, re.compile(r"Unable to (open|read|write|create)|No such file|Permission|"
                         r"directory|exists|not a regular file|disk|space", re.IGNORECASE)),
)
_NAMES = re.compile(r"<[^<>]*>")


def _refusal(message):
    """The exception of a refused run: FileNotFoundError, PermissionError,
    MemoryError, another OSError or ValueError."""
    unnamed = _NAMES.sub("<>", message)
    for kind, pattern in _REFUSALS:
        if pattern.search(unnamed):
            return kind(message)
    return ValueError(message)


def upstream_length_file(input, output, *, format="auto", encoding=None, geodesic=False,
                         outlets=False, threads=0, memory=0, overwrite=False):
    """The whole command line on files: reads the direction raster
    ``input``, writes the lengths to the raster ``output`` with the command
    line's safety (an existing output is kept unless ``overwrite``) and
    metadata. ``memory``: the megabytes that the run may use (memory=; 0
    for what the machine has), on tiles of the grid where it does not fit. Warnings as InputWarning, refusals as ValueError, OSError
    (FileNotFoundError for a missing file) or MemoryError with the command
    line's message, hints in this function's keywords
    (``overwrite=True``)."""
    words = _words.uflen_words(input, output, format=format, encoding=_encoding_word(encoding),
                               metres=geodesic, outlets=outlets, threads=threads,
                               memory=memory, overwrite=overwrite)
    _run_checked(_command(), words + ["--quiet"], 3, FILE_FLAGS)


def _run_checked(program, words, stacklevel, flags):
    """Runs a command line of the package: its warnings as InputWarning, a
    refusal raised with its message, their hints in the keywords that
    `flags` names."""
    status, _, errors = _run_program(program, words, True)
    refusal = None
    for line in errors.splitlines():
        if line.startswith("WARNING: "):
            warnings.warn(InputWarning(in_python_words(line[len("WARNING: "):], flags)),
                          stacklevel=stacklevel)
        elif line.startswith("ERROR: ") and refusal is None:
            refusal = line[len("ERROR: "):]
    if status != 0:
        raise _refusal(in_python_words(refusal, flags) if refusal else errors.strip()
                       or "%s ended with status %d" % (os.path.basename(program), status))


def _encoding_word(encoding):
    return None if encoding is None else _encoding_text(encoding)


def _write_outlet_points(points, path):
    """A CSV of the points (x, y in the grid's coordinate system) with their
    position in the sequence as the field ``outlet``; the .csvt beside it
    gives the columns' types. CSV has no coordinate system, so the points
    are taken as the grid's."""
    with open(path, "w", encoding="ascii") as table:
        table.write("outlet,x,y\n")
        for index, point in enumerate(points):
            coordinates = [float(v) for v in point]
            if len(coordinates) != 2:
                raise ValueError("outlets must be \"all\", a point layer's name or a sequence "
                                 "of (x, y) points, not one holding %r" % (point,))
            table.write("%d,%r,%r\n" % (index, coordinates[0], coordinates[1]))
    with open(os.path.splitext(path)[0] + ".csvt", "w", encoding="ascii") as types:
        types.write("Integer,Real,Real\n")


def _outlets_answer(outlets, work_dir):
    if isinstance(outlets, str) and outlets == "all":
        return "all"
    if isinstance(outlets, (str, bytes, os.PathLike)):
        name = os.fsdecode(outlets)
        # A layer named "all" is a file, not every outlet of the grid.
        return os.path.join(".", name) if name == "all" else name
    points = os.path.join(work_dir, "outlets.csv")
    _write_outlet_points(outlets, points)
    return points


def _with_grid_crs(collection, input):
    """The collection with a "crs" member: GeoJSON's names a system only by
    its EPSG code, so that of a system without one is its WKT, the grid's."""
    if "crs" not in collection:
        wkt = _raster_crs(os.fsdecode(input))
        if wkt:
            collection["crs"] = {"type": "name", "properties": {"name": wkt}}
    return collection


def _geodataframe(collection):
    """The paths as a GeoDataFrame in the collection's coordinate system."""
    import geopandas

    crs = collection.get("crs", {}).get("properties", {}).get("name")
    features = collection["features"]
    if not features:
        return geopandas.GeoDataFrame(geometry=geopandas.GeoSeries([], crs=crs))
    columns = list(features[0]["properties"]) + ["geometry"]
    return geopandas.GeoDataFrame.from_features(features, crs=crs, columns=columns)


def _wants_geodataframe(as_geodataframe):
    if as_geodataframe is False:
        return False
    try:
        import geopandas  # noqa: F401
    except ImportError:
        if as_geodataframe:
            raise
        return False
    return True


def longest_flow_paths(input, outlets="all", *, format="auto", encoding=None, elevation=None,
                       length=None, min_length=0, geodesic=False, outlets_flag=False, threads=0,
                       snap=None, as_geodataframe=None):
    """The longest flow path into each outlet of the flow direction raster
    ``input``, as lines: the ``uflen-lfp`` command line, run into a GeoJSON
    file of a temporary directory that is removed afterwards.

    outlets: "all" (every cell whose flow leaves the grid, drains into a
        null cell or that has no direction, with a length of at least
        ``min_length``), the name of a point layer that OGR reads
        (reprojected into the grid's coordinate system), or a sequence of
        (x, y) points in the grid's coordinate system, whose paths carry
        their position in the sequence as the attribute ``outlet``.
    format, encoding, geodesic (-m), outlets_flag (-o), threads (nprocs):
        as for ``upstream_length_file``.
    elevation: an elevation raster on the same grid, for the elevations at
        both ends, the mean and 10-85 slopes and the Kirpich time.
    length: an upstream flow length raster that uflen wrote for this grid,
        used instead of computing the lengths.
    min_length: the shortest path of ``outlets="all"``, in the lengths'
        units.
    snap: the distance, in map units, within which each outlet point is
        taken onto the river of the largest upstream length, at its cell
        nearest to the point (a point on the river stays); None for two
        cells, 0 for the cell that holds each point. The paths record the
        distance moved as ``snap_dist``.
    as_geodataframe: None for a geopandas.GeoDataFrame when geopandas can be
        imported, else the dict; True to require one (ImportError without
        geopandas); False for the dict.

    Returns a GeoJSON FeatureCollection as a dict (its "crs" member naming
    the grid's coordinate system: its EPSG URN, or its WKT for a system
    without an EPSG code): one LineString
    feature a path, in the order of the outlets, from the source to the
    outlet through the cell centres, with the outlet's attributes and
    length, cells, source_x, source_y, outlet_x, outlet_y (and elev_src,
    elev_out, slope, slope1085, tc_kirpich with ``elevation``); or the same
    as a GeoDataFrame. Warnings (an outlet skipped, for one) as
    InputWarning; refusals as ValueError, OSError (FileNotFoundError for a
    missing file) or MemoryError with the command line's message, hints in
    this function's keywords.
    """
    with tempfile.TemporaryDirectory(prefix="uflen-lfp-") as work_dir:
        output = os.path.join(work_dir, "paths.geojson")
        words = _words.lfp_words(input, _outlets_answer(outlets, work_dir), output,
                                 format=format, encoding=_encoding_word(encoding),
                                 elevation=elevation, length=length, min_length=min_length,
                                 metres=geodesic, outlet_values=outlets_flag, threads=threads,
                                 snap=snap)
        _run_checked(_lfp_command(), words + ["--quiet"], 3, PATHS_FLAGS)
        with open(output, encoding="utf-8") as paths:
            collection = _with_grid_crs(json.load(paths), input)
    if _wants_geodataframe(as_geodataframe):
        return _geodataframe(collection)
    return collection
