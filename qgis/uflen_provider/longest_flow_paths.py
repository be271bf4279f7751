"""The Processing algorithm "Longest flow paths": the uflen-lfp command line
with its parameters, its progress in QGIS's bar, its messages in the log."""
import os

from qgis.core import (QgsProcessing, QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingFeatureSourceDefinition, QgsProcessingParameterBoolean,
                       QgsProcessingParameterEnum, QgsProcessingParameterFeatureSource,
                       QgsProcessingParameterNumber, QgsProcessingParameterRasterLayer,
                       QgsProcessingParameterString, QgsProcessingParameterVectorDestination,
                       QgsVectorLayer, QgsWkbTypes)

from . import command
from .algorithm import FORMATS, add_renamed_parameters, refuse_renamed_parameters, warn

# Point layers that uflen-lfp reads where they lie; any other (a memory
# layer, a delimited text layer, a selection, a filter, a layer of a
# multi-layer file) is written with its points to a temporary GeoPackage
# first.
OUTLET_FILE_FORMATS = ["gpkg", "shp", "geojson", "fgb"]

# The columns in which uflen-lfp finds the points of a CSV file (any case).
CSV_X_NAMES = {"x", "lon", "longitude", "easting"}
CSV_Y_NAMES = {"y", "lat", "latitude", "northing"}


def whole_csv_file(layer, value):
    """The CSV file of a layer without geometry that OGR reads whole (no
    selection, filter or subset), whose coordinate columns uflen-lfp finds;
    None for any other layer."""
    if layer is None or layer.providerType() != "ogr" or layer.subsetString():
        return None
    if isinstance(value, QgsProcessingFeatureSourceDefinition) and (
            value.selectedFeaturesOnly or value.featureLimit != -1
            or getattr(value, "filterExpression", "")):
        return None
    path = layer.source().split("|")[0]
    if not path.lower().endswith(".csv") or not os.path.isfile(path):
        return None
    names = {field.name().lower() for field in layer.fields()}
    return path if names & CSV_X_NAMES and names & CSV_Y_NAMES else None


class LongestFlowPaths(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    OUTLET_POINTS = "OUTLET_POINTS"
    FORMAT = "FORMAT"
    ENCODING = "ENCODING"
    ELEVATION = "ELEVATION"
    LENGTH = "LENGTH"
    MIN_LENGTH = "MIN_LENGTH"
    METRES = "METRES"
    OUTLET_FLAG = "OUTLET_FLAG"
    THREADS = "THREADS"
    OUTPUT = "OUTPUT"
    RENAMED = {"OUTLETS": OUTLET_POINTS, "OUTLET_VALUES": OUTLET_FLAG}
    # The command line's words in its messages, as these parameters.
    WORDS = {"format": FORMAT, "encoding": ENCODING, "nprocs": THREADS, "outlets": OUTLET_POINTS,
             "elevation": ELEVATION, "length": LENGTH, "min_length": MIN_LENGTH,
             "-o": OUTLET_FLAG, "-m": METRES}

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
                "shortest length. The outlet points may be any point layer, or a CSV file with "
                "columns x and y (lon and lat, easting and northing); a run whose every outlet "
                "point is skipped fails. Runs the installed uflen-lfp command line; its "
                "warnings (an outlet outside the grid or on a null cell, skipped) go to the log.")

    def createInstance(self):  # noqa: N802
        return LongestFlowPaths()

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.INPUT, "Flow direction raster"))
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.OUTLET_POINTS, "Outlet points (none: every outlet of the grid)",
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
            self.OUTLET_FLAG, "Cells without one of the eight directions are outlets (-o)",
            defaultValue=False))
        self.addParameter(QgsProcessingParameterNumber(
            self.THREADS, "Threads (0: all processors, negative: all but that many)",
            type=QgsProcessingParameterNumber.Integer, defaultValue=0))
        output = QgsProcessingParameterVectorDestination(
            self.OUTPUT, "Longest flow paths", type=QgsProcessing.TypeVectorLine)
        # uflen-lfp writes a dataset of its own, not a table of a database.
        output.setSupportsNonFileBasedOutput(False)
        self.addParameter(output)
        add_renamed_parameters(self, self.RENAMED)

    def raster_source(self, parameters, name, context):
        """The file of an optional raster parameter, None where it is not given."""
        if parameters.get(name) in (None, ""):
            return None
        layer = self.parameterAsRasterLayer(parameters, name, context)
        if layer is None:
            raise QgsProcessingException("The raster of %s cannot be opened" % name)
        return layer.source()

    def outlets_source(self, parameters, context, feedback):
        """The file of the outlet points, or "all" without them. A layer of
        points goes as a file that holds them; a CSV file that QGIS reads
        without geometry goes as it is, uflen-lfp taking its points from its
        coordinate columns; any other layer without points is refused."""
        source = self.parameterAsSource(parameters, self.OUTLET_POINTS, context)
        if source is None:
            return "all"
        if QgsWkbTypes.geometryType(source.wkbType()) == QgsWkbTypes.PointGeometry:
            return self.parameterAsCompatibleSourceLayerPath(
                parameters, self.OUTLET_POINTS, context, OUTLET_FILE_FORMATS, "gpkg", feedback)
        table = whole_csv_file(self.parameterAsVectorLayer(parameters, self.OUTLET_POINTS,
                                                           context),
                               parameters.get(self.OUTLET_POINTS))
        if table is None:
            raise QgsProcessingException(
                "The outlet layer %s holds no points: give a point layer, a CSV file with "
                "columns x and y (or lon and lat, easting and northing), or a CSV loaded as a "
                "delimited text layer with its X and Y fields" % source.sourceName())
        return table

    def outlet_names(self, parameters, context, outlets):
        """The outlet layer's name for its temporary copy, in messages."""
        layer = self.parameterAsVectorLayer(parameters, self.OUTLET_POINTS, context)
        if outlets == "all" or layer is None or os.path.abspath(outlets) == os.path.abspath(
                layer.source().split("|")[0]):
            return {}
        return {outlets: layer.name()}

    def check_paths_written(self, output, outlets, feedback):
        """A run that wrote no path fails where outlet points were given
        (each was skipped, the warnings say why) and is warned of without."""
        layer = QgsVectorLayer(output, "paths", "ogr")
        if not layer.isValid() or layer.featureCount() != 0:
            return
        if outlets != "all":
            raise QgsProcessingException(
                "No path was written: every outlet point was skipped (see the warnings)")
        feedback.pushWarning("No path was written: no outlet of the grid has a path of at "
                             "least MIN_LENGTH")

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        refuse_renamed_parameters(parameters, self.RENAMED)
        layer = self.parameterAsRasterLayer(parameters, self.INPUT, context)
        if layer is None:
            raise QgsProcessingException("The flow direction raster cannot be opened")
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        outlets = self.outlets_source(parameters, context, feedback)
        names = self.outlet_names(parameters, context, outlets)
        words = command.lfp_words_of(
            layer.source(), output, outlets=outlets,
            format=FORMATS[self.parameterAsEnum(parameters, self.FORMAT, context)],
            encoding=self.parameterAsString(parameters, self.ENCODING, context) or None,
            elevation=self.raster_source(parameters, self.ELEVATION, context),
            length=self.raster_source(parameters, self.LENGTH, context),
            min_length=self.parameterAsDouble(parameters, self.MIN_LENGTH, context),
            metres=self.parameterAsBool(parameters, self.METRES, context),
            outlet_values=self.parameterAsBool(parameters, self.OUTLET_FLAG, context),
            threads=self.parameterAsInt(parameters, self.THREADS, context))
        program = command.lfp_command_path()
        feedback.pushCommandInfo(" ".join([program] + words))
        status, error, canceled = command.run(
            words, on_progress=feedback.setProgress, on_info=feedback.pushInfo,
            on_warning=warn(feedback, self.WORDS, names), is_canceled=feedback.isCanceled,
            program=program, passes=command.LFP_PASSES)
        if canceled:
            feedback.pushInfo("Canceled: uflen-lfp stopped, no output written")
            return {}
        if status != 0:
            raise QgsProcessingException(
                command.in_parameter_words(error, self.WORDS, names) if error
                else "uflen-lfp ended with status %d" % status)
        self.check_paths_written(output, outlets, feedback)
        return {self.OUTPUT: output}
