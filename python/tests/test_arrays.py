"""What the module takes: every integer dtype, C and Fortran order, views,
and the checks of out=."""
import warnings

import numpy
import pytest

import uflen
from conftest import assert_same_bits, random_directions

INTEGER_DTYPES = [numpy.int8, numpy.uint8, numpy.int16, numpy.uint16, numpy.int32, numpy.uint32,
                  numpy.int64, numpy.uint64]


def grid_of_bytes():
    """A power2 grid whose values every integer dtype holds (0 to 128)."""
    values = random_directions(97, 131, 11, odd=False)
    values[values == 255] = 0
    return values


def lengths_of(values, **options):
    options.setdefault("format", "power2")
    options.setdefault("nodata", 0)
    return uflen.upstream_length(values, **options)


@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=lambda d: numpy.dtype(d).name)
def test_every_integer_dtype(dtype):
    values = grid_of_bytes()
    assert_same_bits(lengths_of(values.astype(dtype)), lengths_of(values))


@pytest.mark.parametrize("layout", ["fortran", "row_slice", "column_step", "reversed",
                                    "transposed"])
def test_layouts_and_views(layout):
    base = grid_of_bytes()
    big = numpy.zeros((base.shape[0] * 2, base.shape[1] * 3), dtype=numpy.int16)
    if layout == "fortran":
        view, expected = numpy.asfortranarray(base), base
    elif layout == "row_slice":
        view, expected = base[10:60], numpy.ascontiguousarray(base[10:60])
    elif layout == "column_step":
        big[::2, ::3] = base
        view, expected = big[::2, ::3], base
    elif layout == "reversed":
        view, expected = base[::-1, ::-1], numpy.ascontiguousarray(base[::-1, ::-1])
    else:
        view, expected = base.T, numpy.ascontiguousarray(base.T)
    assert_same_bits(lengths_of(view), lengths_of(expected))


def test_values_beyond_32_bits_are_refused_like_a_raster():
    values = grid_of_bytes().astype(numpy.int64)
    values[5, 7] = 2 ** 40
    with pytest.raises(ValueError, match=r"holds the value 1099511627776 \(row 5, column 7\), "
                                         r"which does not fit a 32-bit integer cell"):
        lengths_of(values)
    values[5, 7] = 0  # nodata: never read
    lengths_of(values)


def test_nodata_of_a_value_the_dtype_cannot_hold_matches_no_cell():
    values = grid_of_bytes().astype(numpy.uint8)
    with pytest.warns(uflen.InputWarning, match="holding 0"):
        lengths = lengths_of(values, nodata=-1)
    assert numpy.isnan(lengths[values == 0]).all()


def test_out_is_written_and_returned():
    values = grid_of_bytes()
    out = numpy.full(values.shape, 7.0, dtype=numpy.float32)
    result = lengths_of(values, out=out)
    assert result is out
    assert_same_bits(out, lengths_of(values))


@pytest.mark.parametrize("case,make,error,text", [
    ("float64", lambda s, v: numpy.zeros(s, numpy.float64), TypeError, "float32"),
    ("shape", lambda s, v: numpy.zeros((s[0], s[1] + 1), numpy.float32), ValueError, "shape"),
    ("fortran", lambda s, v: numpy.zeros(s, numpy.float32, order="F"), ValueError,
     "C-contiguous"),
    ("read_only", lambda s, v: read_only(numpy.zeros(s, numpy.float32)), ValueError, "writable"),
    ("unaligned", lambda s, v: unaligned(s), ValueError, "aligned"),
    ("overlap", lambda s, v: v.view(numpy.float32), ValueError, "overlap"),
])
def test_out_is_checked(case, make, error, text):
    values = grid_of_bytes().astype(numpy.int32)
    with pytest.raises(error, match=text):
        lengths_of(values, out=make(values.shape, values))


def read_only(array):
    array.flags.writeable = False
    return array


def unaligned(shape):
    raw = numpy.zeros(shape[0] * shape[1] * 4 + 1, dtype=numpy.uint8)
    return raw[1:].view(numpy.float32).reshape(shape)


def test_input_is_not_changed():
    values = grid_of_bytes()
    kept = values.copy()
    lengths_of(values)
    assert (values == kept).all()


@pytest.mark.parametrize("dtype", [numpy.float32, numpy.float64], ids=["float32", "float64"])
def test_float_arrays_of_whole_numbers_are_read(dtype):
    values = grid_of_bytes()
    floats = values.astype(dtype)
    # NaN is null, as the nodata value is, and marks the nulls: no warning
    # about unmarked ones.
    floats[values == 0] = numpy.nan
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lengths = uflen.upstream_length(floats, format="power2")
    assert not [w for w in caught if "integer null" in str(w.message)]
    assert_same_bits(lengths, lengths_of(values))
    assert_same_bits(lengths_of(values.astype(dtype)), lengths_of(values))


def test_float_array_with_fractions_is_refused_as_elevations():
    values = grid_of_bytes().astype(numpy.float32)
    values[7, 1] = 0.25
    values[3, 5] = 12.5
    with pytest.raises(ValueError, match=r"holds values that are not whole numbers in 2 of its "
                                         r"non-null cells, the first at row 3, column 5 \(12.5\): "
                                         r"it looks like elevations \(a DEM\)"):
        lengths_of(values)


def test_non_integer_and_non_2d_input_is_refused():
    with pytest.raises(TypeError, match="integers or of float32 or float64"):
        uflen.upstream_length(numpy.zeros((3, 3), numpy.float16))
    with pytest.raises(TypeError, match="integers"):
        uflen.upstream_length(numpy.zeros((3, 3), numpy.complex64))
    with pytest.raises(ValueError, match="2-D"):
        uflen.upstream_length(numpy.zeros(9, numpy.int32))


def masked_grid(dtype):
    """The grid as a masked array of `dtype`: a band of masked cells that
    hold directions (read, they would route flow) and the 0 cells masked."""
    values = grid_of_bytes().astype(dtype)
    mask = values == 0
    mask[40:45, :] = True
    return numpy.ma.MaskedArray(values, mask=mask)


@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=lambda d: numpy.dtype(d).name)
def test_masked_array_cells_are_null(dtype):
    masked = masked_grid(dtype)
    lengths = uflen.upstream_length(masked, format="power2")
    assert numpy.isnan(lengths[masked.mask]).all()
    assert not numpy.isnan(lengths[~masked.mask]).any()
    # The same as a grid whose masked cells hold its nodata value.
    marked = masked.filled(0).astype(numpy.int32)
    marked[masked.mask] = -1
    assert_same_bits(lengths, lengths_of(marked, nodata=-1))
    assert (masked.data == grid_of_bytes().astype(dtype)).all()  # the input is kept


@pytest.mark.parametrize("case", ["nodata given", "every byte value taken", "nothing masked"])
def test_masked_array_cases(case):
    masked = masked_grid(numpy.uint8)
    if case == "nodata given":
        # nodata marks cells beside the mask.
        masked.data[60, :] = 9
        lengths = uflen.upstream_length(masked, format="power2", nodata=9)
        assert numpy.isnan(lengths[60]).all() and numpy.isnan(lengths[masked.mask]).all()
        return
    if case == "every byte value taken":
        masked.data.flat[:256] = numpy.arange(256)
        masked.mask.flat[:256] = False
    else:
        masked = numpy.ma.MaskedArray(masked.data, mask=False)
    expected = uflen.upstream_length(numpy.where(masked.mask, -1, masked.data.astype(numpy.int32)),
                                     format="power2", nodata=-1 if masked.mask.any() else None)
    assert_same_bits(uflen.upstream_length(masked, format="power2"), expected)


def memmaps_of_one_file(path, values, out_offset):
    """The grid mapped from a file and out mapped from the same file at
    `out_offset` bytes."""
    values.astype(numpy.int32).tofile(str(path))
    with open(str(path), "ab") as grown:
        grown.write(bytes(values.size * 4 + 4096))
    directions = numpy.memmap(str(path), dtype=numpy.int32, mode="r", shape=values.shape)
    out = numpy.memmap(str(path), dtype=numpy.float32, mode="r+", offset=out_offset,
                       shape=values.shape)
    return directions, out


@pytest.mark.parametrize("case", ["same bytes", "overlapping bytes", "a view of each"])
def test_out_mapped_over_the_input_file_is_refused(case, tmp_path):
    values = grid_of_bytes()
    offset = 0 if case == "same bytes" else 4 * values.shape[1] * 10
    directions, out = memmaps_of_one_file(tmp_path / "grid.bin", values, offset)
    if case == "a view of each":
        directions, out = directions[5:], numpy.asarray(out)[:-5]
        values = values[5:]
    before = numpy.array(directions)
    with pytest.raises(ValueError, match="out must not overlap directions: both are mapped from "
                                         "the bytes"):
        lengths_of(directions, out=out[:directions.shape[0]])
    assert (numpy.array(directions) == before).all()


def test_out_mapped_after_the_input_in_its_file_is_written(tmp_path):
    values = grid_of_bytes()
    directions, out = memmaps_of_one_file(tmp_path / "grid.bin", values, values.size * 4)
    lengths_of(directions, out=out)
    assert_same_bits(numpy.array(out), lengths_of(values))
