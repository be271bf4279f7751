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
import re
import shutil
import signal
import subprocess
import threading

from . import words

# Passes over the rows that report progress: reading and writing for
# uflen, the one reading for uflen-lfp.
PASSES = 2
LFP_PASSES = 1

# The command lines' format words, in the order of the FORMAT parameter.
FORMATS = ["auto", "45degree", "power2", "degree", "taudem", "custom", "saga", "whitebox"]

# Seconds a command line has to end after SIGTERM before it is killed.
TERM_SECONDS = 10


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


def progress_of(line):
    """The percentage of a "PROGRESS n" line (0 to 100), None for any other
    line: a name in a message may hold a newline and such words."""
    words = line.split(" ")
    if len(words) == 2 and words[0] == "PROGRESS" and words[1].isdigit():
        percent = int(words[1])
        if percent <= 100:
            return percent
    return None


# Names in messages stand in angle brackets; nothing inside them is a hint.
_NAMES = re.compile(r"(<[^<>]*>)")
_OPTIONS = re.compile(r"(?<![\w-])([a-z_]+)=([\w,.-]*\w)")
_FLAGS = re.compile(r"(?<![\w-])(-[a-z])(?![\w-])")


def _option_words(found, parameters):
    key, value = found.group(1), found.group(2)
    if key not in parameters:
        return found.group(0)
    if key == "format":
        if value not in FORMATS:
            return found.group(0)
        return "%s=%d (%s)" % (parameters[key], FORMATS.index(value), value)
    return "%s=%s" % (parameters[key], value)


def in_parameter_words(message, parameters, names=None):
    """`message` with the command line's options and flags that
    `parameters` maps (format, encoding, nprocs, -o, ...) named as the
    algorithm's parameters: "format=taudem" as "FORMAT=4 (taudem)", "-o" as
    "OUTLET_FLAG=true"; the files that `names` maps (a temporary copy of a
    layer) named as the user knows them."""
    def in_words(part):
        part = _OPTIONS.sub(lambda found: _option_words(found, parameters), part)
        return _FLAGS.sub(lambda found: parameters[found.group(1)] + "=true"
                          if found.group(1) in parameters else found.group(1), part)

    def named(part):
        return "<%s>" % (names or {}).get(part[1:-1], part[1:-1])
    return "".join(named(part) if index % 2 else in_words(part)
                   for index, part in enumerate(_NAMES.split(message)))


# The provider always replaces its output: QGIS has asked the user.
def words_of(input, output, **options):
    """uflen's words for the algorithm's answers (see words.uflen_words)."""
    return words.uflen_words(input, output, overwrite=True, **options)


def lfp_words_of(input, output, outlets="all", **options):
    """uflen-lfp's words for the algorithm's answers (see
    words.lfp_words)."""
    return words.lfp_words(input, outlets, output, overwrite=True, **options)


def run(words, *, on_progress, on_info, on_warning, is_canceled, poll_seconds=0.1,
        program=None, passes=PASSES):
    """Runs `program` (uflen by default) with `words`; returns (exit status,
    error message or None, canceled). The callbacks run on the calling
    thread; `passes` is the number of passes that report progress. Whatever
    ends this function (a callback's exception too) ends the run: SIGTERM,
    on which the command line removes its unfinished output, then SIGKILL
    after TERM_SECONDS."""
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
    try:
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
            percent = progress_of(line)
            if percent is not None:
                on_progress(progress.update(percent))
            elif line.startswith("WARNING: "):
                on_warning(line[len("WARNING: "):])
            elif line.startswith("ERROR: "):
                error = error or line[len("ERROR: "):]
            elif line:
                on_info(line)
        status = child.wait()
    finally:
        _end(child)
        reader.join()
        child.stderr.close()
    return status, error, canceled


def _end(child):
    """Ends a command line that still runs, and reaps it."""
    if child.poll() is not None:
        return
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(timeout=TERM_SECONDS)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
