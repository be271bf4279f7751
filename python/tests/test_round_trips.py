"""Round trips through rasterio and xarray keep the transform and the CRS;
the file API and run() are the command line's."""
import os

import numpy
import pytest
import rasterio

import uflen
import uflen.xarray
from conftest import (BUNDLED, TRANSFORM, UTM, assert_same_bits, bundled, command_lengths,
                      random_directions, read_raster, run_command, write_raster)


def test_rasterio_round_trip(tmp_path):
    path = bundled(BUNDLED[3][0])
    with rasterio.open(path) as raster:
        values = raster.read(1)
        profile = raster.profile
        lengths = uflen.upstream_length(values, format="taudem", transform=raster.transform,
                                        crs=raster.crs, nodata=raster.nodata)
    profile.update(dtype="float32", nodata=float("nan"))
    written = tmp_path / "lengths.tif"
    with rasterio.open(written, "w", **profile) as out:
        out.write(lengths, 1)
    again, transform, crs, _ = read_raster(written)
    expected, _ = command_lengths(path, tmp_path, "format=taudem")
    assert_same_bits(again, expected)
    with rasterio.open(path) as raster:
        assert transform == raster.transform and crs == raster.crs


def test_xarray_round_trip_with_rioxarray(tmp_path):
    import rioxarray
    path = bundled(BUNDLED[2][0])
    da = rioxarray.open_rasterio(path).squeeze("band", drop=True)
    lengths = uflen.xarray.upstream_length(da, format="taudem")
    assert lengths.dims == da.dims
    assert (lengths.x == da.x).all() and (lengths.y == da.y).all()
    assert lengths.attrs["long_name"] == "Upstream flow length"
    assert lengths.attrs["units"] == "metre"
    assert lengths.rio.crs == da.rio.crs
    assert lengths.rio.transform() == da.rio.transform()
    expected, _ = command_lengths(path, tmp_path, "format=taudem")
    assert_same_bits(lengths.values, expected)
    written = tmp_path / "lengths.tif"
    lengths.rio.to_raster(written)
    again, transform, crs, _ = read_raster(written)
    assert_same_bits(again, expected)
    with rasterio.open(path) as raster:
        assert transform == raster.transform and crs == raster.crs


def test_one_band_data_array_as_rioxarray_opens_it(tmp_path):
    import rioxarray
    path = bundled(BUNDLED[2][0])
    da = rioxarray.open_rasterio(path)  # (band, y, x), one band
    lengths = uflen.xarray.upstream_length(da, format="taudem")
    assert lengths.dims == da.dims and lengths.shape == da.shape
    assert (lengths.band == da.band).all()
    assert lengths.rio.crs == da.rio.crs
    expected, _ = command_lengths(path, tmp_path, "format=taudem")
    assert_same_bits(lengths.values[0], expected)
    with pytest.raises(ValueError, match=r"select a band, for instance da.isel\(band=0\)"):
        uflen.xarray.upstream_length(xarray_concat([da, da], "band"), format="taudem")


def xarray_concat(arrays, dim):
    import xarray
    return xarray.concat(arrays, dim)


def test_xarray_with_explicit_georeferencing_and_dask():
    import dask.array
    import xarray
    values = random_directions(200, 150, 3)
    da = xarray.DataArray(dask.array.from_array(values, chunks=(50, 50)), dims=("y", "x"))
    lengths = uflen.xarray.upstream_length(da, format="power2", transform=TRANSFORM, crs=UTM,
                                           nodata=255)
    assert_same_bits(lengths.values, uflen.upstream_length(
        values, format="power2", transform=TRANSFORM, crs=UTM, nodata=255))
    assert lengths.attrs["units"] == "metre"
    bare = uflen.xarray.upstream_length(xarray.DataArray(values, dims=("y", "x")),
                                        format="power2")
    assert bare.attrs["units"] == "cells"


def test_file_api_runs_the_command_line(tmp_path):
    values = random_directions(80, 70, 9)
    path = write_raster(tmp_path / "grid.tif", values, transform=TRANSFORM, crs=UTM, nodata=255)
    output = tmp_path / "lengths.tif"
    with pytest.warns(uflen.InputWarning, match="not directions of the power2 encoding"):
        uflen.upstream_length_file(path, output, format="power2", threads=3)
    written, transform, crs, _ = read_raster(output)
    expected, _ = command_lengths(path, tmp_path, "format=power2")
    assert_same_bits(written, expected)
    assert transform == TRANSFORM and crs.to_string() == UTM
    with rasterio.open(output) as raster:
        assert raster.units[0] == "metre"
    # The output is kept: an existing file needs overwrite.
    with pytest.raises(OSError, match="exists"):
        uflen.upstream_length_file(path, output, format="power2")
    uflen.upstream_length_file(path, output, format="power2", overwrite=True)
    with pytest.raises(OSError):
        uflen.upstream_length_file(tmp_path / "missing.tif", tmp_path / "x.tif")
    with pytest.raises(ValueError, match="Custom format requires"):
        uflen.upstream_length_file(path, tmp_path / "y.tif", format="custom")


def test_file_api_on_tiles_gives_the_same_bits(tmp_path):
    """memory= reaches the command line: a bound below the grid's needs
    runs it on tiles, with the bits of the whole grid."""
    path = bundled("tests/fixtures/gw_d8_taudem.tif")
    output = tmp_path / "tiled.tif"
    uflen.upstream_length_file(path, output, format="taudem", memory=8)
    expected, _ = command_lengths(path, tmp_path, "format=taudem")
    assert_same_bits(read_raster(output)[0], expected)
    status, errors = run_command(["input=" + path, "output=" + str(tmp_path / "t.tif"),
                                  "format=taudem", "memory=8", "--verbose"])
    assert status == 0 and "tiles" in errors, errors


def test_run_returns_the_exit_status(tmp_path):
    assert uflen.run(["--version"], capture=True)[0] == 0
    status, _, errors = uflen.run(["input=" + str(tmp_path / "none.tif"),
                                   "output=" + str(tmp_path / "o.tif")], capture=True)
    assert status == 1 and "ERROR: " in errors
    assert uflen.run(["no_such_option=1"]) != 0


def test_version_and_help():
    assert uflen.__version__ == uflen.run(["--version"], capture=True)[1].split()[1]
    assert "directions" in uflen.upstream_length.__doc__
    assert "InputWarning" in uflen.upstream_length.__doc__
    stub = os.path.join(os.path.dirname(uflen.__file__), "__init__.pyi")
    assert os.path.exists(stub) and os.path.exists(os.path.join(os.path.dirname(stub),
                                                                "py.typed"))
