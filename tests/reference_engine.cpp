// The reference of the engines' lengths for the tests. Upstream: a
// topological order over explicit per-cell arrays (code byte, null flag,
// upstream mask, count of unresolved upstream neighbours) with a queue, in
// the same single-precision arithmetic as the engine. Downstream: each
// cell's path followed down and stored, then summed from its end.
#include "reference_engine.h"

#include <bit>
#include <cmath>
#include <limits>
#include <queue>
#include <type_traits>

namespace {

// Each code is a single bit, so the same numbers serve as a cell's flow direction and, ORed
// together, as the set of neighbours that drain into a cell. All eight together make 255.
enum : int { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128 };

// One length, the mean of the two resolutions, stands for both straight steps: 30 and 20 give 25.
// The sum is formed in double and rounded to float once.
float step_ortho(double x_res, double y_res) { return static_cast<float>((y_res + x_res) / 2.0); }

float step_diagonal(double x_res, double y_res) {
    return static_cast<float>(std::sqrt(x_res * x_res + y_res * y_res));
}

float unresolved(double raw, int mask) { return static_cast<float>(-raw - mask / 256.0) - 1.0f; }

// Rows grow southward, so a negative drow means north.
struct direction {
    int code;
    int drow;
    int dcol;
    bool diagonal;
};

// In the order of the engine's upstream scan.
const direction directions[8] = {
    {NW, -1, -1, true}, {N, -1, 0, false}, {NE, -1, 1, true}, {W, 0, -1, false},
    {E, 0, 1, false},   {SW, 1, -1, true}, {S, 1, 0, false},  {SE, 1, 1, true},
};

// Gives a pointer into the constant table, or null for a number that is not exactly one direction,
// such as 0, 3 or 255. The walks treat null as a cell without an outflow.
const direction *direction_of(int code) {
    for (const direction &d : directions)
        if (d.code == code)
            return &d;
    return nullptr;
}

// The code must be one of the eight, because the lookup is dereferenced unchecked. NE (-1, 1)
// gives SW (1, -1).
int opposite_of(int code) {
    const direction *d = direction_of(code);
    for (const direction &o : directions)
        if (o.drow == -d->drow && o.dcol == -d->dcol)
            return o.code;
    // Not reached for a table code, since each offset in the table has its negation there too.
    return 0;
}

// The step between (r, c) and its neighbour in direction d: the east-west
// step of row r, or the north-south or diagonal step between r and the
// neighbour's row, from the entry of the upper of the two rows.
float table_step(const std::vector<float> &row_steps, int32_t r, const direction &d) {
    const int kind = d.diagonal ? 2 : d.drow == 0 ? 0 : 1;
    // Going N from row 5 and going S from row 4 both read row 4's entry, so a step has the same
    // length from either end. The neighbour must lie inside the grid: going north from row 0 would
    // index row -1.
    const int32_t upper = d.drow < 0 ? r - 1 : r;
    return row_steps[3 * static_cast<size_t>(upper) + kind];
}

} // namespace

// The step table that gives every row the two steps of the resolutions.
std::vector<float> uniform_row_steps(int32_t rows, double x_res, double y_res) {
    // Three entries a row, in the order east-west, north-south, diagonal, which table_step indexes
    // as 3 * row + kind.
    std::vector<float> steps;
    for (int32_t r = 0; r < rows; r++)
        steps.insert(steps.end(), {step_ortho(x_res, y_res), step_ortho(x_res, y_res),
                                   step_diagonal(x_res, y_res)});
    return steps;
}

namespace {

// NaN compares false with everything, so it needs its own test. A weight of zero is valid.
bool null_weight(float weight) { return std::isnan(weight) || weight < 0.0f || std::isinf(weight); }

// The raw cell is tested, not its code modulo 256: a cell of 256 is not null although its code is
// 0.
bool null_cell(const std::vector<float> &cells, const std::vector<float> &weights, int64_t i) {
    return cells[i] == 0.0f || (!weights.empty() && null_weight(weights[i]));
}

// A step of length s from the cell of weight a to the cell of weight b, in
// single precision (rounded once from double) or in double precision.
float weighted(float s, float a, float b) {
    // Step 10 between weights 1 and 2 gives 15. Adding the weights in double keeps the return as
    // the only rounding to float.
    const double exact = static_cast<double>(s) * (static_cast<double>(a) + b) / 2.0;
    return static_cast<float>(exact);
}

// Without weights the step passes unchanged, as if each weight were 1. The float form rounds each
// weighted step before it is summed, and the double form does not.
template <typename value_t>
value_t step_value(const std::vector<float> &weights, float s, int64_t from, int64_t to) {
    if (weights.empty())
        return static_cast<value_t>(s);
    if constexpr (std::is_same_v<value_t, float>)
        return weighted(s, weights[from], weights[to]);
    else
        return static_cast<double>(s) * (static_cast<double>(weights[from]) + weights[to]) / 2.0;
}

// The upstream values in a topological order: 1 + the length in single
// precision (the engine's offset), or the length in double precision.
template <typename value_t> struct upstream_state {
    // Bits of the directions, seen from the cell, in which neighbours draining into it lie.
    std::vector<int> mask;
    std::vector<bool> is_null;
    // Stays false for null cells and for cells on or below a cycle.
    std::vector<bool> resolved;
    // Meaningful only where resolved is true; elsewhere it keeps its initial 0.
    std::vector<value_t> value;
};

// Three passes: find each cell's upstream mask, queue the cells without inflow, then release a
// downstream cell when its last upstream neighbour leaves the queue. Cells on a cycle wait for
// each other and are never queued.
template <typename value_t>
upstream_state<value_t> upstream_values(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                        const std::vector<float> &row_steps,
                                        const std::vector<float> &weights) {
    const int64_t count = static_cast<int64_t>(rows) * cols;
    upstream_state<value_t> state;
    std::vector<int> code(count), waiting(count, 0);
    state.mask.assign(count, 0);
    state.is_null.resize(count);
    state.resolved.assign(count, false);
    state.value.assign(count, value_t{0});
    for (int64_t i = 0; i < count; i++) {
        state.is_null[i] = null_cell(cells, weights, i);
        // Only the low byte is the direction: 257 acts as 1, and 256 as 0.
        code[i] = static_cast<int>(cells[i]) % 256;
    }
    auto index = [cols](int64_t r, int64_t c) { return r * cols + c; };
    for (int32_t r = 0; r < rows; r++)
        for (int32_t c = 0; c < cols; c++) {
            const int64_t i = index(r, c);
            if (state.is_null[i])
                continue;
            for (const direction &d : directions) {
                const int32_t nr = r + d.drow, nc = c + d.dcol;
                if (nr < 0 || nr >= rows || nc < 0 || nc >= cols)
                    continue;
                // A neighbour drains here when its code points back, so the one to the west must
                // hold E. Null neighbours add no bit.
                if (!state.is_null[index(nr, nc)] && code[index(nr, nc)] == opposite_of(d.code))
                    state.mask[i] |= d.code;
            }
            // One count for each mask bit; each upstream cell takes one off when it is dequeued.
            waiting[i] = std::popcount(static_cast<unsigned>(state.mask[i]));
        }

    // The 1 is carried through the additions instead of being added last, because it affects how
    // single-precision sums round.
    const value_t source = std::is_same_v<value_t, float> ? value_t{1} : value_t{0};
    std::queue<int64_t> ready;
    for (int64_t i = 0; i < count; i++)
        if (!state.is_null[i] && state.mask[i] == 0) {
            state.resolved[i] = true;
            state.value[i] = source;
            ready.push(i);
        }
    while (!ready.empty()) {
        const int64_t i = ready.front();
        ready.pop();
        const direction *d = direction_of(code[i]);
        if (!d)
            continue;
        const int64_t r = i / cols + d->drow, c = i % cols + d->dcol;
        if (r < 0 || r >= rows || c < 0 || c >= cols)
            continue;
        const int64_t down = index(r, c);
        // The tests run in this order so that a cell of code 0 is never counted down. A cell of
        // 256 with inflow therefore stays unresolved, while one without inflow was queued as a
        // source.
        if (state.is_null[down] || code[down] == 0 || --waiting[down] > 0)
            continue;
        value_t longest{0};
        bool any = false;
        // All upstream values are final by now. The step is looked up from the lower cell toward
        // the upstream one, and table_step picks the same entry as it would the other way round.
        for (const direction &u : directions)
            if (state.mask[down] & u.code) {
                const int64_t up = index(r + u.drow, c + u.dcol);
                const value_t through =
                    state.value[up] +
                    step_value<value_t>(weights, table_step(row_steps, static_cast<int32_t>(r), u),
                                        up, down);
                if (!any || through > longest)
                    longest = through;
                any = true;
            }
        state.resolved[down] = true;
        state.value[down] = longest;
        ready.push(down);
    }
    return state;
}

std::vector<float> final_upstream(const std::vector<float> &cells,
                                  const upstream_state<float> &state) {
    std::vector<float> result(cells.size());
    for (size_t i = 0; i < cells.size(); i++) {
        // Null comes first because null cells are unresolved too. A source gives 1 - 1 = 0, and an
        // unresolved cell of code 1 or more falls below -2, clear of the -1 for null.
        if (state.is_null[i])
            result[i] = -1.0f;
        else if (state.resolved[i])
            result[i] = state.value[i] - 1.0f;
        else
            result[i] = unresolved(cells[i], state.mask[i]);
    }
    return result;
}

// The path from cell `i` down to its end: the cells in order, and whether
// it ends (false on a cycle, or with streams at an end before a stream).
struct path_down {
    // Starts with the cell itself, so it holds one more entry than steps.
    std::vector<int64_t> cells;
    std::vector<float> steps; // steps[j]: from cells[j] to cells[j + 1]
    bool ends;
};

// The start must not be null; both callers skip such cells. Each call allocates a flag for each
// grid cell, so the cost over a whole grid grows with the square of its size.
path_down follow(int32_t rows, int32_t cols, const std::vector<float> &cells,
                 const downstream_case &inputs, int64_t i) {
    path_down path{{i}, {}, true};
    std::vector<bool> seen(cells.size(), false);
    seen[i] = true;
    int64_t at = i;
    for (;;) {
        // Tested before the direction, so a start on a stream has length 0 and a stream cell on
        // the border still ends its path properly.
        if (!inputs.streams.empty() && inputs.streams[at] != 0)
            return path;
        const direction *d = direction_of(static_cast<int>(cells[at]) % 256);
        const int64_t r = at / cols, c = at % cols;
        const int64_t nr = r + (d ? d->drow : 0), nc = c + (d ? d->dcol : 0);
        // The range tests must precede null_cell, which indexes with the neighbour's position.
        if (!d || nr < 0 || nr >= rows || nc < 0 || nc >= cols ||
            null_cell(cells, inputs.weights, nr * cols + nc)) {
            // Without streams, leaving the grid, meeting a null cell or having no direction is a
            // proper end. With streams, only a stream cell is.
            path.ends = inputs.streams.empty();
            return path;
        }
        const int64_t next = nr * cols + nc;
        if (seen[next]) {
            path.ends = false;
            return path;
        }
        seen[next] = true;
        path.steps.push_back(table_step(inputs.row_steps, static_cast<int32_t>(r), *d));
        path.cells.push_back(next);
        at = next;
    }
}

} // namespace

std::vector<float> reference_lengths(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                     const std::vector<float> &row_steps) {
    return final_upstream(cells, upstream_values<float>(rows, cols, cells, row_steps, {}));
}

std::vector<float> reference_weighted_lengths(int32_t rows, int32_t cols,
                                              const std::vector<float> &cells,
                                              const std::vector<float> &row_steps,
                                              const std::vector<float> &weights) {
    return final_upstream(cells, upstream_values<float>(rows, cols, cells, row_steps, weights));
}

std::vector<double> upstream_in_double(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                       const std::vector<float> &row_steps,
                                       const std::vector<float> &weights) {
    const upstream_state<double> state =
        upstream_values<double>(rows, cols, cells, row_steps, weights);
    std::vector<double> result(cells.size(), std::numeric_limits<double>::quiet_NaN());
    // The resolved flag must be checked, since an unresolved cell holds 0, which would pass for a
    // source.
    for (size_t i = 0; i < cells.size(); i++)
        if (!state.is_null[i] && state.resolved[i])
            result[i] = state.value[i];
    return result;
}

std::vector<float> reference_downstream(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                        const downstream_case &inputs, int64_t &left_null,
                                        std::vector<float> *carried) {
    // Counts only non-null cells without a result; null cells also get -1 but are not counted.
    left_null = 0;
    std::vector<float> result(cells.size(), -1.0f);
    if (carried != nullptr)
        carried->assign(cells.size(), std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < cells.size(); i++) {
        if (null_cell(cells, inputs.weights, static_cast<int64_t>(i)))
            continue;
        const path_down path = follow(rows, cols, cells, inputs, static_cast<int64_t>(i));
        if (!path.ends) {
            left_null++;
            continue;
        }
        float value = 1.0f;
        // Float addition depends on order, so the sum runs from the end: steps 10 and 20 give 1 +
        // 20 = 21, then 31, and 30 once the 1 is off. The loop counts down to index 0 without
        // wrapping, and a path without steps leaves 1, hence length 0.
        for (size_t j = path.steps.size(); j-- > 0;)
            value +=
                step_value<float>(inputs.weights, path.steps[j], path.cells[j], path.cells[j + 1]);
        result[i] = value - 1.0f;
        if (carried != nullptr)
            (*carried)[i] = value;
    }
    return result;
}

std::vector<double> downstream_in_double(int32_t rows, int32_t cols,
                                         const std::vector<float> &cells,
                                         const downstream_case &inputs) {
    std::vector<double> result(cells.size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < cells.size(); i++) {
        if (null_cell(cells, inputs.weights, static_cast<int64_t>(i)))
            continue;
        const path_down path = follow(rows, cols, cells, inputs, static_cast<int64_t>(i));
        if (!path.ends)
            continue;
        // No 1 is carried here, and the sum runs from the start of the path.
        double length = 0.0;
        for (size_t j = 0; j < path.steps.size(); j++)
            length +=
                step_value<double>(inputs.weights, path.steps[j], path.cells[j], path.cells[j + 1]);
        result[i] = length;
    }
    return result;
}

std::vector<float> reference_lengths(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                     double x_res, double y_res) {
    return reference_lengths(rows, cols, cells, uniform_row_steps(rows, x_res, y_res));
}
