"""The provider in QGIS, headless: qgis_process with a writable profile
where the plugin is installed and enabled gives the command lines' cells
and paths."""
import json
import os
import shutil
import subprocess
import sys

import numpy
import pytest
import rasterio

from conftest import (EXAMPLE, PLUGIN_PARENT, SOURCE, command_lengths, command_paths,
                      random_grid, read_cells, read_features, same_bits, write_points)

# Debian's qgis_process is a wrapper that adds options 3.22 does not know.
QGIS_PROCESS = shutil.which("qgis_process.bin") or shutil.which("qgis_process")
pytestmark = pytest.mark.skipif(QGIS_PROCESS is None,
                                reason="qgis_process is missing (make deps installs qgis)")


@pytest.fixture
def qgis_environment(tmp_path):
    """A home with a QGIS profile that holds the plugin, enabled."""
    profile = tmp_path / "home" / ".local" / "share" / "QGIS" / "QGIS3" / "profiles" / "default"
    plugins = profile / "python" / "plugins"
    plugins.mkdir(parents=True)
    shutil.copytree(os.path.join(PLUGIN_PARENT, "uflen_provider"), plugins / "uflen_provider")
    (profile / "QGIS").mkdir()
    (profile / "QGIS" / "QGIS3.ini").write_text("[PythonPlugins]\nuflen_provider=true\n")
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    return dict(os.environ, HOME=str(tmp_path / "home"), QT_QPA_PLATFORM="offscreen",
                XDG_RUNTIME_DIR=str(runtime))


def qgis_process(environment, *words):
    return subprocess.run([QGIS_PROCESS] + list(words), capture_output=True, text=True,
                          env=environment, timeout=300)


def test_the_algorithm_is_listed(qgis_environment):
    done = qgis_process(qgis_environment, "list")
    assert "uflen:upstreamflowlength" in done.stdout, done.stdout + done.stderr
    assert "uflen:longestflowpaths" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("case", ["taudem fixture", "taudem fixture under auto",
                                  "power2 random grid with outlets",
                                  "power2 random grid on tiles"])
def test_qgis_process_gives_the_command_line_cells(case, qgis_environment, tmp_path):
    if case.startswith("taudem fixture"):
        # A copy: QGIS may leave a statistics sidecar beside what it opens.
        grid = str(tmp_path / "logan_d8_taudem.tif")
        shutil.copyfile(os.path.join(SOURCE, "tests", "fixtures", "logan_d8_taudem.tif"), grid)
        # auto takes TauDEM's reading, which the turn check makes plain,
        # over the 45degree reading of the largest value.
        parameters = ["FORMAT=0"] if case.endswith("auto") else ["FORMAT=4"]
        words = ["format=taudem"]
    elif case == "power2 random grid with outlets":
        grid = random_grid(tmp_path / "grid.tif", 120, 90, 3)
        parameters, words = ["FORMAT=2", "OUTLET_FLAG=true", "THREADS=3"], ["format=power2", "-o"]
    else:
        # On tiles through QGIS, against the whole grid through the command.
        grid = random_grid(tmp_path / "grid.tif", 2000, 1800, 5)
        parameters, words = ["FORMAT=2", "MEMORY=8"], ["format=power2"]
    output = tmp_path / "lengths.tif"
    done = qgis_process(qgis_environment, "run", "uflen:upstreamflowlength", "--",
                        "INPUT=" + grid, "OUTPUT=" + str(output), *parameters)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "100" in done.stdout  # the progress reached its end
    assert same_bits(read_cells(output), command_lengths(grid, tmp_path / "expected.tif", *words))


def test_a_refusal_fails_the_algorithm(qgis_environment, tmp_path):
    grid = random_grid(tmp_path / "grid.tif", 10, 10, 4)
    done = qgis_process(qgis_environment, "run", "uflen:upstreamflowlength", "--",
                        "INPUT=" + grid, "FORMAT=5", "OUTPUT=" + str(tmp_path / "out.tif"))
    assert done.returncode != 0
    assert "Custom format requires <encoding>" in done.stdout + done.stderr


def two_layer_package(path, first, second):
    """A GeoPackage whose second layer holds the points of `second`."""
    for layer, name, update in ((first, "first", []), (second, "gauges", ["-update"])):
        done = subprocess.run(["ogr2ogr", "-f", "GPKG"] + update + [str(path), layer, "-nln", name],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    return str(path) + "|layername=gauges"


def write_point_table(path, points):
    """A CSV of the points with columns gauge, x and y (no geometry for QGIS)."""
    with open(str(path), "w", encoding="ascii") as table:
        table.write("gauge,x,y\n")
        for index, (x, y) in enumerate(points):
            table.write("g%d,%r,%r\n" % (index, x, y))
    return str(path)


LFP_CASES = ["every outlet", "point layer", "second layer of a GeoPackage",
             "elevation and length rasters", "CSV layer of gauges"]


@pytest.mark.parametrize("case", LFP_CASES)
def test_qgis_process_gives_the_command_line_paths(case, qgis_environment, tmp_path):
    # A copy: QGIS may leave a statistics sidecar beside what it opens.
    grid = str(tmp_path / "mega_divide.tif")
    shutil.copyfile(EXAMPLE, grid)
    every = command_paths(tmp_path / "every.geojson", "input=" + grid, "outlets=all",
                          "min_length=10000")
    points = [(f["properties"]["outlet_x"], f["properties"]["outlet_y"]) for f in every[:3]]
    gauges = write_points(tmp_path / "gauges.geojson", points)
    if case == "every outlet":
        parameters, words = ["MIN_LENGTH=10000", "THREADS=3"], ["outlets=all", "min_length=10000"]
    elif case == "point layer":
        parameters, words = ["OUTLET_POINTS=" + gauges], ["outlets=" + gauges]
    elif case == "CSV layer of gauges":
        # QGIS reads it without geometry: uflen-lfp takes its x and y columns.
        table = write_point_table(tmp_path / "gauges.csv", points)
        parameters, words = ["OUTLET_POINTS=" + table], ["outlets=" + table]
    elif case == "second layer of a GeoPackage":
        # Not the file's first layer: QGIS hands uflen-lfp a copy of the layer.
        first = write_points(tmp_path / "first.geojson", [(0.0, 0.0)])
        package = two_layer_package(tmp_path / "two.gpkg", first, gauges)
        parameters, words = ["OUTLET_POINTS=" + package], ["outlets=" + gauges]
    else:
        lengths = str(tmp_path / "lengths.tif")
        command_lengths(grid, lengths)
        parameters = ["MIN_LENGTH=10000", "ELEVATION=" + lengths, "LENGTH=" + lengths]
        words = ["outlets=all", "min_length=10000", "elevation=" + lengths, "length=" + lengths]
    output = tmp_path / "paths.geojson"
    done = qgis_process(qgis_environment, "run", "uflen:longestflowpaths", "--",
                        "INPUT=" + grid, "OUTPUT=" + str(output), *parameters)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "100" in done.stdout  # the progress reached its end
    expected = command_paths(tmp_path / "expected.geojson", "input=" + grid, *words)
    features = read_features(output)
    assert features == expected
    assert len(features) == (3 if "layer" in case else 25)
    assert "ERROR" not in done.stdout + done.stderr


def test_paths_into_a_geopackage_keep_its_other_layers(qgis_environment, tmp_path):
    grid = str(tmp_path / "mega_divide.tif")
    shutil.copyfile(EXAMPLE, grid)
    package = tmp_path / "project.gpkg"
    first = write_points(tmp_path / "first.geojson", [(0.0, 0.0)])
    two_layer_package(package, first, write_points(tmp_path / "g.geojson", [(1.0, 1.0)]))
    for run in range(2):  # the second run replaces the paths' layer alone
        done = qgis_process(qgis_environment, "run", "uflen:longestflowpaths", "--",
                            "INPUT=" + grid, "MIN_LENGTH=10000", "OUTPUT=" + str(package))
        assert done.returncode == 0, done.stdout + done.stderr
    listing = subprocess.run(["ogrinfo", "-ro", "-q", str(package)], capture_output=True,
                             text=True).stdout
    assert "first" in listing and "gauges" in listing, listing
    assert len(listing.strip().splitlines()) == 3, listing


def test_a_snap_distance_reaches_uflen_lfp(qgis_environment, tmp_path):
    grid = str(tmp_path / "mega_divide.tif")
    shutil.copyfile(EXAMPLE, grid)
    every = command_paths(tmp_path / "every.geojson", "input=" + grid, "outlets=all",
                          "min_length=10000")
    gauges = write_points(tmp_path / "gauges.geojson",
                          [(f["properties"]["outlet_x"], f["properties"]["outlet_y"])
                           for f in every[:2]])
    output = tmp_path / "paths.geojson"
    done = qgis_process(qgis_environment, "run", "uflen:longestflowpaths", "--",
                        "INPUT=" + grid, "OUTLET_POINTS=" + gauges, "SNAP=0",
                        "OUTPUT=" + str(output))
    assert done.returncode == 0, done.stdout + done.stderr
    assert read_features(output) == command_paths(
        tmp_path / "expected.geojson", "input=" + grid, "outlets=" + gauges, "snap=0")


def test_a_refusal_fails_the_paths_algorithm(qgis_environment, tmp_path):
    grid = str(tmp_path / "mega_divide.tif")
    shutil.copyfile(EXAMPLE, grid)
    done = qgis_process(qgis_environment, "run", "uflen:longestflowpaths", "--",
                        "INPUT=" + grid, "FORMAT=5", "OUTPUT=" + str(tmp_path / "paths.gpkg"))
    assert done.returncode != 0
    assert "Custom format requires <encoding>" in done.stdout + done.stderr
    assert not os.path.exists(str(tmp_path / "paths.gpkg"))


def grid_and_outlets(tmp_path):
    """A copy of the example grid and three of its outlets."""
    grid = str(tmp_path / "mega_divide.tif")
    shutil.copyfile(EXAMPLE, grid)
    every = command_paths(tmp_path / "every.geojson", "input=" + grid, "outlets=all",
                          "min_length=10000")
    return grid, [(f["properties"]["outlet_x"], f["properties"]["outlet_y"]) for f in every[:3]]


# Runs "Longest flow paths" in QGIS's Python on a layer that exists only in
# QGIS (a delimited text layer, a memory layer), with a feedback that
# records the warnings and the errors.
LAYER_RUN = """
import json, sys
from qgis.core import (QgsApplication, QgsFeature, QgsGeometry, QgsPointXY,
                       QgsProcessingContext, QgsProcessingFeedback, QgsProject, QgsVectorLayer)
application = QgsApplication([], False)
application.initQgis()
sys.path.insert(0, sys.argv[1])
from uflen_provider.provider import UflenProvider
provider = UflenProvider()
QgsApplication.processingRegistry().addProvider(provider)
uri, provider_name, grid, output, points = sys.argv[2:7]
layer = QgsVectorLayer(uri, "gauges", provider_name)
if provider_name == "memory":
    for x, y in json.loads(points):
        feature = QgsFeature()
        feature.setGeometry(QgsGeometry.fromPointXY(QgsPointXY(x, y)))
        layer.dataProvider().addFeatures([feature])
assert layer.isValid() and layer.featureCount() > 0, uri
seen = {"warnings": [], "errors": []}

class Feedback(QgsProcessingFeedback):
    def pushWarning(self, text):
        seen["warnings"].append(text)

    def reportError(self, text, fatalError=False):
        seen["errors"].append(text)

context = QgsProcessingContext()
context.setProject(QgsProject.instance())
algorithm = QgsApplication.processingRegistry().algorithmById("uflen:longestflowpaths")
_, seen["ok"] = algorithm.run({"INPUT": grid, "OUTLET_POINTS": layer, "OUTPUT": output},
                              context, Feedback())
print("SEEN " + json.dumps(seen))
"""


@pytest.mark.parametrize("provider", ["delimitedtext", "memory"])
def test_layers_of_qgis_alone_give_their_points(provider, qgis_environment, tmp_path):
    grid, points = grid_and_outlets(tmp_path)
    # The last point lies outside the grid: one warning, never an error.
    points.append((0.0, 0.0))
    table = write_point_table(tmp_path / "gauges.csv", points)
    if provider == "delimitedtext":
        uri = "file://%s?type=csv&xField=x&yField=y&crs=EPSG:32646" % table
    else:
        uri = "Point?crs=EPSG:32646"
    output = str(tmp_path / "paths.geojson")
    done = subprocess.run([sys.executable, "-c", LAYER_RUN, PLUGIN_PARENT, uri, provider, grid,
                           output, json.dumps(points)], capture_output=True, text=True,
                          env=qgis_environment, timeout=300)
    assert "SEEN " in done.stdout, done.stdout + done.stderr
    seen = json.loads(done.stdout.split("SEEN ", 1)[1])
    assert seen["ok"] and seen["errors"] == [], seen
    # The layer named as QGIS shows it, not its temporary copy.
    assert seen["warnings"] == ["Outlet 4 of <gauges> lies outside the grid; skipped"], seen
    expected = command_paths(tmp_path / "expected.geojson", "input=" + grid, "outlets=" + table)
    assert [f["geometry"] for f in read_features(output)] == [f["geometry"] for f in expected]
    assert len(expected) == 3


def test_warnings_are_logged_once_as_warnings(qgis_environment, tmp_path):
    grid, points = grid_and_outlets(tmp_path)
    table = write_point_table(tmp_path / "gauges.csv", points + [(0.0, 0.0)])
    done = qgis_process(qgis_environment, "run", "uflen:longestflowpaths", "--",
                        "INPUT=" + grid, "OUTLET_POINTS=" + table,
                        "OUTPUT=" + str(tmp_path / "paths.geojson"))
    assert done.returncode == 0, done.stdout + done.stderr
    log = done.stdout + done.stderr
    assert log.count("lies outside the grid; skipped") == 1, log
    assert "WARNING:\tOutlet 4 of <%s> lies outside the grid; skipped" % table in log
    assert "ERROR" not in log


def test_hints_name_the_parameters(qgis_environment, tmp_path):
    values = numpy.full((20, 30), 1, dtype=numpy.uint8)
    values[5, 5:9] = 0  # null in power2; -o would read them as outlets
    grid = str(tmp_path / "zeros.tif")
    with rasterio.open(grid, "w", driver="GTiff", width=30, height=20, count=1, dtype="uint8",
                       crs="EPSG:32612",
                       transform=rasterio.Affine(30, 0, 500000, 0, -30, 4600000)) as raster:
        raster.write(values, 1)
    done = qgis_process(qgis_environment, "run", "uflen:upstreamflowlength", "--",
                        "INPUT=" + grid, "FORMAT=2", "OUTPUT=" + str(tmp_path / "lengths.tif"))
    assert done.returncode == 0, done.stdout + done.stderr
    warnings = [line for line in done.stdout.splitlines() if line.startswith("WARNING:")]
    assert any("OUTLET_FLAG=true reads them as outlets" in line for line in warnings), warnings
    assert not any(" -o " in line for line in warnings), warnings


# Runs that must fail with the algorithm's words: the former names of
# parameters (QGIS passes unknown names over in silence), a layer without
# points, and outlet points that all miss the grid.
PATH_REFUSALS = [
    ("former name of the points", ["OUTLETS={gauges}"],
     "The parameter OUTLETS is now OUTLET_POINTS: give OUTLET_POINTS instead"),
    ("former name of -o", ["OUTLET_VALUES=true"],
     "The parameter OUTLET_VALUES is now OUTLET_FLAG: give OUTLET_FLAG instead"),
    ("a table without coordinates", ["OUTLET_POINTS={names}"],
     "The outlet layer names holds no points: give a point layer, a CSV file with columns x and "
     "y"),
    ("every point off the grid", ["OUTLET_POINTS={far}"],
     "None of the 1 points of outlets"),
]


@pytest.mark.parametrize("case,parameters,text", PATH_REFUSALS, ids=[c[0] for c in PATH_REFUSALS])
def test_runs_that_fail_the_paths_algorithm(case, parameters, text, qgis_environment, tmp_path):
    grid, points = grid_and_outlets(tmp_path)
    files = {"gauges": write_point_table(tmp_path / "gauges.csv", points),
             "far": write_point_table(tmp_path / "far.csv", [(0.0, 0.0)]),
             "names": str(tmp_path / "names.csv")}
    with open(files["names"], "w", encoding="ascii") as table:
        table.write("gauge,east,north\ng0,%r,%r\n" % points[0])
    done = qgis_process(qgis_environment, "run", "uflen:longestflowpaths", "--",
                        "INPUT=" + grid, "OUTPUT=" + str(tmp_path / "paths.geojson"),
                        *[p.format(**files) for p in parameters])
    assert done.returncode != 0
    assert text in done.stdout + done.stderr, done.stdout + done.stderr


def test_the_former_name_of_the_flag_fails_the_lengths_algorithm(qgis_environment, tmp_path):
    grid = random_grid(tmp_path / "grid.tif", 10, 10, 4)
    done = qgis_process(qgis_environment, "run", "uflen:upstreamflowlength", "--",
                        "INPUT=" + grid, "OUTLETS=true", "OUTPUT=" + str(tmp_path / "out.tif"))
    assert done.returncode != 0
    assert "The parameter OUTLETS is now OUTLET_FLAG" in done.stdout + done.stderr
    assert not os.path.exists(str(tmp_path / "out.tif"))
