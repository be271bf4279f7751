"""Warnings as uflen.InputWarning with the run's counts, refusals as
exceptions with the command line's messages; nothing ends the interpreter."""
import numpy
import pytest

import uflen
import uflen._hints
from uflen._hints import ARRAY_FLAGS, in_python_words
from conftest import TRANSFORM, UTM, command_lengths, write_raster


def test_warnings_carry_the_counts():
    values = numpy.array([[1, 3, 4],
                          [-4, 257, 4],
                          [1, 16, 0]], dtype=numpy.int32)
    with pytest.warns(uflen.InputWarning) as caught:
        uflen.upstream_length(values, format="power2", transform=TRANSFORM, crs=UTM)
    first = caught[0].message
    assert first.zero_null_cells == 1 and first.null_cells == 1
    assert first.unknown_cells == 3 and first.non_null_cells == 8
    assert first.by_absolute_value_cells == 1 and first.by_low_byte_cells == 1
    assert first.no_direction_cells == 1
    assert first.unknown_values == {-4: 1, 3: 1, 257: 1}
    assert first.encoding == "power2" and first.units == "metre"
    # E at (2, 0) flows into W at (2, 1): a cycle of two cells.
    assert first.cycle_cells == 2 and first.unresolved_cells == 2
    texts = [str(w.message) for w in caught]
    assert any(t.startswith("Cells of <array> holding 0, which the power2 encoding reads as "
                            "null, count as null cells: 1 cell") for t in texts)
    assert any(t.startswith("3 of 8 non-null cells (37.50%) of <array> hold values that are "
                            "not directions of the power2 encoding (as named): ") for t in texts)
    assert any(t.startswith("2 of 8 non-null cells (25.00%) cannot be resolved") for t in texts)


def test_a_clean_grid_warns_nothing(recwarn):
    values = numpy.array([[1, 1, 4], [64, 4, 4], [1, 1, 4]], dtype=numpy.uint8)
    uflen.upstream_length(values, format="power2", transform=TRANSFORM, crs=UTM)
    assert not [w for w in recwarn if issubclass(w.category, uflen.InputWarning)]


def test_ungeoreferenced_grid_warns_of_cells(tmp_path):
    values = numpy.array([[1, 4], [64, 4]], dtype=numpy.uint8)
    with pytest.warns(uflen.InputWarning, match="has no georeferencing: lengths are in cells"):
        uflen.upstream_length(values, format="power2")


def bends(rows, cols, straight, turn):
    """Steepest descent's right-angle bends: rows of `straight` and `turn`
    in turn, under rows of `straight`; turned by 45 degrees they cross."""
    values = numpy.full((rows, cols), straight, dtype=numpy.int16)
    values[0::2, 1::2] = turn
    return values


# TauDEM's E and S (largest value 7, 45degree's to the largest-value rule),
# WhiteboxTools' W and S (32, power2's).
TURNED = [("taudem", bends(20, 20, 1, 7)), ("whitebox", bends(20, 20, 32, 8))]


@pytest.mark.parametrize("format,values", TURNED, ids=[t[0] for t in TURNED])
def test_auto_takes_the_reading_that_wins(recwarn, format, values):
    named = uflen.upstream_length(values, format=format, transform=TRANSFORM, crs=UTM)
    assert not [w for w in recwarn if issubclass(w.category, uflen.InputWarning)]
    taken = uflen.upstream_length(values, transform=TRANSFORM, crs=UTM)
    assert not [w for w in recwarn if issubclass(w.category, uflen.InputWarning)]
    assert numpy.array_equal(taken.view(numpy.uint32), named.view(numpy.uint32))
    # Named as the largest value reads it, the grid is read so, with a warning.
    largest = "45degree" if format == "taudem" else "power2"
    with pytest.warns(uflen.InputWarning, match="not in the %s encoding named: read as named" %
                      largest):
        uflen.upstream_length(values, format=largest, transform=TRANSFORM, crs=UTM)


def test_saga_outlets_are_no_warning(recwarn):
    # SAGA's 0..7 from N clockwise: 2 E, 4 S; -1 an outlet in the corner.
    values = bends(20, 20, 2, 4)
    values[-1, -1] = -1
    lengths = uflen.upstream_length(values, format="saga", transform=TRANSFORM, crs=UTM)
    assert not [w for w in recwarn if issubclass(w.category, uflen.InputWarning)]
    assert lengths[-1, -1] > 0


REFUSALS = [
    ("custom without encoding", dict(format="custom"), ValueError,
     "Custom format requires <encoding>"),
    ("bad encoding", dict(format="custom", encoding="1,2,3"), ValueError,
     "1,2,3: Invalid direction encoding"),
    ("undetectable", dict(format="auto", values=400), ValueError,
     "Unable to detect format of input direction map <array>"),
    ("no directions", dict(format="taudem", values=9), ValueError,
     r"holds no directions in the taudem encoding \(as named\): 16 of 16 non-null cells"),
    ("metres without georeferencing", dict(geodesic=True, crs=None, transform=None),
     ValueError, "Raster <array> has no geotransform: lengths in metres on the ellipsoid need "
     "one and a coordinate system"),
    ("rotated", dict(transform=(0, 30, 1, 0, 0, -30)), ValueError,
     "has a rotated or sheared geotransform"),
    ("unreadable crs", dict(crs="no such system"), ValueError,
     "has a coordinate system that cannot be read"),
    ("beyond a pole", dict(geodesic=True, crs="EPSG:4326", transform=(0, 1, 0, 92, 0, -1)),
     ValueError, "pole"),
]


@pytest.mark.parametrize("case,options,error,text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_raise_with_the_message(case, options, error, text):
    options = dict(options)
    values = numpy.full((4, 4), options.pop("values", 1), dtype=numpy.int32)
    options.setdefault("transform", TRANSFORM)
    options.setdefault("crs", UTM)
    with pytest.raises(error, match=text):
        uflen.upstream_length(values, **options)
    # The interpreter goes on, and so do later runs.
    ones = numpy.ones((4, 4), dtype=numpy.int32)
    assert uflen.upstream_length(ones, format="power2", transform=TRANSFORM, crs=UTM)[0, 0] == 0


def test_refusal_has_the_command_line_message(tmp_path):
    values = numpy.full((4, 4), 400, dtype=numpy.int32)
    path = write_raster(tmp_path / "grid.tif", values)
    status, errors = __import__("conftest").run_command(
        ["input=" + path, "output=" + str(tmp_path / "out.tif"), "--quiet"])
    assert status != 0
    with pytest.raises(ValueError) as raised:
        uflen.upstream_length(values)
    assert str(raised.value) == in_python_words(
        errors.strip()[len("ERROR: "):].replace("<%s>" % path, "<array>"), ARRAY_FLAGS)


def test_a_grid_beyond_memory_raises_memory_error():
    # A view of one cell repeated: 4 * 10^12 cells need 16 TB for their lengths.
    values = numpy.broadcast_to(numpy.int32(1), (2000000, 2000000))
    with pytest.raises(MemoryError, match="of 2000000 rows and 2000000 columns needs "
                                          "16000000000000 bytes of memory for its grid"):
        uflen.upstream_length(values)
    with pytest.raises(ValueError, match="more than 2147483647 rows"):
        uflen.upstream_length(numpy.broadcast_to(numpy.int8(1), (2 ** 31, 2)))


def test_thread_count_is_put_back():
    import os
    values = numpy.ones((50, 50), dtype=numpy.int32)
    before = os.cpu_count()
    with pytest.warns(uflen.InputWarning, match="threads asked for"):
        uflen.upstream_length(values, threads=100000, transform=TRANSFORM, crs=UTM)
    assert os.cpu_count() == before
    uflen.upstream_length(values, threads=1, transform=TRANSFORM, crs=UTM)


def test_gdal_in_the_interpreter_is_left_as_it_was(tmp_path):
    # The array path neither registers GDAL's drivers nor takes its error
    # handler: rasterio's errors stay rasterio's after a refused run.
    import rasterio
    import rasterio.errors
    with pytest.raises(ValueError):
        uflen.upstream_length(numpy.full((3, 3), 400, numpy.int32))
    with pytest.raises(rasterio.errors.RasterioIOError, match="missing.tif"):
        rasterio.open(str(tmp_path / "missing.tif"))


# The command line's words in its hints, and the keywords that replace them.
HINT_WORDS = [
    ("Run with format=taudem.", uflen._hints.ARRAY_FLAGS, 'Run with format="taudem".'),
    ("Run with format=custom encoding=2,3,4,5,6,7,0,-1 and -o.", uflen._hints.ARRAY_FLAGS,
     'Run with format="custom" encoding="2,3,4,5,6,7,0,-1" and outlets=True.'),
    ("set it with gdal_edit.py -a_nodata -9999 array; if it marks pits, give -o",
     uflen._hints.ARRAY_FLAGS, "set it with nodata=-9999; if it marks pits, give outlets=True"),
    ("set it with gdal_edit.py -a_nodata 255 fd.tif", uflen._hints.FILE_FLAGS,
     "set it with gdal_edit.py -a_nodata 255 fd.tif"),
    ("Raster <x -o y.tif> already exists; use --overwrite to replace it",
     uflen._hints.FILE_FLAGS, "Raster <x -o y.tif> already exists; use overwrite=True to replace "
     "it"),
    ("nprocs=4 asked; use -m", uflen._hints.PATHS_FLAGS, "threads=4 asked; use geodesic=True"),
    ("give -o", uflen._hints.PATHS_FLAGS, "give outlets_flag=True"),
]


@pytest.mark.parametrize("text,flags,expected", HINT_WORDS)
def test_hints_name_keywords(text, flags, expected):
    assert uflen._hints.in_python_words(text, flags) == expected


def test_warnings_of_an_array_name_its_keywords():
    values = numpy.array([[1, 1, -9999], [1, 1, 1]], dtype=numpy.int32)
    with pytest.warns(uflen.InputWarning) as caught:
        uflen.upstream_length(values, format="power2", transform=TRANSFORM, crs=UTM)
    texts = " ".join(str(w.message) for w in caught)
    assert "set it with nodata=-9999; if it marks outlets or pits, give outlets=True" in texts
    assert 'Every other value is a direction of format="45degree"' in texts
    assert "gdal_edit" not in texts and "-o" not in texts


def test_file_refusal_names_the_keyword(tmp_path):
    grid = write_raster(tmp_path / "grid.tif", numpy.ones((3, 3), numpy.uint8), transform=TRANSFORM,
                        crs=UTM)
    output = str(tmp_path / "lengths.tif")
    uflen.upstream_length_file(grid, output, format="power2")
    with pytest.raises(OSError,
                       match="already exists; use overwrite=True to replace it"):
        uflen.upstream_length_file(grid, output, format="power2")


def test_a_cell_size_alone_is_no_missing_coordinate_system(recwarn):
    values = numpy.array([[1, 4], [64, 4]], dtype=numpy.uint8)
    lengths = uflen.upstream_length(values, format="power2", cellsize=10)
    assert lengths[1, 1] == 30  # three orthogonal steps of 10 map units
    assert not [w for w in recwarn if issubclass(w.category, uflen.InputWarning)]
    # A geotransform given without its system still says so.
    with pytest.warns(uflen.InputWarning, match="has a geotransform but no coordinate system"):
        uflen.upstream_length(values, format="power2", transform=(0, 10, 0, 20, 0, -10))
