"""The Processing algorithm "Upstream flow length": the uflen command line
with its parameters, its progress in QGIS's bar, its messages in the log."""
from qgis.core import (QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingParameterBoolean, QgsProcessingParameterDefinition,
                       QgsProcessingParameterEnum, QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterDestination,
                       QgsProcessingParameterRasterLayer, QgsProcessingParameterString)

from . import command

FORMATS = command.FORMATS


def add_renamed_parameters(algorithm, renamed):
    """Hidden parameters of the names that `renamed` maps to their new
    names: QGIS passes unknown names over in silence, so a script or a model
    that still gives one is refused instead of run without it."""
    for old in renamed:
        parameter = QgsProcessingParameterString(old, old, optional=True)
        parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagHidden)
        algorithm.addParameter(parameter)


def refuse_renamed_parameters(parameters, renamed):
    for old, new in renamed.items():
        if parameters.get(old) not in (None, ""):
            raise QgsProcessingException("The parameter %s is now %s: give %s instead"
                                         % (old, new, new))


def warn(feedback, words, names=None):
    """The command line's warnings as the algorithm's, once each, their
    hints in the algorithm's parameters that `words` maps, the files in
    `names` by their layers' names."""
    return lambda text: feedback.pushWarning(command.in_parameter_words(text, words, names))


class UpstreamFlowLength(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    FORMAT = "FORMAT"
    ENCODING = "ENCODING"
    METRES = "METRES"
    OUTLET_FLAG = "OUTLET_FLAG"
    THREADS = "THREADS"
    MEMORY = "MEMORY"
    OUTPUT = "OUTPUT"
    RENAMED = {"OUTLETS": OUTLET_FLAG}
    # The command line's words in its messages, as these parameters.
    WORDS = {"format": FORMAT, "encoding": ENCODING, "nprocs": THREADS, "memory": MEMORY,
             "-o": OUTLET_FLAG, "-m": METRES}

    def name(self):
        return "upstreamflowlength"

    def displayName(self):  # noqa: N802
        return "Upstream flow length"

    def group(self):
        return "Hydrology"

    def groupId(self):  # noqa: N802
        return "hydrology"

    def shortHelpString(self):  # noqa: N802
        return ("For every cell of a D8 flow direction raster, the length of the longest flow "
                "path that reaches it (0 where nothing drains in), in map units or, with "
                "\"Metres on the ellipsoid\", in metres for a geographic raster. Runs the "
                "installed uflen command line; its warnings go to the log.")

    def createInstance(self):  # noqa: N802
        return UpstreamFlowLength()

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.INPUT, "Flow direction raster"))
        self.addParameter(QgsProcessingParameterEnum(
            self.FORMAT, "Direction encoding", options=FORMATS, defaultValue=0))
        self.addParameter(QgsProcessingParameterString(
            self.ENCODING, "Custom encoding: values of E,SE,S,SW,W,NW,N,NE", optional=True))
        self.addParameter(QgsProcessingParameterBoolean(
            self.METRES, "Metres on the ellipsoid (geographic rasters)", defaultValue=False))
        self.addParameter(QgsProcessingParameterBoolean(
            self.OUTLET_FLAG, "Cells without one of the eight directions are outlets (-o)",
            defaultValue=False))
        self.addParameter(QgsProcessingParameterNumber(
            self.THREADS, "Threads (0: all processors, negative: all but that many)",
            type=QgsProcessingParameterNumber.Integer, defaultValue=0))
        self.addParameter(QgsProcessingParameterNumber(
            self.MEMORY, "Memory the run may use, in MB (0: what is available); a grid that "
            "needs more is computed on tiles", type=QgsProcessingParameterNumber.Integer,
            defaultValue=0, minValue=0))
        self.addParameter(QgsProcessingParameterRasterDestination(
            self.OUTPUT, "Upstream flow length"))
        add_renamed_parameters(self, self.RENAMED)

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        refuse_renamed_parameters(parameters, self.RENAMED)
        layer = self.parameterAsRasterLayer(parameters, self.INPUT, context)
        if layer is None:
            raise QgsProcessingException("The flow direction raster cannot be opened")
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        words = command.words_of(
            layer.source(), output,
            format=FORMATS[self.parameterAsEnum(parameters, self.FORMAT, context)],
            encoding=self.parameterAsString(parameters, self.ENCODING, context) or None,
            metres=self.parameterAsBool(parameters, self.METRES, context),
            outlets=self.parameterAsBool(parameters, self.OUTLET_FLAG, context),
            threads=self.parameterAsInt(parameters, self.THREADS, context),
            memory=self.parameterAsInt(parameters, self.MEMORY, context))
        feedback.pushCommandInfo(" ".join([command.command_path()] + words))
        status, error, canceled = command.run(
            words, on_progress=feedback.setProgress, on_info=feedback.pushInfo,
            on_warning=warn(feedback, self.WORDS), is_canceled=feedback.isCanceled)
        if canceled:
            feedback.pushInfo("Canceled: uflen stopped, no output written")
            return {}
        if status != 0:
            raise QgsProcessingException(command.in_parameter_words(error, self.WORDS) if error
                                         else "uflen ended with status %d" % status)
        return {self.OUTPUT: output}
