"""The Processing algorithm "Upstream flow length": the uflen command line
with its parameters, its progress in QGIS's bar, its messages in the log."""
from qgis.core import (QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingParameterBoolean, QgsProcessingParameterEnum,
                       QgsProcessingParameterNumber, QgsProcessingParameterRasterDestination,
                       QgsProcessingParameterRasterLayer, QgsProcessingParameterString)

from . import command

FORMATS = ["auto", "45degree", "power2", "degree", "taudem", "custom", "saga", "whitebox"]


class UpstreamFlowLength(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    FORMAT = "FORMAT"
    ENCODING = "ENCODING"
    METRES = "METRES"
    OUTLETS = "OUTLETS"
    THREADS = "THREADS"
    MEMORY = "MEMORY"
    OUTPUT = "OUTPUT"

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
            self.OUTLETS, "Cells without one of the eight directions are outlets",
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

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        layer = self.parameterAsRasterLayer(parameters, self.INPUT, context)
        if layer is None:
            raise QgsProcessingException("The flow direction raster cannot be opened")
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        words = command.words_of(
            layer.source(), output,
            format=FORMATS[self.parameterAsEnum(parameters, self.FORMAT, context)],
            encoding=self.parameterAsString(parameters, self.ENCODING, context) or None,
            metres=self.parameterAsBool(parameters, self.METRES, context),
            outlets=self.parameterAsBool(parameters, self.OUTLETS, context),
            threads=self.parameterAsInt(parameters, self.THREADS, context),
            memory=self.parameterAsInt(parameters, self.MEMORY, context))
        feedback.pushCommandInfo(" ".join([command.command_path()] + words))
        status, error, canceled = command.run(
            words, on_progress=feedback.setProgress, on_info=feedback.pushInfo,
            on_warning=lambda text: feedback.reportError("Warning: " + text, False),
            is_canceled=feedback.isCanceled)
        if canceled:
            feedback.pushInfo("Canceled: uflen stopped, no output written")
            return {}
        if status != 0:
            raise QgsProcessingException(error or "uflen ended with status %d" % status)
        return {self.OUTPUT: output}
