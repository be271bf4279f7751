"""The Processing provider "uflen" with its one algorithm."""
from qgis.core import QgsProcessingProvider

from .algorithm import UpstreamFlowLength


class UflenProvider(QgsProcessingProvider):
    def id(self):
        return "uflen"

    def name(self):
        return "uflen"

    def longName(self):  # noqa: N802
        return "uflen: upstream flow length"

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(UpstreamFlowLength())
