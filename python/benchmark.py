"""Time and peak memory of the Python module against the command line on one
direction raster: the command line's whole run, and in a fresh interpreter
the module's run on the raster read with rasterio (the read timed apart).

    PYTHONPATH=build/python/package /usr/bin/python3 python/benchmark.py \\
        RASTER [--format power2] [--command build/src/uflen] [--repeat 3]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

MODULE_RUN = r"""
import json, resource, sys, time
import rasterio, uflen
def rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
start = time.perf_counter()
with rasterio.open(sys.argv[1]) as raster:
    values = raster.read(1)
    options = dict(transform=raster.transform, crs=raster.crs, nodata=raster.nodata)
read = time.perf_counter() - start
before = rss()
start = time.perf_counter()
lengths = uflen.upstream_length(values, format=sys.argv[2], **options)
compute = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(dict(read=read, compute=compute, before=before, peak=peak,
                      cells=values.size, input_bytes=values.nbytes)))
"""


def command_run(command, raster, format, output):
    """Seconds of the whole run and its peak RSS in bytes (GNU time)."""
    done = subprocess.run(["/usr/bin/time", "-f", "%e %M", command, "input=" + raster,
                           "output=" + output, "format=" + format, "--overwrite", "--quiet"],
                          capture_output=True, text=True, check=True)
    seconds, kilobytes = done.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kilobytes) * 1024


def module_run(raster, format):
    done = subprocess.run([sys.executable, "-c", MODULE_RUN, raster, format],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("raster")
    parser.add_argument("--format", default="auto")
    parser.add_argument("--command", default=os.environ.get("UFLEN_COMMAND", "build/src/uflen"))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        output = os.path.join(scratch, "lengths.tif")
        cli = min(command_run(args.command, args.raster, args.format, output)
                  for _ in range(args.repeat))
    runs = [module_run(args.raster, args.format) for _ in range(args.repeat)]
    best = min(runs, key=lambda r: r["compute"])
    cells = best["cells"]
    print("raster: %s, %d cells" % (args.raster, cells))
    print("command line, whole run: %.3f s, peak RSS %.0f MiB (%.2f B/cell)"
          % (cli[0], cli[1] / 2**20, cli[1] / cells))
    print("module: read with rasterio %.3f s, upstream_length %.3f s" % (best["read"],
                                                                         best["compute"]))
    print("module: peak RSS %.0f MiB; the call added %.0f MiB (%.2f B/cell) to the %.0f MiB "
          "held before it (interpreter, NumPy, rasterio and the %.0f MiB input)"
          % (best["peak"] / 2**20, (best["peak"] - best["before"]) / 2**20,
             (best["peak"] - best["before"]) / cells, best["before"] / 2**20,
             best["input_bytes"] / 2**20))


if __name__ == "__main__":
    main()
