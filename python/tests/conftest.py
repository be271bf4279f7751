"""What the Python module's tests share: the command line run on a
raster file, rasters written with rasterio, and bit-exact comparison."""
import os
import subprocess

import numpy
import pytest
import rasterio
from affine import Affine

SOURCE = os.environ.get("UFLEN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
COMMAND = os.environ.get("UFLEN_COMMAND", "uflen")

# The bundled grids with the format the command line reads them in.
BUNDLED = [
    ("examples/mega_divide_d8_power2.tif", "power2"),
    ("examples/mega_divide_d8_taudem.tif", "taudem"),
    ("tests/fixtures/gw_d8_taudem.tif", "taudem"),
    ("tests/fixtures/logan_d8_taudem.tif", "taudem"),
]


def bundled(path):
    return os.path.join(SOURCE, path)


def run_command(words):
    """The command line's exit status and standard error."""
    done = subprocess.run([COMMAND] + [str(w) for w in words], capture_output=True, text=True)
    return done.returncode, done.stderr


def command_lengths(path, out_dir, *words):
    """The command line's lengths of the raster `path` as float32, and its
    warning lines without their prefix."""
    output = os.path.join(str(out_dir), "lengths_%d.tif" % len(os.listdir(str(out_dir))))
    status, errors = run_command(["input=" + str(path), "output=" + output, "--overwrite"]
                                 + list(words))
    assert status == 0, errors
    with rasterio.open(output) as raster:
        lengths = raster.read(1)
    warnings = [line[len("WARNING: "):] for line in errors.splitlines()
                if line.startswith("WARNING: ")]
    return lengths, warnings


def write_raster(path, values, *, transform=None, crs=None, nodata=None):
    """A GeoTIFF of `values` (their dtype) with the georeferencing given."""
    profile = dict(driver="GTiff", width=values.shape[1], height=values.shape[0], count=1,
                   dtype=values.dtype)
    if transform is not None:
        profile["transform"] = transform
    if crs is not None:
        profile["crs"] = crs
    if nodata is not None:
        profile["nodata"] = nodata
    with rasterio.open(str(path), "w", **profile) as raster:
        raster.write(values, 1)
    return str(path)


def read_raster(path):
    """Values, transform, CRS and nodata of a raster's first band."""
    with rasterio.open(str(path)) as raster:
        return raster.read(1), raster.transform, raster.crs, raster.nodata


def assert_same_bits(actual, expected):
    """Float32 grids equal bit for bit, NaN cells included."""
    assert actual.dtype == numpy.float32 and expected.dtype == numpy.float32
    assert actual.shape == expected.shape
    same = actual.view(numpy.uint32) == expected.view(numpy.uint32)
    if not same.all():
        row, col = numpy.argwhere(~same)[0]
        pytest.fail("%d cells differ, first at (%d, %d): %r against %r"
                    % ((~same).sum(), row, col, actual[row, col], expected[row, col]))


def random_directions(rows, cols, seed, *, odd=True):
    """A power2 grid with nulls (0 and 255), cycles and, with `odd`, values
    that are no direction, negative, beyond a byte and beyond the lookup."""
    generator = numpy.random.default_rng(seed)
    codes = numpy.array([1, 2, 4, 8, 16, 32, 64, 128], dtype=numpy.int32)
    grid = codes[generator.integers(0, 8, size=(rows, cols))]
    grid[generator.random((rows, cols)) < 0.03] = 255
    if odd:
        picks = generator.random((rows, cols))
        grid[picks < 0.01] = 3
        grid[(picks >= 0.01) & (picks < 0.015)] = -4
        grid[(picks >= 0.015) & (picks < 0.02)] = 257
        grid[(picks >= 0.02) & (picks < 0.022)] = 70000
        grid[(picks >= 0.022) & (picks < 0.025)] = 0
    # A two-cell cycle in the middle: E then W.
    grid[rows // 2, cols // 2] = 1
    grid[rows // 2, cols // 2 + 1] = 16
    return grid


UTM = "EPSG:32612"
TRANSFORM = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0)


def pytest_configure(config):
    # Tests that look at warnings catch them; elsewhere they are expected.
    config.addinivalue_line("filterwarnings", "ignore::uflen.InputWarning")
