"""Runs the uflen and uflen-lfp command lines for a caller that shows their
progress and messages and may cancel them; free of QGIS, so that it is
tested alone.

The run's standard error carries "PROGRESS n" lines (KORVANE_PROGRESS=lines)
for each pass over the rows (uflen: reading, then writing; uflen-lfp: the
one reading of the directions or of the length raster), "WARNING: " and
"ERROR: " lines and plain messages. Cancelling sends SIGTERM: the command
line removes its unfinished output and ends.
"""
import os
import queue
import shutil
import signal
import subprocess
import threading

# Passes over the rows that report progress: reading and writing for
# uflen, the one reading for uflen-lfp.
PASSES = 2
LFP_PASSES = 1


def command_path():
    """The uflen binary: $UFLEN_COMMAND, else the one on PATH, else /usr/bin/uflen."""
    return os.environ.get("UFLEN_COMMAND") or shutil.which("uflen") or "/usr/bin/uflen"


def lfp_command_path():
    """The uflen-lfp binary: $UFLEN_LFP_COMMAND, else the one on PATH, else
    /usr/bin/uflen-lfp."""
    return (os.environ.get("UFLEN_LFP_COMMAND") or shutil.which("uflen-lfp")
            or "/usr/bin/uflen-lfp")


class Progress:
    """The whole run's percentage from the per-pass values: a value lower
    than the last starts the next pass."""

    def __init__(self, passes=PASSES):
        self.passes = passes
        self.pass_index = 0
        self.last = -1

    def update(self, percent):
        if percent < self.last:
            self.pass_index = min(self.pass_index + 1, self.passes - 1)
        self.last = percent
        return (self.pass_index * 100 + percent) / self.passes


def words_of(input, output, format="auto", encoding=None, metres=False, outlets=False,
             threads=0, memory=0):
    words = ["input=" + input, "output=" + output, "format=" + format,
             "nprocs=%d" % threads, "--overwrite"]
    if memory > 0:
        words.append("memory=%d" % memory)
    if encoding:
        words.append("encoding=" + encoding)
    if metres:
        words.append("-m")
    if outlets:
        words.append("-o")
    return words


def lfp_words_of(input, output, outlets="all", format="auto", encoding=None, elevation=None,
                 length=None, min_length=0.0, metres=False, outlet_values=False, threads=0):
    """The words of uflen-lfp; every name follows its key, so that one
    starting with '-' or holding '=' stays a name."""
    words = ["input=" + input, "output=" + output, "outlets=" + outlets, "format=" + format,
             "min_length=%r" % float(min_length), "nprocs=%d" % threads, "--overwrite"]
    if encoding:
        words.append("encoding=" + encoding)
    if elevation:
        words.append("elevation=" + elevation)
    if length:
        words.append("length=" + length)
    if metres:
        words.append("-m")
    if outlet_values:
        words.append("-o")
    return words


def run(words, *, on_progress, on_info, on_warning, is_canceled, poll_seconds=0.1,
        program=None, passes=PASSES):
    """Runs `program` (uflen by default) with `words`; returns (exit status,
    error message or None, canceled). The callbacks run on the calling
    thread; `passes` is the number of passes that report progress."""
    environment = dict(os.environ, KORVANE_PROGRESS="lines")
    child = subprocess.Popen([program or command_path()] + list(words), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             errors="replace", env=environment)
    lines = queue.Queue()

    def read_lines():
        for line in child.stderr:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    progress = Progress(passes)
    error = None
    canceled = False
    while True:
        if not canceled and is_canceled():
            canceled = True
            child.send_signal(signal.SIGTERM)
        try:
            line = lines.get(timeout=poll_seconds)
        except queue.Empty:
            continue
        if line is None:
            break
        if line.startswith("PROGRESS "):
            on_progress(progress.update(int(line.split()[1])))
        elif line.startswith("WARNING: "):
            on_warning(line[len("WARNING: "):])
        elif line.startswith("ERROR: "):
            error = error or line[len("ERROR: "):]
        elif line:
            on_info(line)
    status = child.wait()
    reader.join()
    child.stderr.close()
    return status, error, canceled
