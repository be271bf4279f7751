"""The Processing provider "uflen" with its algorithms: the upstream flow
length and the longest flow paths."""
from qgis.core import QgsProcessingProvider

from .algorithm import UpstreamFlowLength
from .longest_flow_paths import LongestFlowPaths


class UflenProvider(QgsProcessingProvider):
    def id(self):
        return "uflen"

    def name(self):
        return "uflen"

    def longName(self):  # noqa: N802
        return "uflen: upstream flow length and longest flow paths"

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(UpstreamFlowLength())
        self.addAlgorithm(LongestFlowPaths())
