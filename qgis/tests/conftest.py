"""What the QGIS provider's tests share: the plugin folder on the path,
rasters written and read with rasterio, the command lines' own lengths and
paths."""
import json
import os
import subprocess
import sys

import numpy
import rasterio

HERE = os.path.dirname(os.path.abspath(__file__))
# The plugin folder as the build tree puts it together (with words.py).
PLUGIN_PARENT = os.environ["UFLEN_QGIS_PLUGIN_PARENT"]
sys.path.insert(0, PLUGIN_PARENT)
SOURCE = os.environ.get("UFLEN_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
COMMAND = os.environ.get("UFLEN_COMMAND", "uflen")
LFP_COMMAND = os.environ.get("UFLEN_LFP_COMMAND", "uflen-lfp")
EXAMPLE = os.path.join(SOURCE, "examples", "mega_divide_d8_power2.tif")


def read_cells(path):
    with rasterio.open(str(path)) as raster:
        return raster.read(1)


def command_lengths(input, output, *words):
    done = subprocess.run([COMMAND, "input=" + str(input), "output=" + str(output),
                           "--overwrite", "--quiet"] + list(words), capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return read_cells(output)


def command_paths(output, *words):
    """The features of the GeoJSON `output` that uflen-lfp writes with `words`."""
    done = subprocess.run([LFP_COMMAND, "output=" + str(output), "--overwrite", "--quiet"]
                          + list(words), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return read_features(output)


def read_features(path):
    with open(str(path), encoding="utf-8") as paths:
        return json.load(paths)["features"]


def write_points(path, points, crs="EPSG:32646"):
    """A GeoJSON point layer in `crs` with the text field gauge (g0, g1, ...)."""
    features = [{"type": "Feature", "properties": {"gauge": "g%d" % i},
                 "geometry": {"type": "Point", "coordinates": [x, y]}}
                for i, (x, y) in enumerate(points)]
    name = "urn:ogc:def:crs:" + crs.replace(":", "::")
    with open(str(path), "w", encoding="utf-8") as layer:
        json.dump({"type": "FeatureCollection", "crs": {"type": "name",
                                                        "properties": {"name": name}},
                   "features": features}, layer)
    return str(path)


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
