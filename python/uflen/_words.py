"""The words of the uflen and uflen-lfp command lines, the same for the
Python module and the QGIS provider (which ships a copy of this file as
its own module). Every name follows its key, so that one starting with '-'
or holding '=' stays a name, never an option. Nothing here imports the
rest of the package."""
import os


def _named(key, path):
    return key + "=" + os.fsdecode(path)


def _flags(words, metres, outlets):
    if metres:
        words.append("-m")
    if outlets:
        words.append("-o")
    return words


def uflen_words(input, output, *, format="auto", encoding=None, metres=False, outlets=False,
                threads=0, memory=0, overwrite=False):
    """uflen's words; memory in megabytes, 0 to leave it to uflen; the
    encoding as the text of encoding=."""
    words = [_named("input", input), _named("output", output), "format=" + str(format),
             "nprocs=%d" % int(threads)]
    if overwrite:
        words.append("--overwrite")
    if int(memory) > 0:
        words.append("memory=%d" % int(memory))
    if encoding is not None:
        words.append("encoding=" + encoding)
    return _flags(words, metres, outlets)


def lfp_words(input, outlets, output, *, format="auto", encoding=None, elevation=None,
              length=None, min_length=0.0, metres=False, outlet_values=False, threads=0,
              snap=None, layer_only=False, overwrite=False):
    """uflen-lfp's words; outlets is the text of outlets= ("all" or a layer's
    name); snap None leaves uflen-lfp's default distance; layer_only
    replaces only the paths' layer of a GeoPackage that holds others
    (-l)."""
    words = [_named("input", input), _named("output", output), _named("outlets", outlets),
             "format=" + str(format), "min_length=%r" % float(min_length),
             "nprocs=%d" % int(threads)]
    if overwrite:
        words.append("--overwrite")
    if encoding is not None:
        words.append("encoding=" + encoding)
    if elevation is not None:
        words.append(_named("elevation", elevation))
    if length is not None:
        words.append(_named("length", length))
    _flags(words, metres, outlet_values)
    if snap is not None:
        words.append("snap=%r" % float(snap))
    if layer_only:
        words.append("-l")
    return words
