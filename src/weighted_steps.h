// Weighted steps of the flow length engines: the length of a step times the
// mean impedance of the two cells it joins, and the cells that a null weight
// takes out of the grid.
#pragma once

#include "raster_map.h"

#include <limits>

// A grid of weights is one single-precision impedance per cell of the
// engine's grid, row-major like its cells; NaN marks a null weight. Single
// precision keeps a weighted run within four more bytes a cell.

// Whether a weight takes its cell out of the grid: NaN, and also a negative
// or an infinite weight (which the drivers refuse before a run), so that no
// step is ever negative or NaN (an infinite weight on a step of length 0)
// and every resolved value stays positive.
inline bool is_null_weight(float weight) {
    return !(weight >= 0.0f && weight < std::numeric_limits<float>::infinity());
}

// The weighted length of a step of length `step` from a cell of weight
// `from` to a neighbour of weight `to`: half the step lies in each cell, so
// the step is s * (w(from) + w(to)) / 2, formed in double precision from the
// single-precision values and rounded once to the nearest single-precision
// value. With both weights 1 it is the step itself, bit for bit.
inline float weighted_step(float step, float from, float to) {
    return static_cast<float>(static_cast<double>(step) *
                              (static_cast<double>(from) + static_cast<double>(to)) / 2.0);
}

// Before an engine's first pass: every cell whose weight is null becomes a
// null cell (the value of the grid's null test, the low eight bits of its
// null marker), so that it ends or breaks paths as a null direction does.
// A parallel loop over rows; each thread writes the cells of its own rows.
void null_where_weight_null(raster_map &map, const float *weights);
