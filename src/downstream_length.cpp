// The downstream flow length engine. A cell's value depends on its
// downstream cell's alone, so the lengths grow from the ends of the paths
// upward. A walk from each cell claims the unresolved cells down its path
// until it meets a resolved one, resolves the cell above it, and climbs
// from there over every claimed cell that drains into a resolved one, down
// to the start of each branch and back, with no stack: the way back down is
// the direction of the cell climbed from. The state lives in the cells'
// floats and one byte a cell; nothing else is allocated.
#include "downstream_length.h"

#include "cell_state.h"
#include "d8_neighbours.h"
#include "flow_length.h"
#include "weighted_steps.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// A cell's byte during the run: the way out (1 + the index of the neighbour
// that it drains into in the neighbour table, 0 for none: an end), whether
// it is a stream cell, whether it is null.
constexpr uint8_t way_bits = 0x0F;
constexpr uint8_t stream_bit = 0x10;
constexpr uint8_t null_bit = 0x20;

// A cell's float during the run: null 0.0; unresolved; claimed by a walk
// that waits for the cell below to be resolved; resolved, 1 + the length, at
// least 1 (or infinite); or NaN, the value of an end before a stream, which
// every sum carries up. Only the resolved values are positive or NaN.
constexpr float null_value_during = 0.0f;
constexpr float unresolved = -1.0f;
constexpr float claimed = -2.0f;

// 1 + the table index of each canonical code, 0 for every other byte.
constexpr std::array<uint8_t, 256> way_of_code = [] {
    std::array<uint8_t, 256> ways{};
    for (int k = 0; k < 8; k++)
        ways[neighbours[k].code] = static_cast<uint8_t>(k + 1);
    return ways;
}();

// Everything a pass reads besides the cells and bytes, worked out once.
struct run_context {
    float *cells;
    uint8_t *bytes;
    const float *weights; // null for unweighted steps
    int32_t rows;
    int32_t cols;
    const float *steps;    // the step table
    int32_t stride;        // floats from one row's entry to the next, 0 for one entry
    int64_t offset[8];     // index distance to each neighbour, in table order
    int32_t step_at[8];    // where the step to each neighbour lies from the row's entry
    uint8_t drains_in[8];  // the way of a neighbour that drains into the cell
    uint8_t back_index[8]; // the table index of the way back from each neighbour
    tile_window own;       // the cells walked from: all, or a tile's own cells
};

// Every cell access that another thread may meet during the walks goes
// through std::atomic_ref, sequentially consistent (see run_passes).
inline float load(const float *cell) {
    return std::atomic_ref<float>(*const_cast<float *>(cell)).load(std::memory_order_seq_cst);
}

inline bool swap(float *cell, float from, float to) {
    return std::atomic_ref<float>(*cell).compare_exchange_strong(from, to,
                                                                 std::memory_order_seq_cst);
}

// The step from the cell at `from` in row `row` to its neighbour `k` at
// `to` (the same length as the step back), weighted where there are
// weights.
inline float step_of(const run_context &context, int32_t row, int k, int64_t from, int64_t to) {
    const float step =
        context.steps[static_cast<int64_t>(row) * context.stride + context.step_at[k]];
    if (context.weights == nullptr)
        return step;
    return weighted_step(step, context.weights[from], context.weights[to]);
}

inline bool inside(const run_context &context, int32_t row, int32_t col) {
    return static_cast<uint32_t>(row) < static_cast<uint32_t>(context.rows) &&
           static_cast<uint32_t>(col) < static_cast<uint32_t>(context.cols);
}

// For each way (0 for none, 1 + a table index) from a cell of `row` and
// `col`: the way itself where it stays inside the grid, else 0 (an end).
std::array<uint8_t, 9> inside_ways(const run_context &context, int32_t row, int32_t col) {
    std::array<uint8_t, 9> ways{};
    for (int k = 0; k < 8; k++)
        if (inside(context, row + neighbours[k].drow, col + neighbours[k].dcol))
            ways[k + 1] = static_cast<uint8_t>(k + 1);
    return ways;
}

// Pass 1 works on a row in chunks of this many cells: a vector loop reads
// their code bytes and null flags, a scalar one looks their ways up.
constexpr int32_t mark_chunk = 256;

// Pass 1 on one row: every cell's byte, from its own value, weight and
// stream mark: null, or its way out where it stays inside the grid. A thread
// reads and writes only the cells and bytes of its own row.
void mark_row(const run_context &context, int32_t row, float null_test, bool streams) {
    const int32_t cols = context.cols;
    const float *here = context.cells + static_cast<int64_t>(row) * cols;
    uint8_t *bytes = context.bytes + static_cast<int64_t>(row) * cols;
    const float *weights =
        context.weights != nullptr ? context.weights + static_cast<int64_t>(row) * cols : nullptr;
    // Ways out of the grid are ends; away from the first and the last
    // column, they are those of the row.
    const std::array<uint8_t, 9> row_ways = inside_ways(context, row, cols / 2);
    const std::array<uint8_t, 9> first_ways = inside_ways(context, row, 0);
    const std::array<uint8_t, 9> last_ways = inside_ways(context, row, cols - 1);
    uint8_t codes[mark_chunk];
    uint8_t nulls[mark_chunk];
    for (int32_t start = 0; start < cols; start += mark_chunk) {
        const int32_t width = cols - start < mark_chunk ? cols - start : mark_chunk;
        for (int32_t b = 0; b < width; b++) {
            // The code byte of a whole value, 0 (no way) for any other.
            const float value = here[start + b];
            const uint32_t whole = is_whole_cell_value(value) ? 0xFFu : 0u;
            codes[b] =
                static_cast<uint8_t>(static_cast<uint32_t>(truncate_to_int32_lanes(value)) & whole);
            nulls[b] = static_cast<uint8_t>(value == null_test);
        }
        if (weights != nullptr)
            for (int32_t b = 0; b < width; b++)
                nulls[b] = static_cast<uint8_t>(nulls[b] | is_null_weight(weights[start + b]));
        for (int32_t b = 0; b < width; b++) {
            const int32_t col = start + b;
            const std::array<uint8_t, 9> &ways = col == 0          ? first_ways
                                                 : col == cols - 1 ? last_ways
                                                                   : row_ways;
            const uint8_t stream = streams && bytes[col] != 0 ? stream_bit : 0;
            const auto byte = static_cast<uint8_t>(ways[way_of_code[codes[b]]] | stream);
            bytes[col] = nulls[b] ? null_bit : byte;
        }
    }
}

// Pass 2 on one row: every cell's starting state, from its own byte and
// that of the cell below, which no thread writes in this pass. An end (a
// stream cell with streams, else a cell whose way out leaves the grid or
// enters a null cell, or that has none) carries 1, or NaN where it is an end
// before a stream; every other cell is unresolved. The climbs never meet a
// cell that drains into a null one: it is never claimed, and a null cell is
// never resolved.
void start_row(const run_context &context, int32_t row, bool streams) {
    const int64_t first = static_cast<int64_t>(row) * context.cols;
    const float end_before_stream = streams ? std::numeric_limits<float>::quiet_NaN() : 1.0f;
    for (int32_t col = 0; col < context.cols; col++) {
        const int64_t i = first + col;
        const uint8_t byte = context.bytes[i];
        const int way = byte & way_bits;
        float state = unresolved;
        if (byte & null_bit)
            state = null_value_during;
        else if (byte & stream_bit)
            state = 1.0f;
        else if (way == 0 || (context.bytes[i + context.offset[way - 1]] & null_bit) != 0)
            state = end_before_stream;
        context.cells[i] = state;
    }
}

// The neighbours of the cell (row, col) at `cell` that drain into it, as a
// bit set (bit k for neighbours[k]), from their bytes. Away from the edge
// all eight are read without a test, so that the loop runs without a branch.
uint32_t draining_in(const run_context &context, int64_t cell, int32_t row, int32_t col) {
    uint32_t bits = 0;
    if (row >= 1 && row < context.rows - 1 && col >= 1 && col < context.cols - 1) [[likely]] {
        for (int k = 0; k < 8; k++)
            bits |= static_cast<uint32_t>((context.bytes[cell + context.offset[k]] & way_bits) ==
                                          context.drains_in[k])
                    << k;
        return bits;
    }
    for (int k = 0; k < 8; k++)
        if (inside(context, row + neighbours[k].drow, col + neighbours[k].dcol))
            bits |= static_cast<uint32_t>((context.bytes[cell + context.offset[k]] & way_bits) ==
                                          context.drains_in[k])
                    << k;
    return bits;
}

// Climbs from the resolved cell (row, col) over every claimed cell that
// drains into a resolved one, resolving each with its downstream value plus
// its step. A cell is climbed into only by the thread whose swap resolved
// it; when a cell has no claimed upstream neighbour left the climb steps
// back down its way out and goes on with the next neighbour there, until it
// is back at the start.
void climb(const run_context &context, int32_t row, int32_t col) {
    const int64_t start = static_cast<int64_t>(row) * context.cols + col;
    int64_t cell = start;
    float value = load(context.cells + cell);
    uint32_t pending = draining_in(context, cell, row, col);
    // The neighbours left to visit of the last cells climbed through, as far
    // as they fit: a cell beyond them has its bit set read again from the
    // bytes on the way back.
    constexpr uint32_t kept_levels = 64;
    uint8_t kept[kept_levels];
    uint32_t depth = 0; // cells climbed into below the current one
    uint32_t known = 0; // how many of them have their bits in `kept`
    for (;;) {
        while (pending != 0) {
            const int k = std::countr_zero(pending);
            pending &= pending - 1;
            const int64_t up = cell + context.offset[k];
            if (load(context.cells + up) != claimed)
                continue;
            const float through = value + step_of(context, row, k, cell, up);
            if (!swap(context.cells + up, claimed, through))
                continue;
            kept[depth % kept_levels] = static_cast<uint8_t>(pending);
            depth++;
            known = known < kept_levels ? known + 1 : kept_levels;
            cell = up;
            row += neighbours[k].drow;
            col += neighbours[k].dcol;
            value = through;
            pending = draining_in(context, cell, row, col);
        }
        if (depth == 0)
            return;
        // Back down the way out, on with the neighbours after this cell.
        const int out = (context.bytes[cell] & way_bits) - 1;
        cell += context.offset[out];
        row += neighbours[out].drow;
        col += neighbours[out].dcol;
        depth--;
        if (known > 0) {
            known--;
            pending = kept[depth % kept_levels];
        } else {
            pending = draining_in(context, cell, row, col) & (~1u << context.back_index[out]);
        }
        if (pending != 0)
            value = load(context.cells + cell);
    }
}

// The walk from the unresolved cell (row, col) down its path. A cell whose
// cell below is resolved is resolved from its state (unresolved, or claimed
// by this walk) and the climb starts there. Otherwise the walk claims the
// cell, reads the cell below again, and stops if that one is claimed (its
// resolver takes this cell on, or nobody on a cycle); an unresolved one is
// the walk's next cell. A swap that fails means that another walk has the
// cell, and this one stops.
void walk_from(const run_context &context, int32_t row, int32_t col) {
    int64_t cell = static_cast<int64_t>(row) * context.cols + col;
    float state = unresolved;
    for (;;) {
        // A cell that is not resolved is neither an end nor a stream cell:
        // it has a way out, into a cell that is not null.
        const int out = (context.bytes[cell] & way_bits) - 1;
        const int64_t down = cell + context.offset[out];
        const float below = load(context.cells + down);
        if (!(below < 0.0f)) {
            if (swap(context.cells + cell, state, below + step_of(context, row, out, cell, down)))
                climb(context, row, col);
            return;
        }
        if (state == unresolved) {
            if (!swap(context.cells + cell, unresolved, claimed))
                return;
            state = claimed;
            continue;
        }
        if (below == claimed)
            return;
        cell = down;
        row += neighbours[out].drow;
        col += neighbours[out].dcol;
        state = unresolved;
    }
}

// How far ahead of the walks the rows next to theirs are fetched, in cells.
constexpr int32_t fetch_ahead = 128;

// Pass 3 on one row: a walk from every own cell that is still unresolved. The
// walks mostly step into the rows above and below, which the swaps' fences
// keep the processor from fetching ahead by itself: their cells and bytes
// are asked for ahead, a line (16 cells, or 64 bytes) at a time.
void walk_row(const run_context &context, int32_t row) {
    const int32_t cols = context.cols;
    const int64_t first = static_cast<int64_t>(row) * cols;
    const int64_t above = row > 0 ? -static_cast<int64_t>(cols) : 0;
    const int64_t below = row < context.rows - 1 ? cols : 0;
    for (int32_t col = context.own.first_col; col < context.own.end_col; col++) {
        if (col % 16 == 0 && col + fetch_ahead < cols) {
            const int64_t ahead = first + col + fetch_ahead;
            __builtin_prefetch(context.cells + ahead + above, 1);
            __builtin_prefetch(context.cells + ahead + below, 1);
            if (col % 64 == 0) {
                __builtin_prefetch(context.bytes + ahead + above, 0);
                __builtin_prefetch(context.bytes + ahead + below, 0);
            }
        }
        if (load(context.cells + first + col) == unresolved)
            walk_from(context, row, col);
    }
}

// Pass 4 on one row of own cells: the lengths, -1.0 for null; returns the
// number of cells left null that were not null on entry.
int64_t finish_row(const run_context &context, int32_t row) {
    const int64_t first = static_cast<int64_t>(row) * context.cols;
    int64_t unresolved_cells = 0;
    for (int32_t col = context.own.first_col; col < context.own.end_col; col++) {
        float &cell = context.cells[first + col];
        const bool resolved = cell > 0.0f;
        unresolved_cells += static_cast<int64_t>(!resolved && cell != null_value_during);
        cell = resolved ? cell - 1.0f : -1.0f;
    }
    return unresolved_cells;
}

bool in_window(const tile_window &own, int32_t row, int32_t col) {
    return row >= own.first_row && row < own.end_row && col >= own.first_col && col < own.end_col;
}

// Between passes 2 and 3 on a tile: the ring cells become the ends of what
// flows into them, never walked from nor climbed into (no way out): null
// where they are null, else the value that their own tile gave them, or
// claimed for ever where there is none.
void seal_ring(const run_context &context, const ring_value *values, size_t count) {
    for (int32_t row = 0; row < context.rows; row++)
        for (int32_t col = 0; col < context.cols; col++) {
            if (in_window(context.own, row, col)) {
                col = context.own.end_col - 1; // on to the ring beyond the own columns
                continue;
            }
            const int64_t cell = static_cast<int64_t>(row) * context.cols + col;
            context.bytes[cell] = static_cast<uint8_t>(context.bytes[cell] & null_bit);
            if (context.cells[cell] != null_value_during)
                context.cells[cell] = claimed;
        }
    for (size_t k = 0; k < count; k++)
        if (context.cells[values[k].cell] != null_value_during)
            context.cells[values[k].cell] = values[k].value;
}

// After pass 4 on a tile: every ring cell becomes -1.0.
void clear_ring(const run_context &context) {
    for (int32_t row = 0; row < context.rows; row++)
        for (int32_t col = 0; col < context.cols; col++)
            if (!in_window(context.own, row, col))
                context.cells[static_cast<int64_t>(row) * context.cols + col] = -1.0f;
}

run_context context_of(const raster_map &map, uint8_t *bytes, const downstream_inputs &inputs,
                       const float *uniform_steps) {
    run_context context{};
    context.cells = map.cells;
    context.bytes = bytes;
    context.weights = inputs.weights;
    context.rows = map.rows;
    context.cols = map.cols;
    context.steps = inputs.row_steps != nullptr ? inputs.row_steps : uniform_steps;
    context.stride = inputs.row_steps != nullptr ? steps_per_row : 0;
    for (int k = 0; k < 8; k++) {
        const neighbour &n = neighbours[k];
        // A step north lies in the entry of the row above.
        const int32_t pair_row = n.drow < 0 ? -1 : 0;
        context.offset[k] = n.drow * static_cast<int64_t>(map.cols) + n.dcol;
        context.step_at[k] = pair_row * context.stride + n.step;
        context.drains_in[k] = way_of_code[n.opposite];
        context.back_index[k] = static_cast<uint8_t>(way_of_code[n.opposite] - 1);
    }
    context.own = tile_window{0, map.rows, 0, map.cols};
    return context;
}

// Four passes, each a parallel loop over rows with the caller's thread
// count, one after another. Passes 1, 2 and 4 write only the rows of their
// thread. In pass 3 walks and climbs cross rows, and every change of a
// cell's float is a sequentially consistent swap: unresolved to claimed by
// one walk, claimed to resolved by one walk or climb. No claimed cell below
// a resolved one is left behind: a walk claims its cell before it reads the
// cell below; whoever resolves that cell reads its upstream neighbours after
// its swap. In the one order of these operations, either the walk reads the
// cell below resolved and resolves its own, or the resolver's read comes
// after the claim and its climb takes the cell. A cell's value depends on
// the one below alone, so every thread count gives the same bits.
//
// On a tile (`own` not null) the ring is sealed between passes 2 and 3, and
// only the own cells are walked from and finished.
int64_t run_passes(raster_map &map, uint8_t *bytes, const downstream_inputs &inputs,
                   const tile_window *own, const ring_value *values, size_t count) {
    const float orthogonal = static_cast<float>((map.y_res + map.x_res) / 2.0);
    const float diagonal_step =
        static_cast<float>(std::sqrt(map.x_res * map.x_res + map.y_res * map.y_res));
    const float uniform_steps[steps_per_row] = {orthogonal, orthogonal, diagonal_step};
    run_context context = context_of(map, bytes, inputs, uniform_steps);
    const float null_test =
        static_cast<float>(static_cast<uint32_t>(truncate_to_int32(map.null_value)) & 0xFFu);
    const int32_t rows = map.rows;

#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = 0; row < rows; row++)
        mark_row(context, row, null_test, inputs.streams);
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = 0; row < rows; row++)
        start_row(context, row, inputs.streams);
    map.null_value = null_value_during;
    if (own != nullptr) {
        context.own = *own;
        seal_ring(context, values, count);
    }
    const int32_t first = context.own.first_row;
    const int32_t end = context.own.end_row;
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = first; row < end; row++)
        walk_row(context, row);
    int64_t left_null = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : left_null)
    for (int32_t row = first; row < end; row++)
        left_null += finish_row(context, row);
    if (own != nullptr)
        clear_ring(context);
    map.null_value = -1.0;
    return left_null;
}

} // namespace

int64_t downstream_lengths(raster_map &map, uint8_t *bytes, const downstream_inputs &inputs) {
    return run_passes(map, bytes, inputs, nullptr, nullptr, 0);
}

int64_t downstream_tile_lengths(raster_map &tile, uint8_t *bytes, tile_window own,
                                const downstream_inputs &inputs, const ring_value *values,
                                size_t count) {
    return run_passes(tile, bytes, inputs, &own, values, count);
}
