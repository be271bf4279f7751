"""The Processing algorithm "Longest flow paths": the uflen-lfp command line
with its parameters, its progress in QGIS's bar, its messages in the log."""
from qgis.core import (QgsProcessing, QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingParameterBoolean, QgsProcessingParameterEnum,
                       QgsProcessingParameterFeatureSource, QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterLayer, QgsProcessingParameterString,
                       QgsProcessingParameterVectorDestination)

from . import command
from .algorithm import FORMATS

# Point layers that uflen-lfp reads where they lie; any other (a memory
# layer, a selection, a filter, a layer of a multi-layer file) is written
# to a temporary GeoPackage first.
OUTLET_FILE_FORMATS = ["gpkg", "shp", "geojson", "fgb"]


class LongestFlowPaths(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    OUTLETS = "OUTLETS"
    FORMAT = "FORMAT"
    ENCODING = "ENCODING"
    ELEVATION = "ELEVATION"
    LENGTH = "LENGTH"
    MIN_LENGTH = "MIN_LENGTH"
    METRES = "METRES"
    OUTLET_VALUES = "OUTLET_VALUES"
    THREADS = "THREADS"
    OUTPUT = "OUTPUT"

    def name(self):
        return "longestflowpaths"

    def displayName(self):  # noqa: N802
        return "Longest flow paths"

    def group(self):
        return "Hydrology"

    def groupId(self):  # noqa: N802
        return "hydrology"

    def shortHelpString(self):  # noqa: N802
        return ("The longest flow path into each outlet of a D8 flow direction raster, as a "
                "line from its source to the outlet through the cell centres, with the "
                "outlet's fields, its length (equal to the upstream flow length at the "
                "outlet), its cells and end points; with an elevation raster, the elevations "
                "at both ends, the mean and 10-85 slopes and the Kirpich time of concentration "
                "in minutes. Without an outlet layer, every cell whose flow leaves the grid, "
                "drains into a null cell or that has no direction, with a path of at least the "
                "shortest length. Runs the installed uflen-lfp command line; its warnings (an "
                "outlet outside the grid or on a null cell, skipped) go to the log.")

    def createInstance(self):  # noqa: N802
        return LongestFlowPaths()

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.INPUT, "Flow direction raster"))
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.OUTLETS, "Outlet points (none: every outlet of the grid)",
            types=[QgsProcessing.TypeVectorPoint], optional=True))
        self.addParameter(QgsProcessingParameterEnum(
            self.FORMAT, "Direction encoding", options=FORMATS, defaultValue=0))
        self.addParameter(QgsProcessingParameterString(
            self.ENCODING, "Custom encoding: values of E,SE,S,SW,W,NW,N,NE", optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.ELEVATION, "Elevation raster on the same grid (slopes and time of "
            "concentration)", optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.LENGTH, "Upstream flow length raster of uflen for this grid (instead of "
            "computing it)", optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            self.MIN_LENGTH, "Shortest path of every outlet of the grid (in the lengths' units)",
            type=QgsProcessingParameterNumber.Double, minValue=0.0, defaultValue=0.0))
        self.addParameter(QgsProcessingParameterBoolean(
            self.METRES, "Metres on the ellipsoid (geographic rasters)", defaultValue=False))
        self.addParameter(QgsProcessingParameterBoolean(
            self.OUTLET_VALUES, "Cells without one of the eight directions are outlets",
            defaultValue=False))
        self.addParameter(QgsProcessingParameterNumber(
            self.THREADS, "Threads (0: all processors, negative: all but that many)",
            type=QgsProcessingParameterNumber.Integer, defaultValue=0))
        output = QgsProcessingParameterVectorDestination(
            self.OUTPUT, "Longest flow paths", type=QgsProcessing.TypeVectorLine)
        # uflen-lfp writes a dataset of its own, not a table of a database.
        output.setSupportsNonFileBasedOutput(False)
        self.addParameter(output)

    def raster_source(self, parameters, name, context):
        """The file of an optional raster parameter, None where it is not given."""
        if parameters.get(name) in (None, ""):
            return None
        layer = self.parameterAsRasterLayer(parameters, name, context)
        if layer is None:
            raise QgsProcessingException("The raster of %s cannot be opened" % name)
        return layer.source()

    def outlets_source(self, parameters, context, feedback):
        """The file of the outlet points, or "all" without them."""
        if self.parameterAsSource(parameters, self.OUTLETS, context) is None:
            return "all"
        return self.parameterAsCompatibleSourceLayerPath(
            parameters, self.OUTLETS, context, OUTLET_FILE_FORMATS, "gpkg", feedback)

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        layer = self.parameterAsRasterLayer(parameters, self.INPUT, context)
        if layer is None:
            raise QgsProcessingException("The flow direction raster cannot be opened")
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        words = command.lfp_words_of(
            layer.source(), output, outlets=self.outlets_source(parameters, context, feedback),
            format=FORMATS[self.parameterAsEnum(parameters, self.FORMAT, context)],
            encoding=self.parameterAsString(parameters, self.ENCODING, context) or None,
            elevation=self.raster_source(parameters, self.ELEVATION, context),
            length=self.raster_source(parameters, self.LENGTH, context),
            min_length=self.parameterAsDouble(parameters, self.MIN_LENGTH, context),
            metres=self.parameterAsBool(parameters, self.METRES, context),
            outlet_values=self.parameterAsBool(parameters, self.OUTLET_VALUES, context),
            threads=self.parameterAsInt(parameters, self.THREADS, context))
        program = command.lfp_command_path()
        feedback.pushCommandInfo(" ".join([program] + words))
        status, error, canceled = command.run(
            words, on_progress=feedback.setProgress, on_info=feedback.pushInfo,
            on_warning=lambda text: feedback.reportError("Warning: " + text, False),
            is_canceled=feedback.isCanceled, program=program, passes=command.LFP_PASSES)
        if canceled:
            feedback.pushInfo("Canceled: uflen-lfp stopped, no output written")
            return {}
        if status != 0:
            raise QgsProcessingException(error or "uflen-lfp ended with status %d" % status)
        return {self.OUTPUT: output}
