"""uflen on xarray DataArrays with rioxarray-style georeferencing."""
import numpy

from . import _checked_nodata, _lengths_and_counts

__all__ = ["upstream_length"]


def _georeferencing(da, transform, crs):
    """The transform and CRS of a DataArray: explicit ones first, then
    rioxarray's accessor, then the ``spatial_ref`` coordinate's attributes
    (``GeoTransform``, ``crs_wkt`` or ``spatial_ref``), then a ``transform``
    attribute."""
    rio = None
    try:
        import rioxarray  # noqa: F401  registers the .rio accessor
        rio = da.rio
    except ImportError:
        pass
    if transform is None and rio is not None and _has_spatial_coords(da):
        transform = rio.transform(recalc=False)
    if crs is None and rio is not None:
        crs = rio.crs
    spatial_ref = da.coords.get("spatial_ref")
    attrs = spatial_ref.attrs if spatial_ref is not None else {}
    if transform is None and "GeoTransform" in attrs:
        transform = [float(v) for v in str(attrs["GeoTransform"]).split()]
    if transform is None and "transform" in da.attrs:
        transform = tuple(da.attrs["transform"])
    if crs is None:
        crs = attrs.get("crs_wkt") or attrs.get("spatial_ref") or da.attrs.get("crs")
    return transform, crs


def _has_spatial_coords(da):
    """Whether the DataArray's spatial dimensions carry coordinates."""
    try:
        return da.rio.x_dim in da.coords and da.rio.y_dim in da.coords
    except Exception:  # no spatial dimensions rioxarray knows
        return False


def _spatial_dims(da):
    """The names of the y and the x dimension: rioxarray's, else the usual
    names, else the dimensions in their order."""
    try:
        return da.rio.y_dim, da.rio.x_dim
    except Exception:
        pass
    names = [str(dim) for dim in da.dims]
    for y_name, x_name in (("y", "x"), ("lat", "lon"), ("latitude", "longitude")):
        if y_name in names and x_name in names:
            return y_name, x_name
    return da.dims[0], da.dims[1]


# The options of uflen.upstream_length that a DataArray takes besides its
# georeferencing and nodata.
_OPTIONS = ("format", "encoding", "geodesic", "outlets", "threads", "out")


def upstream_length(da, *, transform=None, crs=None, nodata=None, **options):
    """Upstream flow length of a D8 flow direction DataArray (integer, 2-D
    or with one band, as rioxarray opens a raster: (band, y, x)).

    The transform and CRS come from rioxarray (``da.rio``), the
    ``spatial_ref`` coordinate or explicit ``transform``/``crs``; nodata
    from ``nodata``, else rioxarray's ``nodata``/``_FillValue``. The x
    coordinates must grow and the y coordinates fall by one step (north up);
    others are refused. Other options (``format``, ``encoding``,
    ``geodesic``, ``outlets``, ``threads``, ``out``) as in
    uflen.upstream_length; any other is refused before any work. A
    dask-backed array is computed first (the engine needs the whole grid);
    MemoryError where its grid would not fit. Returns a float32 DataArray
    with the same coordinates, dimensions and georeferencing, ``units`` and
    ``long_name`` attributes.
    """
    import xarray

    _checked_nodata(nodata)
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise TypeError("upstream_length() got unexpected keyword arguments: %s (it takes %s)"
                        % (", ".join(unknown), ", ".join(("transform", "crs", "nodata")
                                                         + _OPTIONS)))
    bands = [dim for dim in da.dims if dim not in _spatial_dims(da)] if da.ndim == 3 else []
    if len(bands) == 1 and da.sizes[bands[0]] == 1:
        # One band: computed on its grid, given back with its band.
        band = bands[0]
        return upstream_length(da.squeeze(band), transform=transform, crs=crs, nodata=nodata,
                               **options).expand_dims(band, axis=da.dims.index(band))
    if da.ndim != 2:
        raise ValueError("the DataArray must be 2-D or hold one band, not of dimensions %s: "
                         "select a band, for instance da.isel(band=0)"
                         % ", ".join("%s (%d)" % (dim, da.sizes[dim]) for dim in da.dims))
    # Rows are the y dimension: an array laid out (x, y) is computed as
    # (y, x) and given back as it came.
    y_dim, x_dim = _spatial_dims(da)
    if da.dims == (x_dim, y_dim):
        return upstream_length(da.transpose(y_dim, x_dim), transform=transform, crs=crs,
                               nodata=nodata, **options).transpose(x_dim, y_dim)
    if transform is None:
        _refuse_irregular(da, y_dim, x_dim)
    transform, crs = _georeferencing(da, transform, crs)
    if nodata is None:
        nodata = da.attrs.get("_FillValue", da.encoding.get("_FillValue"))
        try:
            nodata = da.rio.nodata if nodata is None else nodata
        except Exception:
            pass
    nodata = _checked_nodata(nodata)
    if nodata is not None and numpy.isnan(float(nodata)):
        nodata = None
    if nodata is not None and float(nodata) == int(float(nodata)):
        nodata = int(float(nodata))
    values = _computed(da)
    lengths, counts = _lengths_and_counts(
        values, options.get("format", "auto"), options.get("encoding"), None, transform, crs,
        nodata, options.get("geodesic", False), options.get("outlets", False),
        options.get("threads", 0), options.get("out"), 3)
    units = counts["units"] or ("cells" if transform is None else "")
    result = xarray.DataArray(lengths, coords=da.coords, dims=da.dims,
                              attrs={"long_name": "Upstream flow length", "units": units})
    if "spatial_ref" in da.coords:
        result = result.assign_coords(spatial_ref=da.coords["spatial_ref"])
    return result


# How far a step between coordinates may differ from the first one, as a
# share of it, and still be the same step (coordinates stored as text or
# float32 round).
_STEP_TOLERANCE = 1e-6


def _refuse_irregular(da, y_dim, x_dim):
    """Refuses coordinates that no north-up geotransform describes: x not
    growing or y not falling by one step."""
    for dim, falls in ((x_dim, False), (y_dim, True)):
        if dim not in da.coords or da.sizes[dim] < 2:
            continue
        steps = numpy.diff(numpy.asarray(da.coords[dim].values, dtype=numpy.float64))
        if falls:
            steps = -steps
        if not (steps > 0).all():
            raise ValueError(
                "the %s coordinates of the DataArray must %s from one cell to the next (north "
                "up): reverse them first, for instance da.isel(%s=slice(None, None, -1)), or "
                "give transform" % (dim, "fall" if falls else "grow", dim))
        if (numpy.abs(steps - steps[0]) > _STEP_TOLERANCE * steps[0]).any():
            first = int(numpy.argmax(numpy.abs(steps - steps[0]) > _STEP_TOLERANCE * steps[0]))
            raise ValueError(
                "the %s coordinates of the DataArray are not evenly spaced: steps of %r and, "
                "after coordinate %d, %r; a grid of cells of one size needs them evenly spaced"
                % (dim, float(abs(steps[0])), first, float(abs(steps[first]))))


def _computed(da):
    """The values of a DataArray as a NumPy array; a dask array is computed
    after checking that its grid and its lengths fit in memory."""
    data = da.data
    if hasattr(data, "dask") or type(data).__module__.startswith("dask"):
        needed = int(numpy.prod(da.shape)) * (data.dtype.itemsize + 4)
        available = _available_memory()
        if available is not None and needed > available:
            raise MemoryError(
                "The dask array of %d rows and %d columns needs %d bytes of memory for its "
                "values and lengths, but only %d bytes are available"
                % (da.shape[0], da.shape[1], needed, available))
        return numpy.asarray(data.compute())
    return numpy.asarray(data)


def _available_memory():
    try:
        with open("/proc/meminfo") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        return int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        return None
