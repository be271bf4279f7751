"""The provider's run of the command lines, without QGIS: progress over
their passes, warnings and errors from their messages, cancelling that
stops the run and leaves nothing behind."""
import os

import pytest

from conftest import (EXAMPLE, command_lengths, command_paths, random_grid, read_cells,
                      read_features, same_bits, write_points)
from uflen_provider import command


def collect(words, cancel_at=None, **program):
    seen = {"progress": [], "info": [], "warnings": []}

    def is_canceled():
        return cancel_at is not None and any(p >= cancel_at for p in seen["progress"])

    status, error, canceled = command.run(
        words, on_progress=seen["progress"].append, on_info=seen["info"].append,
        on_warning=seen["warnings"].append, is_canceled=is_canceled, poll_seconds=0.01,
        **program)
    return status, error, canceled, seen


LFP = dict(program=command.lfp_command_path(), passes=command.LFP_PASSES)


def test_progress_warnings_and_the_same_cells(tmp_path):
    grid = random_grid(tmp_path / "grid.tif", 300, 200, 1)
    output = str(tmp_path / "lengths.tif")
    status, error, canceled, seen = collect(command.words_of(grid, output, format="power2",
                                                             threads=3))
    assert (status, error, canceled) == (0, None, False)
    progress = seen["progress"]
    assert progress[0] == 0 and progress[-1] == 100
    assert progress == sorted(progress) and 50 in progress  # the end of reading
    assert any("not directions of the power2 encoding" in w for w in seen["warnings"])
    assert any(line.startswith("Reading flow direction raster") for line in seen["info"])
    assert same_bits(read_cells(output),
                     command_lengths(grid, tmp_path / "expected.tif", "format=power2"))


def test_refusal_gives_the_error(tmp_path):
    status, error, canceled, _ = collect(command.words_of(
        str(tmp_path / "missing.tif"), str(tmp_path / "out.tif")))
    assert status == 1 and not canceled
    assert "missing.tif" in error


@pytest.mark.parametrize("program", ["uflen", "uflen-lfp"])
def test_cancel_stops_the_run_and_leaves_nothing(program, tmp_path):
    grid = random_grid(tmp_path / "grid.tif", 3000, 3000, 2)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    if program == "uflen":
        words, options = command.words_of(grid, str(out_dir / "lengths.tif"), format="power2"), {}
    else:
        words, options = command.lfp_words_of(grid, str(out_dir / "paths.gpkg"),
                                              format="power2"), LFP
    status, _, canceled, seen = collect(words, cancel_at=0, **options)
    assert canceled and status != 0
    assert seen["progress"][-1] < 100
    assert os.listdir(str(out_dir)) == []


@pytest.mark.parametrize("values,expected", [([0, 50, 100, 0, 100], [0, 25, 50, 50, 100]),
                                             ([0, 100, 0, 40], [0, 50, 50, 70])])
def test_progress_of_the_passes(values, expected):
    progress = command.Progress()
    assert [progress.update(v) for v in values] == expected


def test_lfp_progress_warnings_and_the_same_features(tmp_path):
    every = command_paths(tmp_path / "all.geojson", "input=" + EXAMPLE, "outlets=all",
                          "min_length=10000")
    points = [(f["properties"]["outlet_x"], f["properties"]["outlet_y"]) for f in every[:2]]
    outlets = write_points(tmp_path / "gauges.geojson", points + [(0.0, 0.0)])
    output = str(tmp_path / "paths.geojson")
    status, error, canceled, seen = collect(
        command.lfp_words_of(EXAMPLE, output, outlets=outlets, threads=3), **LFP)
    assert (status, error, canceled) == (0, None, False)
    progress = seen["progress"]
    assert progress[0] == 0 and progress[-1] == 100 and progress == sorted(progress)
    assert [w for w in seen["warnings"] if "lies outside the grid; skipped" in w] == [
        "Outlet 2 of <%s> lies outside the grid; skipped" % outlets]
    assert any(line.startswith("Tracing 2 longest flow paths") for line in seen["info"])
    features = read_features(output)
    assert features == command_paths(tmp_path / "expected.geojson", "input=" + EXAMPLE,
                                     "outlets=" + outlets)
    assert [f["geometry"] for f in features] == [f["geometry"] for f in every[:2]]


def test_lfp_refusal_gives_the_error(tmp_path):
    status, error, canceled, _ = collect(command.lfp_words_of(
        EXAMPLE, str(tmp_path / "paths.gpkg"), format="custom"), **LFP)
    assert status == 1 and not canceled
    assert error == "Custom format requires <encoding>"


@pytest.mark.parametrize("options,expected", [
    (dict(), ["outlets=all", "format=auto", "min_length=0.0", "nprocs=0", "--overwrite"]),
    (dict(outlets="-m=gauges.gpkg", format="custom", encoding="1,2,3,4,5,6,7,8",
          elevation="-o.tif", length="a=b.tif", min_length=2.5, metres=True,
          outlet_values=True, threads=-2, snap=0, layer_only=True),
     ["outlets=-m=gauges.gpkg", "format=custom", "min_length=2.5", "nprocs=-2", "--overwrite",
      "encoding=1,2,3,4,5,6,7,8", "elevation=-o.tif", "length=a=b.tif", "-m", "-o", "snap=0.0",
      "-l"]),
])
def test_lfp_words_keep_names_values(options, expected):
    words = command.lfp_words_of("-fdir.tif", "x=paths.gpkg", **options)
    assert words[:2] == ["input=-fdir.tif", "output=x=paths.gpkg"]
    assert words[2:] == expected


LENGTH_WORDS = {"format": "FORMAT", "encoding": "ENCODING", "nprocs": "THREADS",
                "-o": "OUTLET_FLAG", "-m": "METRES"}


@pytest.mark.parametrize("message,expected", [
    ("Run with format=taudem.", "Run with FORMAT=4 (taudem)."),
    ("Run with format=custom encoding=2,3,4,5,6,7,0,-1 and -o.",
     "Run with FORMAT=5 (custom) ENCODING=2,3,4,5,6,7,0,-1 and OUTLET_FLAG=true."),
    ("Name the encoding: format=45degree or format=saga.",
     "Name the encoding: FORMAT=1 (45degree) or FORMAT=6 (saga)."),
    ("Name the encoding: format=power2 or format=sideways.",
     "Name the encoding: FORMAT=2 (power2) or format=sideways."),
    ("use -m; nprocs=3 asked; memory=64", "use METRES=true; THREADS=3 asked; memory=64"),
    ("set it with gdal_edit.py -a_nodata -9999 <a -o b.tif>",
     "set it with gdal_edit.py -a_nodata -9999 <a -o b.tif>"),
])
def test_hints_name_the_parameters(message, expected):
    assert command.in_parameter_words(message, LENGTH_WORDS) == expected


def test_temporary_copies_are_named_as_their_layers():
    assert command.in_parameter_words("Outlet 2 of </tmp/p/OUTLET_POINTS.gpkg> is off; give -o",
                                      LENGTH_WORDS, {"/tmp/p/OUTLET_POINTS.gpkg": "gauges"}) == (
        "Outlet 2 of <gauges> is off; give OUTLET_FLAG=true")


@pytest.mark.parametrize("line,expected", [
    ("PROGRESS 0", 0), ("PROGRESS 100", 100), ("PROGRESS x", None), ("PROGRESS", None),
    ("PROGRESS 7 8", None), ("PROGRESS 101", None), ("PROGRESS -1", None),
    ("PROGRESS 1e3", None), ("Reading PROGRESS 5", None)])
def test_progress_lines_are_parsed_defensively(line, expected):
    assert command.progress_of(line) == expected


def test_input_holding_a_newline_and_a_fake_progress_line(tmp_path):
    grid = random_grid(tmp_path / "grid\nPROGRESS x\nWARNING: fake\n.tif", 300, 200, 1)
    output = str(tmp_path / "lengths.tif")
    status, error, canceled, seen = collect(command.words_of(grid, output, format="power2"))
    assert (status, error, canceled) == (0, None, False)
    assert seen["progress"][-1] == 100 and seen["progress"] == sorted(seen["progress"])
    assert "PROGRESS x" in seen["info"]
    assert same_bits(read_cells(output),
                     command_lengths(grid, tmp_path / "expected.tif", "format=power2"))


def running_with(marker):
    """The processes whose command line holds `marker`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as words:
                if marker.encode() in words.read():
                    found.append(pid)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("program", ["uflen", "uflen-lfp"])
def test_an_exception_in_a_callback_ends_the_run(program, tmp_path):
    grid = random_grid(tmp_path / "grid.tif", 3000, 3000, 2)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    if program == "uflen":
        words, options = command.words_of(grid, str(out_dir / "lengths.tif"), format="power2"), {}
    else:
        words, options = command.lfp_words_of(grid, str(out_dir / "paths.gpkg"),
                                              format="power2"), LFP

    def fail(_):
        raise ValueError("a callback failed")

    with pytest.raises(ValueError, match="a callback failed"):
        command.run(words, on_progress=fail, on_info=lambda _: None, on_warning=lambda _: None,
                    is_canceled=lambda: False, **options)
    # The run ended with the call, and left nothing.
    assert running_with(str(out_dir)) == []
    assert os.listdir(str(out_dir)) == []
