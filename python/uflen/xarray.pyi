# Type hints of uflen.xarray.
from typing import Any, Sequence

import numpy
import numpy.typing
import xarray

def upstream_length(
    da: xarray.DataArray,
    *,
    transform: Sequence[float] | Any | None = ...,
    crs: str | int | Any | None = ...,
    nodata: int | float | None = ...,
    format: str = ...,
    encoding: str | Sequence[int] | None = ...,
    geodesic: bool = ...,
    outlets: bool = ...,
    threads: int = ...,
    out: numpy.typing.NDArray[numpy.float32] | None = ...,
) -> xarray.DataArray: ...
