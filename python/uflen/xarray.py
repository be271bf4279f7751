"""uflen on xarray DataArrays with rioxarray-style georeferencing."""
import numpy

from . import _lengths_and_counts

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


def upstream_length(da, *, transform=None, crs=None, nodata=None, **options):
    """Upstream flow length of a D8 flow direction DataArray (2-D, integer).

    The transform and CRS come from rioxarray (``da.rio``), the
    ``spatial_ref`` coordinate or explicit ``transform``/``crs``; nodata
    from ``nodata``, else rioxarray's ``nodata``/``_FillValue``. Other
    options as in uflen.upstream_length. A dask-backed array is computed
    first (the engine needs the whole grid); MemoryError where its grid
    would not fit. Returns a float32 DataArray with the same coordinates,
    dimensions and georeferencing, ``units`` and ``long_name`` attributes.
    """
    import xarray

    if da.ndim != 2:
        raise ValueError("the DataArray must be 2-D, not %d-D" % da.ndim)
    # Rows are the y dimension: an array laid out (x, y) is computed as
    # (y, x) and given back as it came.
    y_dim, x_dim = _spatial_dims(da)
    if da.dims == (x_dim, y_dim):
        return upstream_length(da.transpose(y_dim, x_dim), transform=transform, crs=crs,
                               nodata=nodata, **options).transpose(x_dim, y_dim)
    transform, crs = _georeferencing(da, transform, crs)
    if nodata is None:
        nodata = da.attrs.get("_FillValue", da.encoding.get("_FillValue"))
        try:
            nodata = da.rio.nodata if nodata is None else nodata
        except Exception:
            pass
    if nodata is not None and numpy.ndim(nodata) == 0 and numpy.isnan(float(nodata)):
        nodata = None
    if nodata is not None and float(nodata) == int(float(nodata)):
        nodata = int(float(nodata))
    values = _computed(da)
    lengths, counts = _lengths_and_counts(
        values, options.pop("format", "auto"), options.pop("encoding", None), None, transform,
        crs, nodata, options.pop("geodesic", False), options.pop("outlets", False),
        options.pop("threads", 0), options.pop("out", None), 3)
    if options:
        raise TypeError("unexpected options: " + ", ".join(sorted(options)))
    units = counts["units"] or ("cells" if transform is None else "")
    result = xarray.DataArray(lengths, coords=da.coords, dims=da.dims,
                              attrs={"long_name": "Upstream flow length", "units": units})
    if "spatial_ref" in da.coords:
        result = result.assign_coords(spatial_ref=da.coords["spatial_ref"])
    return result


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
