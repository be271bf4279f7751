"""The command line's messages with their hints in the caller's words: the
options and flags they name become the keywords of the function called."""
import re

# Names in messages stand in angle brackets; nothing inside them is a hint.
_NAMES = re.compile(r"(<[^<>]*>)")
_FLAGS = re.compile(r"(?<![\w-])(--overwrite|-o|-m)(?![\w-])")
_TEXT_OPTIONS = re.compile(r"(?<![\w-])(format|encoding)=([\w,.-]*\w)")
_THREADS = re.compile(r"(?<![\w-])nprocs=(-?\d+)")
# The nodata hint of a grid held in memory: the command line names a tool
# that sets a file's nodata value, the array takes it as a keyword.
_ARRAY_NODATA = re.compile(r"gdal_edit\.py -a_nodata (\S+) array\b")

# The keywords of the functions on arrays and on files for the flags.
ARRAY_FLAGS = {"-o": "outlets=True", "-m": "geodesic=True"}
FILE_FLAGS = {"-o": "outlets=True", "-m": "geodesic=True", "--overwrite": "overwrite=True"}
PATHS_FLAGS = {"-o": "outlets_flag=True", "-m": "geodesic=True"}


def _in_keywords(text, flags):
    text = _ARRAY_NODATA.sub(r"nodata=\1", text)
    text = _TEXT_OPTIONS.sub(r'\1="\2"', text)
    text = _THREADS.sub(r"threads=\1", text)
    return _FLAGS.sub(lambda found: flags.get(found.group(1), found.group(1)), text)


def in_python_words(message, flags):
    """`message` with the command line's options named as keywords:
    ``format="taudem"``, ``threads=2``, the flags as `flags` maps them, and
    the nodata hint of an array as ``nodata=``."""
    parts = _NAMES.split(message)
    return "".join(part if index % 2 else _in_keywords(part, flags)
                   for index, part in enumerate(parts))
