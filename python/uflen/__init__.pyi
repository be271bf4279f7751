# Type hints of the uflen package.
import os
from typing import Any, Literal, Sequence, overload

import numpy
import numpy.ma
import numpy.typing

__version__: str

class InputWarning(UserWarning):
    encoding: str
    null_cells: int
    non_null_cells: int
    unknown_cells: int
    by_absolute_value_cells: int
    by_low_byte_cells: int
    no_direction_cells: int
    outlet_cells: int
    zero_null_cells: int
    integer_null_cells: int
    unknown_values: dict[int, int]
    sources: int
    resolved_cells: int
    cycle_cells: int
    unresolved_without_direction_cells: int
    unresolved_cells: int
    units: str
    def __init__(self, message: str, counts: dict[str, Any] | None = ...) -> None: ...

def upstream_length(
    directions: numpy.typing.NDArray[numpy.integer[Any] | numpy.floating[Any]]
    | numpy.ma.MaskedArray[Any, Any],
    *,
    format: str = ...,
    encoding: str | Sequence[int] | None = ...,
    cellsize: float | tuple[float, float] | None = ...,
    transform: Sequence[float] | Any | None = ...,
    crs: str | int | Any | None = ...,
    nodata: int | float | None = ...,
    geodesic: bool = ...,
    outlets: bool = ...,
    threads: int = ...,
    out: numpy.typing.NDArray[numpy.float32] | None = ...,
) -> numpy.typing.NDArray[numpy.float32]: ...
def upstream_length_file(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    format: str = ...,
    encoding: str | Sequence[int] | None = ...,
    geodesic: bool = ...,
    outlets: bool = ...,
    threads: int = ...,
    memory: int = ...,
    overwrite: bool = ...,
) -> None: ...
@overload
def longest_flow_paths(
    input: str | os.PathLike[str],
    outlets: str | os.PathLike[str] | Sequence[tuple[float, float]] = ...,
    *,
    format: str = ...,
    encoding: str | Sequence[int] | None = ...,
    elevation: str | os.PathLike[str] | None = ...,
    length: str | os.PathLike[str] | None = ...,
    min_length: float = ...,
    geodesic: bool = ...,
    outlets_flag: bool = ...,
    threads: int = ...,
    snap: float | None = ...,
    as_geodataframe: Literal[False],
) -> dict[str, Any]: ...
@overload
def longest_flow_paths(
    input: str | os.PathLike[str],
    outlets: str | os.PathLike[str] | Sequence[tuple[float, float]] = ...,
    *,
    format: str = ...,
    encoding: str | Sequence[int] | None = ...,
    elevation: str | os.PathLike[str] | None = ...,
    length: str | os.PathLike[str] | None = ...,
    min_length: float = ...,
    geodesic: bool = ...,
    outlets_flag: bool = ...,
    threads: int = ...,
    snap: float | None = ...,
    as_geodataframe: bool | None = ...,
) -> Any: ...
@overload
def run(words: Sequence[str | os.PathLike[str]], *, capture: Literal[False] = ...) -> int: ...
@overload
def run(words: Sequence[str | os.PathLike[str]], *, capture: Literal[True]) -> tuple[int, str, str]: ...
