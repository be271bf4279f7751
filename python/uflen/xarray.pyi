# Type hints of uflen.xarray.
from typing import Any, Sequence

import xarray

def upstream_length(
    da: xarray.DataArray,
    *,
    transform: Sequence[float] | Any | None = ...,
    crs: str | int | Any | None = ...,
    nodata: int | float | None = ...,
    **options: Any,
) -> xarray.DataArray: ...
