#!/usr/bin/python3
"""uflen's stage table beside the true floor, for one grid and thread count.

The floor of a run is what GDAL alone needs for its input and output:
reading the input raster into memory (ReadAsArray, the GeoTIFF decoded on
the same number of threads) and writing uflen's own output lengths as a new
raster with uflen's creation options and compression threads (the file
synced, as uflen syncs its output before the commit). uflen runs and floor
runs alternate, PAIRS pairs; the table shows the medians of each stage in
seconds, the floor's and their ratio.

usage: bench/stage_floor.py GRID THREADS [BUILD_DIR] [uflen options...]
  PAIRS=5            pairs of runs
  UFLEN=path         another uflen binary
  WORK_DIR=dir       where both outputs are written (default: the temporary
                     directory)
  KORVANE_CREATE_OPTIONS=...  as for uflen: items that replace the defaults,
                     for the floor's writing too

Needs Debian's python3-gdal and python3-numpy.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

try:
    from osgeo import gdal
except ImportError:
    sys.exit("stage_floor.py needs python3-gdal (and python3-numpy)")

# The defaults of uflen's GeoTIFF output (toolkit/raster/new_raster/
# raster_output_format.cpp); NUM_THREADS is the run's thread count.
DEFAULT_OPTIONS = [
    "TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", "PREDICTOR=1",
    "ZLEVEL=1", "BIGTIFF=IF_SAFER",
]

STAGES = [
    ("input", r"Input time for flow direction: ([0-9.]+) seconds"),
    ("compute", r"Computation time for upstream flow length: ([0-9.]+) seconds"),
    ("output", r"Output time for upstream flow length: ([0-9.]+) seconds"),
    ("total", r"Total elapsed time: ([0-9.]+) seconds"),
]


def creation_options(threads):
    """uflen's defaults, each KEY=VALUE of KORVANE_CREATE_OPTIONS replacing its key."""
    options = {item.split("=", 1)[0].upper(): item for item in DEFAULT_OPTIONS}
    for item in os.environ.get("KORVANE_CREATE_OPTIONS", "").split():
        options[item.split("=", 1)[0].upper()] = item
    options["NUM_THREADS"] = "NUM_THREADS=%d" % threads
    return list(options.values())


def run_uflen(uflen, grid, output, threads, extra):
    command = [uflen, "input=" + grid, "output=" + output, "nprocs=%d" % threads,
               "--overwrite", "--verbose"] + extra
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit("uflen failed:\n" + done.stderr)
    times = {}
    for stage, pattern in STAGES:
        found = re.search(pattern, done.stderr)
        if not found:
            sys.exit("no %s time in uflen's messages:\n%s" % (stage, done.stderr))
        times[stage] = float(found.group(1))
    return times


def read_floor(grid, threads):
    """Seconds for GDAL to read the grid's first band into memory."""
    start = time.perf_counter()
    dataset = gdal.OpenEx(grid, gdal.OF_RASTER, open_options=["NUM_THREADS=%d" % threads])
    cells = dataset.GetRasterBand(1).ReadAsArray()
    seconds = time.perf_counter() - start
    del cells, dataset
    return seconds


def write_floor(lengths, reference, target, threads):
    """Seconds for GDAL to write the lengths as uflen writes them, synced."""
    start = time.perf_counter()
    driver = gdal.GetDriverByName("GTiff")
    rows, cols = lengths.shape
    dataset = driver.Create(target, cols, rows, 1, gdal.GDT_Float32,
                            options=creation_options(threads))
    dataset.SetGeoTransform(reference.GetGeoTransform())
    dataset.SetProjection(reference.GetProjection())
    band = dataset.GetRasterBand(1)
    band.SetNoDataValue(float("nan"))
    if band.WriteArray(lengths) != 0:
        sys.exit("GDAL could not write " + target)
    dataset = band = None
    descriptor = os.open(target, os.O_RDONLY)
    os.fsync(descriptor)
    os.close(descriptor)
    seconds = time.perf_counter() - start
    os.unlink(target)
    return seconds


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    grid, threads = sys.argv[1], int(sys.argv[2])
    build = sys.argv[3] if len(sys.argv) > 3 else "build"
    extra = sys.argv[4:]
    uflen = os.environ.get("UFLEN", os.path.join(build, "src", "uflen"))
    pairs = int(os.environ.get("PAIRS", "5"))
    gdal.UseExceptions()
    gdal.SetConfigOption("GDAL_NUM_THREADS", None)

    with tempfile.TemporaryDirectory(dir=os.environ.get("WORK_DIR")) as work:
        output = os.path.join(work, "uflen.tif")
        floor_output = os.path.join(work, "floor.tif")
        runs = {stage: [] for stage, _ in STAGES}
        floors = {"input": [], "output": []}
        lengths = reference = None
        for _ in range(pairs):
            for stage, seconds in run_uflen(uflen, grid, output, threads, extra).items():
                runs[stage].append(seconds)
            if lengths is None:
                reference = gdal.Open(output)
                lengths = reference.GetRasterBand(1).ReadAsArray()
            floors["input"].append(read_floor(grid, threads))
            floors["output"].append(write_floor(lengths, reference, floor_output, threads))
        reference = None

    floor = {stage: statistics.median(values) for stage, values in floors.items()}
    floor["compute"] = 0.0
    floor["total"] = floor["input"] + floor["output"]
    what = {"input": "GDAL reads the input", "compute": "", "output": "GDAL writes the lengths",
            "total": "read + write"}
    rows, cols = lengths.shape
    print("%s: %d x %d cells, %d threads, medians of %d alternated pairs, load %.1f %.1f %.1f"
          % ((grid, rows, cols, threads, pairs) + os.getloadavg()))
    print("%-8s %10s %10s %7s  %s" % ("stage", "uflen s", "floor s", "ratio", "floor"))
    for stage, _ in STAGES:
        mine = statistics.median(runs[stage])
        ratio = "%.2f" % (mine / floor[stage]) if floor[stage] > 0 else "-"
        print("%-8s %10.3f %10.3f %7s  %s" % (stage, mine, floor[stage], ratio, what[stage]))


if __name__ == "__main__":
    main()
