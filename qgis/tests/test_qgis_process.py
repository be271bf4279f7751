"""The provider in QGIS, headless: qgis_process with a writable profile
where the plugin is installed and enabled gives the command lines' cells
and paths."""
import os
import shutil
import subprocess

import pytest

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


@pytest.mark.parametrize("case", ["taudem fixture", "power2 random grid with outlets",
                                  "power2 random grid on tiles"])
def test_qgis_process_gives_the_command_line_cells(case, qgis_environment, tmp_path):
    if case == "taudem fixture":
        # A copy: QGIS may leave a statistics sidecar beside what it opens.
        grid = str(tmp_path / "logan_d8_taudem.tif")
        shutil.copyfile(os.path.join(SOURCE, "tests", "fixtures", "logan_d8_taudem.tif"), grid)
        parameters, words = ["FORMAT=4"], ["format=taudem"]
    elif case == "power2 random grid with outlets":
        grid = random_grid(tmp_path / "grid.tif", 120, 90, 3)
        parameters, words = ["FORMAT=2", "OUTLETS=true", "THREADS=3"], ["format=power2", "-o"]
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


LFP_CASES = ["every outlet", "point layer", "second layer of a GeoPackage",
             "elevation and length rasters"]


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
        parameters, words = ["OUTLETS=" + gauges], ["outlets=" + gauges]
    elif case == "second layer of a GeoPackage":
        # Not the file's first layer: QGIS hands uflen-lfp a copy of the layer.
        first = write_points(tmp_path / "first.geojson", [(0.0, 0.0)])
        package = two_layer_package(tmp_path / "two.gpkg", first, gauges)
        parameters, words = ["OUTLETS=" + package], ["outlets=" + gauges]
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


def test_a_refusal_fails_the_paths_algorithm(qgis_environment, tmp_path):
    grid = str(tmp_path / "mega_divide.tif")
    shutil.copyfile(EXAMPLE, grid)
    done = qgis_process(qgis_environment, "run", "uflen:longestflowpaths", "--",
                        "INPUT=" + grid, "FORMAT=5", "OUTPUT=" + str(tmp_path / "paths.gpkg"))
    assert done.returncode != 0
    assert "Custom format requires <encoding>" in done.stdout + done.stderr
    assert not os.path.exists(str(tmp_path / "paths.gpkg"))
