"""The provider's run of the command line, without QGIS: progress over both
passes, warnings and errors from its messages, cancelling that stops the run
and leaves nothing behind."""
import os

import pytest

from conftest import command_lengths, random_grid, read_cells, same_bits
from uflen_provider import command


def collect(words, cancel_at=None):
    seen = {"progress": [], "info": [], "warnings": []}

    def is_canceled():
        return cancel_at is not None and any(p >= cancel_at for p in seen["progress"])

    status, error, canceled = command.run(
        words, on_progress=seen["progress"].append, on_info=seen["info"].append,
        on_warning=seen["warnings"].append, is_canceled=is_canceled, poll_seconds=0.01)
    return status, error, canceled, seen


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


def test_cancel_stops_the_run_and_leaves_nothing(tmp_path):
    grid = random_grid(tmp_path / "grid.tif", 3000, 3000, 2)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    status, _, canceled, seen = collect(
        command.words_of(grid, str(out_dir / "lengths.tif"), format="power2"), cancel_at=0)
    assert canceled and status != 0
    assert seen["progress"][-1] < 100
    assert os.listdir(str(out_dir)) == []


@pytest.mark.parametrize("values,expected", [([0, 50, 100, 0, 100], [0, 25, 50, 50, 100]),
                                             ([0, 100, 0, 40], [0, 50, 50, 70])])
def test_progress_of_the_passes(values, expected):
    progress = command.Progress()
    assert [progress.update(v) for v in values] == expected
