"""uflen.longest_flow_paths: the features that uflen-lfp writes itself, as a
dict or a GeoDataFrame, for every outlet of the grid, a point layer and a
list of points; its warnings and refusals; nothing left behind."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy
import pytest
import rasterio

import uflen
from conftest import bundled, command_lengths

LFP_COMMAND = os.environ.get("UFLEN_LFP_COMMAND", "uflen-lfp")
GRID = "examples/mega_divide_d8_power2.tif"


def command_paths(out_dir, *words):
    """The GeoJSON that uflen-lfp writes with `words`, and its warnings."""
    output = os.path.join(str(out_dir), "paths_%d.geojson" % len(os.listdir(str(out_dir))))
    done = subprocess.run([LFP_COMMAND, "output=" + output, "--quiet"] + [str(w) for w in words],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with open(output, encoding="utf-8") as paths:
        collection = json.load(paths)
    warnings = [line[len("WARNING: "):] for line in done.stderr.splitlines()
                if line.startswith("WARNING: ")]
    return collection, warnings


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The temporary directory the function works in, to see it emptied."""
    place = tmp_path / "scratch"
    place.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(place))
    return place


@pytest.fixture(scope="module")
def all_paths(tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("all")
    collection, _ = command_paths(out_dir, "input=" + bundled(GRID), "outlets=all",
                                  "min_length=10000")
    return collection


def test_all_outlets_give_the_command_line_features(all_paths, scratch):
    paths = uflen.longest_flow_paths(bundled(GRID), "all", min_length=10000, threads=3,
                                     as_geodataframe=False)
    assert paths["type"] == "FeatureCollection"
    assert len(paths["features"]) == len(all_paths["features"]) == 25
    assert paths["features"] == all_paths["features"]
    assert paths["crs"] == all_paths["crs"]
    assert all(f["properties"]["length"] >= 10000 for f in paths["features"])
    assert os.listdir(str(scratch)) == []


def test_geodataframe_holds_the_same_paths(all_paths):
    geopandas = pytest.importorskip("geopandas", reason="python3-geopandas is missing "
                                    "(make deps installs it)")
    frame = uflen.longest_flow_paths(bundled(GRID), min_length=10000)
    assert isinstance(frame, geopandas.GeoDataFrame)
    assert frame.crs.to_epsg() == 32646
    features = all_paths["features"]
    assert list(frame.columns) == list(features[0]["properties"]) + ["geometry"]
    assert frame["length"].tolist() == [f["properties"]["length"] for f in features]
    assert frame["cells"].tolist() == [f["properties"]["cells"] for f in features]
    for line, feature in zip(frame.geometry, features):
        assert [list(xy) for xy in line.coords] == feature["geometry"]["coordinates"]
    # The dict, asked for, whatever is installed.
    assert isinstance(uflen.longest_flow_paths(bundled(GRID), min_length=10000,
                                               as_geodataframe=False), dict)


def test_without_geopandas_the_dict_unless_a_frame_is_asked_for(all_paths, monkeypatch):
    # A module of None in sys.modules makes its import fail.
    monkeypatch.setitem(sys.modules, "geopandas", None)
    paths = uflen.longest_flow_paths(bundled(GRID), min_length=10000)
    assert paths["features"] == all_paths["features"]
    with pytest.raises(ImportError):
        uflen.longest_flow_paths(bundled(GRID), min_length=10000, as_geodataframe=True)


# A point on a null cell with no other cell within four cells of it.
NULL_POINT = (389925.0, 2777987.044034091)


def test_no_path_gives_an_empty_collection(all_paths):
    with pytest.warns(uflen.InputWarning, match="lies on a null cell; skipped"):
        paths = uflen.longest_flow_paths(bundled(GRID), [NULL_POINT], as_geodataframe=False)
    assert paths["features"] == [] and paths["crs"] == all_paths["crs"]
    geopandas = pytest.importorskip("geopandas", reason="python3-geopandas is missing "
                                    "(make deps installs it)")
    frame = uflen.longest_flow_paths(bundled(GRID), [NULL_POINT])
    assert isinstance(frame, geopandas.GeoDataFrame) and len(frame) == 0
    assert frame.crs.to_epsg() == 32646


def test_points_that_all_lie_off_the_grid_are_refused(scratch):
    with pytest.raises(ValueError, match=r"None of the 1 points of outlets <.*> lies on the "
                                         r"grid: the points span x 0 to 0, y 0 to 0"):
        uflen.longest_flow_paths(bundled(GRID), [(0.0, 0.0)], as_geodataframe=False)
    assert os.listdir(str(scratch)) == []


def test_a_point_that_is_no_pair_is_refused(scratch):
    with pytest.raises(ValueError, match=r"sequence of \(x, y\) points, not one holding "
                                         r"\(1.0, 2.0, 3.0\)"):
        uflen.longest_flow_paths(bundled(GRID), [(1.0, 2.0), (1.0, 2.0, 3.0)])
    assert os.listdir(str(scratch)) == []


def outlet_points(all_paths):
    """Three outlets of the grid, a cell upstream of the first (a nested
    basin) and a point outside the grid."""
    points = [(f["properties"]["outlet_x"], f["properties"]["outlet_y"])
              for f in all_paths["features"][:3]]
    first = all_paths["features"][0]["geometry"]["coordinates"]
    points.append(tuple(first[len(first) // 2]))
    points.append((0.0, 0.0))
    return points


def write_point_table(path, points):
    with open(str(path), "w", encoding="ascii") as table:
        table.write("gauge,x,y\n")
        for index, (x, y) in enumerate(points):
            table.write("g%d,%r,%r\n" % (index, x, y))
    return str(path)


def test_point_layer_gives_the_command_line_features(all_paths, tmp_path):
    points = outlet_points(all_paths)
    layer = write_point_table(tmp_path / "gauges.csv", points)
    expected, expected_warnings = command_paths(tmp_path, "input=" + bundled(GRID),
                                                "outlets=" + layer)
    with pytest.warns(uflen.InputWarning) as caught:
        paths = uflen.longest_flow_paths(bundled(GRID), layer, as_geodataframe=False)
    assert paths["features"] == expected["features"]
    assert [str(w.message) for w in caught] == expected_warnings
    assert any("lies outside the grid; skipped" in text for text in expected_warnings)
    assert [f["properties"]["gauge"] for f in paths["features"]] == ["g0", "g1", "g2", "g3"]
    # The outlets' own paths are those of outlets=all, not moved by the
    # snapping; the nested one is shorter.
    assert paths["features"][:3] == [dict(f, properties=dict(f["properties"], gauge="g%d" % i,
                                                             snap_dist=0.0))
                                     for i, f in enumerate(all_paths["features"][:3])]
    nested = paths["features"][3]["properties"]
    assert 0 < nested["length"] < paths["features"][0]["properties"]["length"]


def test_list_of_points_gives_the_paths_of_the_layer(all_paths, tmp_path, scratch):
    points = outlet_points(all_paths)
    layer = write_point_table(tmp_path / "gauges.csv", points)
    expected, _ = command_paths(tmp_path, "input=" + bundled(GRID), "outlets=" + layer)
    with pytest.warns(uflen.InputWarning, match="lies outside the grid; skipped"):
        paths = uflen.longest_flow_paths(bundled(GRID), points, as_geodataframe=False)
    assert [f["geometry"] for f in paths["features"]] == [f["geometry"] for f in
                                                          expected["features"]]
    # Each path names its point's position in the list; the fifth is skipped.
    assert [f["properties"].pop("outlet") for f in paths["features"]] == [0, 1, 2, 3]
    for feature in expected["features"]:
        del feature["properties"]["gauge"]
    assert paths["features"] == expected["features"]
    assert os.listdir(str(scratch)) == []


def test_elevation_and_length_rasters_reach_the_command_line(tmp_path):
    grid = bundled(GRID)
    lengths, _ = command_lengths(grid, tmp_path)
    length_raster = str(tmp_path / "lengths.tif")
    with rasterio.open(grid) as source:
        profile = dict(source.profile, dtype="float32", nodata=None)
    with rasterio.open(length_raster, "w", **profile) as raster:
        raster.write(lengths, 1)
    dem = str(tmp_path / "dem.tif")
    with rasterio.open(dem, "w", **profile) as raster:
        # Falling by 1 m every 100 m downstream.
        raster.write(1000 - numpy.nan_to_num(lengths, nan=0.0) * numpy.float32(0.01), 1)
    expected, _ = command_paths(tmp_path, "input=" + grid, "outlets=all", "min_length=10000",
                                "elevation=" + dem, "length=" + length_raster)
    paths = uflen.longest_flow_paths(grid, min_length=10000, elevation=dem,
                                     length=length_raster, as_geodataframe=False)
    assert paths["features"] == expected["features"]
    assert all(f["properties"]["slope"] > 0 and f["properties"]["tc_kirpich"] > 0
               for f in paths["features"])


def test_names_that_look_like_options_stay_names(all_paths, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shutil.copyfile(bundled(GRID), "-m=grid.tif")
    x, y = outlet_points(all_paths)[0]
    with open("all", "w", encoding="ascii") as layer:
        json.dump({"type": "FeatureCollection", "crs": all_paths["crs"], "features": [
            {"type": "Feature", "properties": {}, "geometry": {"type": "Point",
                                                             "coordinates": [x, y]}}]}, layer)
    paths = uflen.longest_flow_paths("-m=grid.tif", min_length=10000, as_geodataframe=False)
    assert paths["features"] == all_paths["features"]
    # A layer named "all" is that file, not every outlet.
    one = uflen.longest_flow_paths("-m=grid.tif", pathlib.Path("all"), as_geodataframe=False)
    assert [f["geometry"] for f in one["features"]] == [all_paths["features"][0]["geometry"]]


REFUSALS = [
    ("missing input", dict(input="missing.tif"), OSError,
     "Unable to open raster <{tmp}/missing.tif>"),
    ("custom without encoding", dict(format="custom"), ValueError,
     "Custom format requires <encoding>"),
    ("missing outlets", dict(outlets="none.gpkg"), OSError,
     "Unable to open outlets <{tmp}/none.gpkg> as a vector dataset"),
]


@pytest.mark.parametrize("case,options,error,text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_raise_with_the_command_line_message(case, options, error, text, tmp_path,
                                                      scratch):
    words = {"input": bundled(GRID), "outlets": "all"}
    words.update({key: os.path.join(str(tmp_path), value) if key != "format" else value
                  for key, value in options.items()})
    format = words.pop("format", "auto")
    command = [LFP_COMMAND, "input=" + words["input"], "outlets=" + words["outlets"],
               "format=" + format, "output=" + str(tmp_path / "out.gpkg"), "--quiet"]
    done = subprocess.run(command, capture_output=True, text=True)
    message = [line[len("ERROR: "):] for line in done.stderr.splitlines()
               if line.startswith("ERROR: ")][0]
    assert message.startswith(text.format(tmp=tmp_path)), message
    with pytest.raises(error) as raised:
        uflen.longest_flow_paths(words["input"], words["outlets"], format=format)
    assert str(raised.value) == message
    assert os.listdir(str(scratch)) == []


# A transverse Mercator system of the grid's zone without an EPSG code.
LOCAL_SYSTEM = ("+proj=tmerc +lat_0=0 +lon_0=91 +k=0.9996 +x_0=500000 +y_0=0 +ellps=WGS84 "
                "+units=m +no_defs")


def test_a_system_without_an_epsg_code_is_kept(tmp_path):
    import pyproj
    grid = str(tmp_path / "local.tif")
    with rasterio.open(bundled(GRID)) as source:
        profile, values = dict(source.profile, crs=LOCAL_SYSTEM), source.read(1)
    with rasterio.open(grid, "w", **profile) as raster:
        raster.write(values, 1)
    expected = pyproj.CRS.from_user_input(LOCAL_SYSTEM)
    assert expected.to_epsg() is None
    paths = uflen.longest_flow_paths(grid, min_length=10000, as_geodataframe=False)
    assert len(paths["features"]) == 25
    assert pyproj.CRS.from_user_input(paths["crs"]["properties"]["name"]).equals(expected)
    geopandas = pytest.importorskip("geopandas", reason="python3-geopandas is missing "
                                    "(make deps installs it)")
    frame = uflen.longest_flow_paths(grid, min_length=10000)
    assert isinstance(frame, geopandas.GeoDataFrame) and frame.crs.equals(expected)
