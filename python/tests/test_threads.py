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
