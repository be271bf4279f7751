"""The uflen plugin: a Processing provider and nothing else."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import UflenPlugin
    return UflenPlugin(iface)
