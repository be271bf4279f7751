"""Worker processes forked after a call (multiprocessing's default start on
Linux): their own calls complete, with the parent's bits."""
import subprocess
import sys

SCRIPT = """
import multiprocessing, warnings, numpy, uflen
warnings.simplefilter("ignore")
grid = numpy.ones((2000, 2000), numpy.uint8)

def lengths(_):
    warnings.simplefilter("ignore")
    return uflen.upstream_length(grid, format="power2").tobytes()

parent = lengths(0)
with multiprocessing.get_context("fork").Pool(2) as pool:
    children = pool.map_async(lengths, [1, 2]).get(timeout=60)
assert all(child == parent for child in children)
print("same bits")
"""


def test_forked_workers_finish_their_calls():
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                              timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError("a forked worker never finished its call") from None
    assert done.returncode == 0 and "same bits" in done.stdout, done.stderr[-2000:]
