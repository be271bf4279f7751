// The flow length engine: turns a grid of direction codes, in place, into
// the upstream flow length of every cell, on a whole grid or on one block
// of rows of it.
#pragma once

#include "raster_map.h"
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The value that stands for "no direction" in the engine's grid: a whole
// number whose code byte (255) names no direction and is not the null code,
// so no neighbour drains into it by its code and no walk leaves it. Such a
// cell is an outlet: it gets the length of the flow that reaches it.
constexpr float no_direction_value = 255.0f;

// Whether the engine takes a non-null cell value as it stands: a whole number
// from 1 to 65535, whose packed state is exact. The engine reads every other
// value (fractions, negative values, 65536 and above) as no_direction_value.
// Written on the value's bits, without a branch or an ordered comparison
// (which GCC will not speculate on a NaN), so that a loop of it vectorises:
// the bit patterns of 1.0 to just below 65536.0 form one range of unsigned
// integers, and a value outside it is replaced by 1.0 before its conversion.
inline bool is_whole_cell_value(float value) {
    constexpr uint32_t one = 0x3F800000u;         // 1.0f
    constexpr uint32_t range = 0x47800000u - one; // 65536.0f - 1.0f, as bit patterns
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t inside = bits - one < range ? 0xFFFFFFFFu : 0u;
    const float bounded = std::bit_cast<float>((bits & inside) | (one & ~inside));
    return static_cast<int>(inside != 0) &
           static_cast<int>(static_cast<float>(static_cast<int32_t>(bounded)) == bounded);
}

// The engine's step lengths by row: for each row r of a grid, three floats,
// the east-west step within row r, then the north-south and the diagonal
// step between rows r and r + 1 (the last row's second and third are never
// read). A table of them is owned by the caller and only read.
constexpr int32_t steps_per_row = 3;

// Engine: rewrites every cell in place with its upstream flow length. The
// steps are the mean of the two resolutions between orthogonal neighbours
// and the cell's diagonal between diagonal ones. One computation runs at a
// time in a process: a call made while another runs (from another thread)
// waits for it.
void uflen_leastmem(raster_map &map);
// The same with the steps of `row_steps` (steps_per_row for each row), or
// with those of the resolutions where it is null.
void uflen_leastmem(raster_map &map, const float *row_steps);
// The weighted upstream length: the same arithmetic with each step from a
// cell c to its neighbour d weighted as weighted_step gives it (s times the
// mean of the two weights, weighted_steps.h), from `weights`, one
// single-precision impedance a cell (NaN for null), or unweighted where it
// is null. A cell whose weight is null is null (-1.0 on return), and ends or
// breaks paths as a null direction does. With every weight 1 the lengths
// are those of the unweighted engine, bit for bit. The weights are only
// read; the run needs them and the grid, 8 bytes a cell.
void uflen_leastmem(raster_map &map, const float *row_steps, const float *weights);

// The engine on one tile of a grid cut into tiles in both directions. A
// tile's grid holds its own cells and, on each side where the whole grid goes
// on, a ring of one cell: the neighbouring tiles' cells, whose direction codes
// go into the masks of the own cells. The run on tiles has three passes:
// tile_chain_graph on each tile as if nothing flowed in, a solve over the
// chain graphs alone (elsewhere), and tile_lengths on each tile with the
// values that flow in from its ring. Every own cell then ends with the bits
// that uflen_leastmem gives it on the whole grid.
//
// The own cells of a tile, as rows and columns of the tile's grid.
struct tile_window {
    int32_t first_row;
    int32_t end_row; // one past the last
    int32_t first_col;
    int32_t end_col;
};

// A ring cell of a tile's grid (its index there) and the value that it was
// resolved to in its own tile: 1 + its length.
struct ring_value {
    int64_t cell;
    float value;
};

// What a tile leaves to the solve: every own cell that flow entering the
// tile reaches (the nodes), in the engine's own form, and the cells where
// flow enters and leaves. Cell indices are those of the tile's grid.
//
// A node is resolved once `waiting` inputs have arrived: its upstream nodes
// and the ring cells that drain into it. Its value (1 + its length) is the
// largest of `start` (the largest value plus step of its upstream
// neighbours resolved in the tile, 0 for none) and of its inputs' values
// plus their steps, in single precision as the engine forms it. It passes
// its value on to `down` with the step `step`.
struct chain_graph {
    struct entry {
        int64_t cell; // a ring cell
        int32_t node; // the node it drains into
        float step;
    };
    struct exit {
        int64_t cell;   // an own cell that drains into the ring
        int64_t target; // the ring cell it drains into
        float value;    // 1 + its length where the tile resolved it, else 0
    };
    std::vector<float> start;
    std::vector<uint8_t> waiting;
    std::vector<int32_t> down; // a node, no_down, or exit_down - k for exits[k]
    std::vector<float> step;
    std::vector<entry> entries; // ordered by cell
    std::vector<exit> exits;    // ordered by cell

    static constexpr int32_t no_down = -1;
    static constexpr int32_t exit_down = -2;
    // Added to `waiting` for an upstream neighbour that never resolves (on a
    // flow cycle inside the tile, or below one): the node never does either.
    static constexpr uint8_t never = 64;
};

// Pass 1 on a tile: the engine on its own cells with nothing flowing in, and
// the tile's chain graph. The grid's cells are left as working state.
chain_graph tile_chain_graph(raster_map &tile, tile_window own, const float *row_steps);

// Pass 3 on a tile: every own cell gets its final value (as uflen_leastmem
// leaves it), with `values` for the ring cells that drain into the tile and
// were resolved; a ring cell without a value never resolves. `row_steps`
// is the step table entry of the tile grid's first row, or null.
void tile_lengths(raster_map &tile, tile_window own, const float *row_steps,
                  const ring_value *values, size_t count);
