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
};

// Every cell access that another thread may meet during the walks goes
// through std::atomic_ref, sequentially consistent (see walk_rows).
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

// Pass 1 on one row: every cell's byte, from its own value and weight and
// its downstream cell's. A thread writes only its row's bytes and reads
// cells and weights, which no thread writes in this pass.
void mark_row(const run_context &context, int32_t row, float null_test, bool streams) {
    const int32_t cols = context.cols;
    const int64_t first = static_cast<int64_t>(row) * cols;
    auto is_null = [&context, null_test](int64_t i) {
        return context.cells[i] == null_test ||
               (context.weights != nullptr && is_null_weight(context.weights[i]));
    };
    for (int32_t col = 0; col < cols; col++) {
        const int64_t i = first + col;
        const uint8_t stream = streams && context.bytes[i] != 0 ? stream_bit : 0;
        if (is_null(i)) {
            context.bytes[i] = null_bit;
            continue;
        }
        const float value = context.cells[i];
        uint8_t way = is_whole_cell_value(value) ? way_of_code[code_byte(value)] : 0;
        if (way != 0) {
            const neighbour &n = neighbours[way - 1];
            if (!inside(context, row + n.drow, col + n.dcol) ||
                is_null(i + context.offset[way - 1]))
                way = 0;
        }
        context.bytes[i] = static_cast<uint8_t>(way | stream);
    }
}

// Pass 2 on one row: every cell's starting state, from its own byte. An end
// (a stream cell with streams, else a cell without a way out) carries 1; an
// end before a stream carries NaN.
void start_row(const run_context &context, int32_t row, bool streams) {
    const int64_t first = static_cast<int64_t>(row) * context.cols;
    const float end_before_stream = streams ? std::numeric_limits<float>::quiet_NaN() : 1.0f;
    for (int32_t col = 0; col < context.cols; col++) {
        const uint8_t byte = context.bytes[first + col];
        float state = unresolved;
        if (byte & null_bit)
            state = null_value_during;
        else if (byte & stream_bit)
            state = 1.0f;
        else if ((byte & way_bits) == 0)
            state = end_before_stream;
        context.cells[first + col] = state;
    }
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
    int k = 0;
    for (;;) {
        for (; k < 8; k++) {
            const neighbour &n = neighbours[k];
            if (!inside(context, row + n.drow, col + n.dcol))
                continue;
            const int64_t up = cell + context.offset[k];
            if ((context.bytes[up] & way_bits) != context.drains_in[k] ||
                load(context.cells + up) != claimed)
                continue;
            const float through = value + step_of(context, row, k, cell, up);
            if (!swap(context.cells + up, claimed, through))
                continue;
            cell = up;
            row += n.drow;
            col += n.dcol;
            value = through;
            k = -1; // the scan of the new cell starts at 0
        }
        if (cell == start)
            return;
        // Back down the way out, on with the neighbour after this cell.
        const int out = (context.bytes[cell] & way_bits) - 1;
        const neighbour &down = neighbours[out];
        cell += context.offset[out];
        row += down.drow;
        col += down.dcol;
        value = load(context.cells + cell);
        k = context.back_index[out] + 1;
    }
}

// The walk from the unresolved cell (row, col): claims it and the unresolved
// cells below it, until the cell below is claimed already (its resolver
// takes the walk's cells on, or nobody on a cycle) or resolved (the walk
// resolves the cell above it and climbs from there).
void walk_from(const run_context &context, int32_t row, int32_t col) {
    int64_t cell = static_cast<int64_t>(row) * context.cols + col;
    if (!swap(context.cells + cell, unresolved, claimed))
        return;
    for (;;) {
        // A claimed cell is neither an end nor a stream cell: it has a way out.
        const int out = (context.bytes[cell] & way_bits) - 1;
        const int64_t down = cell + context.offset[out];
        float below = load(context.cells + down);
        if (below == unresolved) {
            if (swap(context.cells + down, unresolved, claimed)) {
                cell = down;
                row += neighbours[out].drow;
                col += neighbours[out].dcol;
                continue;
            }
            below = load(context.cells + down);
        }
        if (below == claimed)
            return;
        if (swap(context.cells + cell, claimed, below + step_of(context, row, out, cell, down)))
            climb(context, row, col);
        return;
    }
}

void walk_row(const run_context &context, int32_t row) {
    const int64_t first = static_cast<int64_t>(row) * context.cols;
    for (int32_t col = 0; col < context.cols; col++)
        if (load(context.cells + first + col) == unresolved)
            walk_from(context, row, col);
}

// Pass 4 on one row: the lengths, -1.0 for null; returns the number of
// cells left null that were not null on entry.
int64_t finish_row(const run_context &context, int32_t row) {
    const int64_t first = static_cast<int64_t>(row) * context.cols;
    int64_t unresolved_cells = 0;
    for (int32_t col = 0; col < context.cols; col++) {
        float &cell = context.cells[first + col];
        const bool resolved = cell > 0.0f;
        unresolved_cells += static_cast<int64_t>(!resolved && cell != null_value_during);
        cell = resolved ? cell - 1.0f : -1.0f;
    }
    return unresolved_cells;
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
    return context;
}

} // namespace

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
int64_t downstream_lengths(raster_map &map, uint8_t *bytes, const downstream_inputs &inputs) {
    const float orthogonal = static_cast<float>((map.y_res + map.x_res) / 2.0);
    const float diagonal_step =
        static_cast<float>(std::sqrt(map.x_res * map.x_res + map.y_res * map.y_res));
    const float uniform_steps[steps_per_row] = {orthogonal, orthogonal, diagonal_step};
    const run_context context = context_of(map, bytes, inputs, uniform_steps);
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
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = 0; row < rows; row++)
        walk_row(context, row);
    int64_t left_null = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : left_null)
    for (int32_t row = 0; row < rows; row++)
        left_null += finish_row(context, row);
    map.null_value = -1.0;
    return left_null;
}
