"""Inputs a careless caller gives: format words the command line refuses,
arrays in the other byte order, DataArrays whose dimensions are not
(y, x). Each gets the command line's reading or a clear exception, never a
crash of the interpreter or lengths of another grid."""
import os
import subprocess
import sys
import warnings

import numpy
import pytest

import uflen
from conftest import assert_same_bits, random_directions

# Words that name no format: the command line refuses each with its message.
UNKNOWN_FORMATS = ["bogus", "POWER2", "", "power2 ", "Custom"]


@pytest.mark.parametrize("word", UNKNOWN_FORMATS)
def test_unknown_format_raises_in_a_living_interpreter(word):
    # In a child interpreter: a crash must fail this test, not end the run.
    script = (
        "import sys, warnings, numpy, uflen\n"
        "warnings.simplefilter('ignore')\n"
        "try:\n"
        "    uflen.upstream_length(numpy.ones((6, 8), numpy.uint8), format=sys.argv[1])\n"
        "except ValueError as error:\n"
        "    print('refused:', error)\n"
        "    sys.exit(0)\n"
        "sys.exit(3)\n")
    done = subprocess.run([sys.executable, "-c", script, word], capture_output=True, text=True)
    assert done.returncode == 0, "status %d: %s" % (done.returncode, done.stderr)
    assert "format" in done.stdout


@pytest.mark.parametrize("dtype", [">i2", ">u2", ">i4", ">u4", ">i8"])
def test_other_byte_order_reads_the_same_values(dtype):
    values = random_directions(41, 53, 5, odd=False)
    values[values == 255] = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = uflen.upstream_length(values, format="power2", nodata=0)
        try:
            actual = uflen.upstream_length(values.astype(dtype), format="power2", nodata=0)
        except (TypeError, ValueError):
            return  # refusing the byte order is fine; reading other values is not
    assert_same_bits(actual, expected)


def test_data_array_with_x_first_is_not_read_as_rows():
    xarray = pytest.importorskip("xarray")
    pytest.importorskip("rioxarray")
    import uflen.xarray

    values = random_directions(12, 17, 9, odd=False)
    values[values == 255] = 0
    da = xarray.DataArray(values, dims=("y", "x"),
                          coords={"y": 1000.0 - 30 * numpy.arange(12) - 15,
                                  "x": 30 * numpy.arange(17) + 15.0})
    da = da.rio.write_crs("EPSG:32633")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = uflen.xarray.upstream_length(da, format="power2", nodata=0)
        try:
            actual = uflen.xarray.upstream_length(da.transpose("x", "y"), format="power2",
                                                  nodata=0)
        except ValueError:
            return  # refusing the layout is fine; rotating the directions is not
    assert_same_bits(actual.transpose("y", "x").values, expected.values)


def test_file_name_that_is_not_utf8_gets_the_refusal(tmp_path):
    # The command line names the file in its message, in the name's own bytes.
    missing = os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), b"missing\xff.tif"))
    with pytest.raises(OSError, match="Unable to open raster"):
        uflen.upstream_length_file(missing, str(tmp_path / "lengths.tif"))


def tiny_grid():
    values = numpy.array([[1, 1, 4], [64, 4, 4], [1, 1, 4]], dtype=numpy.uint8)
    return values


# Calls a careless caller makes: each refused at once, before any work (the
# out= array keeps its values), with a Python exception in Python's words.
CARELESS_CALLS = [
    ("nodata as text", dict(nodata="255"), TypeError, "nodata must be a number, not str"),
    ("nodata as bytes", dict(nodata=b"\xff"), TypeError, "nodata must be a number, not bytes"),
    ("nodata as a bool", dict(nodata=True), TypeError, "nodata must be a number, not bool"),
    ("crs with text after a NUL", dict(crs="EPSG:32612\0EPSG:4326"), ValueError,
     "crs must not hold a NUL character"),
    ("encoding with text after a NUL", dict(format="custom", encoding="1,2,4,8,16,32,64,128\0x"),
     ValueError, "encoding must not hold a NUL character"),
    ("a keyword's typo", dict(geodesc=True), TypeError, "geodesc"),
]


@pytest.mark.parametrize("case,options,error,text", CARELESS_CALLS,
                         ids=[c[0] for c in CARELESS_CALLS])
def test_careless_calls_are_refused_before_any_work(case, options, error, text):
    out = numpy.full((3, 3), 7.0, dtype=numpy.float32)
    with pytest.raises(error, match=text):
        uflen.upstream_length(tiny_grid(), out=out, **options)
    assert (out == 7.0).all()


@pytest.mark.parametrize("case,options,error,text", CARELESS_CALLS,
                         ids=[c[0] for c in CARELESS_CALLS])
def test_careless_calls_on_a_data_array_are_refused_before_any_work(case, options, error,
                                                                    text):
    xarray = pytest.importorskip("xarray")
    import uflen.xarray

    da = xarray.DataArray(tiny_grid(), dims=("y", "x"))
    out = numpy.full((3, 3), 7.0, dtype=numpy.float32)
    with pytest.raises(error, match=text):
        uflen.xarray.upstream_length(da, out=out, **options)
    assert (out == 7.0).all()


def coordinates(count, first, step):
    return first + step * numpy.arange(count, dtype=numpy.float64)


# Coordinates that no north-up geotransform describes, and the words of
# their refusal.
IRREGULAR = [
    ("ascending y", dict(y=coordinates(4, 15.0, 30.0)), "the y coordinates of the DataArray "
     r"must fall from one cell to the next \(north up\): reverse them first"),
    ("descending x", dict(x=coordinates(5, 135.0, -30.0)), "the x coordinates of the DataArray "
     "must grow"),
    ("irregular x", dict(x=numpy.array([15.0, 45.0, 75.0, 135.0, 165.0])),
     r"the x coordinates of the DataArray are not evenly spaced: steps of 30.0 and, after "
     r"coordinate 2, 60.0"),
    ("irregular y", dict(y=numpy.array([100.0, 70.0, 40.0, 39.0])),
     "the y coordinates of the DataArray are not evenly spaced"),
]


@pytest.mark.parametrize("case,changed,text", IRREGULAR, ids=[c[0] for c in IRREGULAR])
def test_coordinates_that_are_no_grid_are_refused(case, changed, text):
    xarray = pytest.importorskip("xarray")
    pytest.importorskip("rioxarray")
    import uflen.xarray

    coords = {"y": coordinates(4, 105.0, -30.0), "x": coordinates(5, 15.0, 30.0)}
    values = numpy.ones((4, 5), dtype=numpy.uint8)
    regular = xarray.DataArray(values, dims=("y", "x"), coords=coords).rio.write_crs(
        "EPSG:32633")
    uflen.xarray.upstream_length(regular, format="power2")
    coords.update(changed)
    da = xarray.DataArray(values, dims=("y", "x"), coords=coords).rio.write_crs("EPSG:32633")
    with pytest.raises(ValueError, match=text):
        uflen.xarray.upstream_length(da, format="power2")


@pytest.mark.parametrize("name", ["missing.tif", "memory.tif", "allocate/memory.tif"])
def test_missing_file_is_a_file_not_found_error(name, tmp_path):
    missing = str(tmp_path / name)
    with pytest.raises(FileNotFoundError, match="Unable to open raster"):
        uflen.upstream_length_file(missing, str(tmp_path / "lengths.tif"))
    with pytest.raises(FileNotFoundError, match="Unable to open raster"):
        uflen.longest_flow_paths(missing)
