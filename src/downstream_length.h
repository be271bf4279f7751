// The downstream flow length engine: turns a grid of direction codes, in
// place, into the length of every cell's flow path to where it ends (its
// outlet, or with streams the first stream cell), weighted or not.
#pragma once

#include "flow_length.h"
#include "raster_map.h"

#include <cstddef>
#include <cstdint>

// What a downstream run reads besides the grid's cells.
struct downstream_inputs {
    // steps_per_row floats a row (flow_length.h), or null for the steps of
    // the resolutions (their mean between orthogonal neighbours, the cell's
    // diagonal between diagonal ones), as the upstream engine takes them.
    const float *row_steps = nullptr;
    // One single-precision impedance a cell (weighted_steps.h), or null for
    // unweighted steps; only read.
    const float *weights = nullptr;
    // Whether the caller's bytes mark stream cells on entry.
    bool streams = false;
};

// Rewrites every cell with its downstream flow length and returns the number
// of non-null cells that it leaves null: those on a flow cycle or draining
// into one, and with streams those whose path ends before a stream cell.
//
// On entry the cells hold what the upstream engine takes (flow_length.h):
// the null test value (the low eight bits of null_value, 0.0 for the
// reader's marker) or a whole number from 1 to 65535 whose low eight bits
// are the direction code; any other value holds no direction. `bytes` are
// rows * cols bytes of the caller's, row-major like the cells: with
// `streams`, a non-zero byte marks a stream cell, else they are not read;
// the run keeps its working state in them and leaves them undefined. The
// run needs the grid and the bytes, 5 bytes a cell, with weights 9.
//
// A path ends at a cell whose flow leaves the grid, enters a null cell, or
// that holds no direction; with streams at the first stream cell, whose own
// length is 0. The end carries 1; each cell upstream of it carries the
// single-precision sum of its downstream cell's value and its step (weighted
// as weighted_step gives it); the 1 is removed at the end in single
// precision. A cell of null weight is null. On return every cell holds its
// length, or -1.0 where it is null (null_value is then -1.0). The result is
// the same, bit for bit, at every thread count.
int64_t downstream_lengths(raster_map &map, uint8_t *bytes, const downstream_inputs &inputs);

// The same on one tile of a grid cut into tiles (tile_window, flow_length.h:
// the tile's own cells and, where the grid goes on, a ring of one cell; the
// row steps, if any, from the entry of the tile grid's first row). A
// downstream value crosses a tile border against the flow: `values` give
// the ring cells that own cells drain into the values that their own tiles
// resolved them to (1 + the length; NaN for an end before a stream). A
// non-null ring cell without a value is on a path that never ends, and the
// own cells that drain into it are left null. Every own cell then gets the
// bits that downstream_lengths gives it on the whole grid; the ring's cells
// become -1.0. Returns the number of own cells left null that were not null.
int64_t downstream_tile_lengths(raster_map &tile, uint8_t *bytes, tile_window own,
                                const downstream_inputs &inputs, const ring_value *values,
                                size_t count);
