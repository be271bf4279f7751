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
