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


# A process forked while another thread runs upstream_length: the child's
# calls raise at once (the run's state belongs to a thread it does not
# have), never wait for ever; a fork between runs leaves the child able to
# run. The busy thread is inside a run nearly all the time, so most forks
# land in one.
DURING_A_RUN = """
import os, threading, warnings, numpy, uflen
warnings.simplefilter("ignore")
big = numpy.ones((3000, 3000), numpy.uint8)
small = numpy.ones((50, 50), numpy.uint8)
expected = uflen.upstream_length(small, format="power2").tobytes()
stop = threading.Event()

def busy():
    while not stop.is_set():
        uflen.upstream_length(big, format="power2")

worker = threading.Thread(target=busy)
worker.start()
outcomes = []
for _ in range(5):
    pid = os.fork()
    if pid == 0:
        try:
            same = uflen.upstream_length(small, format="power2").tobytes() == expected
            os._exit(0 if same else 3)
        except RuntimeError as error:
            os._exit(2 if "it was forked while another thread" in str(error) else 4)
    outcomes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
stop.set()
worker.join()
print("outcomes", outcomes)
"""


def test_a_fork_during_a_run_raises_in_the_child():
    try:
        done = subprocess.run([sys.executable, "-c", DURING_A_RUN], capture_output=True,
                              text=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError("a child forked during a run waited for ever") from None
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = eval(done.stdout.split("outcomes", 1)[1])
    # 2: refused at once; 0: forked between two runs, the child's own bits.
    assert set(outcomes) <= {0, 2} and 2 in outcomes, outcomes
