// The reference of the engine's lengths for the tests: a topological order
// over explicit per-cell arrays (code byte, null flag, upstream mask, count
// of unresolved upstream neighbours) with a queue, in the same
// single-precision arithmetic as the engine.
#include "reference_engine.h"

#include <bit>
#include <cmath>
#include <queue>

namespace {

enum : int { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128 };

float step_ortho(double x_res, double y_res) { return static_cast<float>((y_res + x_res) / 2.0); }

float step_diagonal(double x_res, double y_res) {
    return static_cast<float>(std::sqrt(x_res * x_res + y_res * y_res));
}

float unresolved(double raw, int mask) { return static_cast<float>(-raw - mask / 256.0) - 1.0f; }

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

const direction *direction_of(int code) {
    for (const direction &d : directions)
        if (d.code == code)
            return &d;
    return nullptr;
}

int opposite_of(int code) {
    const direction *d = direction_of(code);
    for (const direction &o : directions)
        if (o.drow == -d->drow && o.dcol == -d->dcol)
            return o.code;
    return 0;
}

// The step between (r, c) and its neighbour in direction d: the east-west
// step of row r, or the north-south or diagonal step between r and the
// neighbour's row, from the entry of the upper of the two rows.
float table_step(const std::vector<float> &row_steps, int32_t r, const direction &d) {
    const int kind = d.diagonal ? 2 : d.drow == 0 ? 0 : 1;
    const int32_t upper = d.drow < 0 ? r - 1 : r;
    return row_steps[3 * static_cast<size_t>(upper) + kind];
}

} // namespace

// The step table that gives every row the two steps of the resolutions.
std::vector<float> uniform_row_steps(int32_t rows, double x_res, double y_res) {
    std::vector<float> steps;
    for (int32_t r = 0; r < rows; r++)
        steps.insert(steps.end(), {step_ortho(x_res, y_res), step_ortho(x_res, y_res),
                                   step_diagonal(x_res, y_res)});
    return steps;
}

// `cells` hold 0 (null) or whole numbers from 1 to 65535; `row_steps` three
// step lengths per row.
std::vector<float> reference_lengths(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                     const std::vector<float> &row_steps) {
    const int64_t count = static_cast<int64_t>(rows) * cols;
    std::vector<int> code(count), mask(count, 0), waiting(count, 0);
    std::vector<bool> is_null(count), resolved(count, false);
    std::vector<float> value(count, 0.0f);
    for (int64_t i = 0; i < count; i++) {
        is_null[i] = cells[i] == 0.0f;
        code[i] = static_cast<int>(cells[i]) % 256;
    }
    auto index = [cols](int64_t r, int64_t c) { return r * cols + c; };
    for (int32_t r = 0; r < rows; r++)
        for (int32_t c = 0; c < cols; c++) {
            const int64_t i = index(r, c);
            if (is_null[i])
                continue;
            for (const direction &d : directions) {
                const int32_t nr = r + d.drow, nc = c + d.dcol;
                if (nr < 0 || nr >= rows || nc < 0 || nc >= cols)
                    continue;
                if (code[index(nr, nc)] == opposite_of(d.code))
                    mask[i] |= d.code;
            }
            waiting[i] = std::popcount(static_cast<unsigned>(mask[i]));
        }

    std::queue<int64_t> ready;
    for (int64_t i = 0; i < count; i++)
        if (!is_null[i] && mask[i] == 0) {
            resolved[i] = true;
            value[i] = 1.0f;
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
        if (is_null[down] || code[down] == 0 || --waiting[down] > 0)
            continue;
        float longest = 0.0f;
        for (const direction &u : directions)
            if (mask[down] & u.code) {
                const float through = value[index(r + u.drow, c + u.dcol)] +
                                      table_step(row_steps, static_cast<int32_t>(r), u);
                if (through > longest)
                    longest = through;
            }
        resolved[down] = true;
        value[down] = longest;
        ready.push(down);
    }

    std::vector<float> result(count);
    for (int64_t i = 0; i < count; i++) {
        if (is_null[i])
            result[i] = -1.0f;
        else if (resolved[i])
            result[i] = value[i] - 1.0f;
        else
            result[i] = unresolved(cells[i], mask[i]);
    }
    return result;
}

std::vector<float> reference_lengths(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                     double x_res, double y_res) {
    return reference_lengths(rows, cols, cells, uniform_row_steps(rows, x_res, y_res));
}
