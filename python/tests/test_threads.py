"""The GIL is released while a grid computes and while a call waits for
another: Python threads run meanwhile, and calls from several threads each
get their own lengths."""
import threading

import numpy

import uflen
from conftest import assert_same_bits, random_directions


def test_another_thread_runs_while_a_large_grid_computes():
    values = random_directions(3000, 3000, 5, odd=False)
    ticks = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = ticks[0]
        for _ in range(3):
            uflen.upstream_length(values, format="power2", nodata=255, threads=2)
        during = ticks[0] - before
    finally:
        done.set()
        counter.join()
    # With the GIL held for the whole call the counter would barely move;
    # released, it keeps counting in the Python interpreter.
    assert during > 1000


def test_two_threads_calling_at_once_get_their_own_bits():
    grids = [random_directions(1200, 1100, seed, odd=True) for seed in (21, 22)]
    expected = [uflen.upstream_length(g, format="power2", nodata=255) for g in grids]
    results = {}
    start = threading.Barrier(2)

    def compute(index):
        start.wait()
        for round in range(3):
            results[(index, round)] = uflen.upstream_length(grids[index], format="power2",
                                                            nodata=255, threads=3)

    workers = [threading.Thread(target=compute, args=(i,)) for i in (0, 1)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for (index, _), lengths in results.items():
        assert_same_bits(lengths, expected[index])
    assert len(results) == 6


# SIGINT while a call reads its grid on the main thread: the call raises
# KeyboardInterrupt before the end of the reading (the last row of out=
# keeps its 7), and the next call runs.
INTERRUPTED = """
import os, signal, threading, warnings, numpy, uflen
warnings.simplefilter("ignore")
grid = numpy.ones((8000, 6000), numpy.uint8)
out = numpy.full(grid.shape, 7.0, numpy.float32)

def interrupt_once_started():
    while out[0, 0] == 7.0:
        threading.Event().wait(0.0005)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_once_started).start()
try:
    uflen.upstream_length(grid, format="power2", out=out)
    print("completed")
except KeyboardInterrupt:
    print("interrupted", out[-1, -1] == 7.0)
print("next", uflen.upstream_length(grid[:2, :2], format="power2")[0, 0])
"""


def test_sigint_during_a_call_raises_keyboard_interrupt():
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", INTERRUPTED], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["interrupted", "True", "next", "0.0"], done.stdout
