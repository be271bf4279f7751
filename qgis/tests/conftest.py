"""What the QGIS provider's tests share: the plugin folder on the path,
rasters written and read with rasterio, the command line's own lengths."""
import os
import subprocess
import sys

import numpy
import rasterio

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN_PARENT = os.path.dirname(HERE)
sys.path.insert(0, PLUGIN_PARENT)
SOURCE = os.environ.get("UFLEN_SOURCE_DIR", os.path.dirname(PLUGIN_PARENT))
COMMAND = os.environ.get("UFLEN_COMMAND", "uflen")


def read_cells(path):
    with rasterio.open(str(path)) as raster:
        return raster.read(1)


def command_lengths(input, output, *words):
    done = subprocess.run([COMMAND, "input=" + str(input), "output=" + str(output),
                           "--overwrite", "--quiet"] + list(words), capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return read_cells(output)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and (
        a.view(numpy.uint32) == b.view(numpy.uint32)).all()


def random_grid(path, rows, cols, seed):
    """A power2 GeoTIFF with nodata 255, cycles and values that are no direction."""
    generator = numpy.random.default_rng(seed)
    codes = numpy.array([1, 2, 4, 8, 16, 32, 64, 128, 255, 3], dtype=numpy.uint8)
    values = codes[generator.integers(0, 10, size=(rows, cols))]
    with rasterio.open(str(path), "w", driver="GTiff", width=cols, height=rows, count=1,
                       dtype="uint8", nodata=255, crs="EPSG:32612",
                       transform=rasterio.Affine(30, 0, 500000, 0, -30, 4600000)) as raster:
        raster.write(values, 1)
    return str(path)
