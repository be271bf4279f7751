"""The module's lengths are the command line's, bit for bit: on the bundled
grids in every encoding, on random grids with nulls, cycles and odd values,
at 1, 3 and all threads."""
import numpy
import pytest

import uflen
from uflen._hints import ARRAY_FLAGS, in_python_words
from conftest import (BUNDLED, TRANSFORM, UTM, assert_same_bits, bundled, command_lengths,
                      random_directions, read_raster, write_raster)

POWER2 = [1, 2, 4, 8, 16, 32, 64, 128]
# Every encoding's values of E, SE, S, SW, W, NW, N, NE.
ENCODINGS = {
    "45degree": [8, 7, 6, 5, 4, 3, 2, 1],
    "power2": POWER2,
    "degree": [360, 315, 270, 225, 180, 135, 90, 45],
    "taudem": [1, 8, 7, 6, 5, 4, 3, 2],
    "custom": [10, 20, 30, 40, 50, 60, 70, 80],
}


def recoded(power2, values, nodata):
    """A power2 grid in another encoding, its nulls kept as `nodata`."""
    out = numpy.full(power2.shape, nodata, dtype=numpy.int32)
    for code, value in zip(POWER2, values):
        out[power2 == code] = value
    return out


@pytest.mark.parametrize("path,format", BUNDLED)
def test_bundled_grids(path, format, tmp_path):
    values, transform, crs, nodata = read_raster(bundled(path))
    expected, _ = command_lengths(bundled(path), tmp_path, "format=" + format)
    lengths = uflen.upstream_length(values, format=format, transform=transform, crs=crs,
                                    nodata=nodata)
    assert_same_bits(lengths, expected)


@pytest.mark.parametrize("format", sorted(ENCODINGS))
def test_every_encoding(format, tmp_path):
    power2, transform, crs, nodata = read_raster(bundled(BUNDLED[0][0]))
    values = recoded(power2, ENCODINGS[format], -1)
    path = write_raster(tmp_path / "grid.tif", values, transform=transform, crs=crs, nodata=-1)
    words = ["format=" + format]
    options = {}
    if format == "custom":
        words.append("encoding=" + ",".join(map(str, ENCODINGS[format])))
        options["encoding"] = ENCODINGS[format]
    expected, _ = command_lengths(path, tmp_path, *words)
    lengths = uflen.upstream_length(values, format=format, transform=transform, crs=crs,
                                    nodata=-1, **options)
    assert_same_bits(lengths, expected)
    for detected in ("auto",) if format in ("45degree", "power2", "degree") else ():
        expected, _ = command_lengths(path, tmp_path, "format=" + detected)
        assert_same_bits(uflen.upstream_length(values, transform=transform, crs=crs, nodata=-1),
                         expected)


@pytest.mark.parametrize("threads", [1, 3, 0])
@pytest.mark.parametrize("seed,outlets,nodata", [(1, False, None), (2, True, None),
                                                  (3, False, 255), (4, True, 255)])
def test_random_grids(seed, outlets, nodata, threads, tmp_path):
    values = random_directions(301, 257, seed)
    path = write_raster(tmp_path / "grid.tif", values, transform=TRANSFORM, crs=UTM,
                        nodata=nodata)
    words = ["format=power2", "nprocs=%d" % threads] + (["-o"] if outlets else [])
    expected, expected_warnings = command_lengths(path, tmp_path, *words)
    with pytest.warns(uflen.InputWarning) as caught:
        lengths = uflen.upstream_length(values, format="power2", transform=TRANSFORM, crs=UTM,
                                        nodata=nodata, outlets=outlets, threads=threads)
    assert_same_bits(lengths, expected)
    # The same warnings, the grid named as the array, hints in keywords.
    assert [str(w.message) for w in caught] == [in_python_words(
        text.replace("<%s>" % path, "<array>").replace(" %s;" % path, " array;").replace(
            " %s." % path, " array."), ARRAY_FLAGS) for text in expected_warnings]


def test_lengths_in_metres_on_the_ellipsoid(tmp_path):
    values = random_directions(120, 90, 7, odd=False)
    transform = (10.0, 0.001, 0.0, 60.0, 0.0, -0.001)
    from affine import Affine
    path = write_raster(tmp_path / "geo.tif", values, transform=Affine.from_gdal(*transform),
                        crs="EPSG:4326")
    expected, _ = command_lengths(path, tmp_path, "format=power2", "-m")
    lengths = uflen.upstream_length(values, format="power2", transform=transform,
                                    crs="EPSG:4326", geodesic=True)
    assert_same_bits(lengths, expected)
