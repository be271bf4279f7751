// The longest flow path into a cell, recovered from the lengths: the engine
// sums every length the same way in single precision, so along the longest
// path each cell's length follows bit for bit from its upstream neighbour's.
#include "lfp.h"

#include "gis.h"
#include "raster_map.h"

#include <algorithm>
#include <cmath>

namespace {

// The eight neighbours in the engine's scan order, with the code that
// drains from each into the cell and the kind of the step (0 east-west,
// 1 north-south, 2 diagonal).
struct upstream_neighbour {
    int32_t drow;
    int32_t dcol;
    uint8_t drains_in;
    int32_t kind;
};

// clang-format off
constexpr upstream_neighbour scan_order[8] = {
    {-1, -1,   2, 2},  // NW, draining SE
    {-1,  0,   4, 1},  // N, draining S
    {-1, +1,   8, 2},  // NE, draining SW
    { 0, -1,   1, 0},  // W, draining E
    { 0, +1,  16, 0},  // E, draining W
    {+1, -1, 128, 2},  // SW, draining NE
    {+1,  0,  64, 1},  // S, draining N
    {+1, +1,  32, 2},  // SE, draining NW
};
// clang-format on

float length_at(const raster_map &lengths, int32_t row, int32_t col) {
    return lengths.cells[static_cast<uint64_t>(row) * static_cast<uint64_t>(lengths.cols) +
                         static_cast<uint64_t>(col)];
}

// The step between a cell of `row` and its neighbour: a step to another row
// lies in the table entry of the upper of the two rows.
float step_to(const step_table &steps, int32_t row, const upstream_neighbour &n) {
    const int32_t pair_row = n.drow < 0 ? row - 1 : row;
    return steps.table[static_cast<size_t>(pair_row) * static_cast<size_t>(steps.stride) +
                       static_cast<size_t>(n.kind)];
}

} // namespace

std::string trace_path(const raster_map &lengths, direction_view &directions,
                       const step_table &steps, grid_cell start, flow_path &path) {
    path.cells.clear();
    grid_cell cell = start;
    float length = length_at(lengths, cell.row, cell.col);
    const uint64_t longest = static_cast<uint64_t>(lengths.rows) * lengths.cols;
    for (;;) {
        path.cells.push_back(cell);
        // The largest of fl(fl(L_u + 1) + s) over the neighbours that drain
        // in, the first in scan order on a tie: the engine's own sum, held
        // as 1 + length until its last pass removes the 1.
        float best = 0.0f;
        int found = -1;
        for (int k = 0; k < 8; k++) {
            const upstream_neighbour &n = scan_order[k];
            const int32_t row = cell.row + n.drow;
            const int32_t col = cell.col + n.dcol;
            if (row < 0 || row >= lengths.rows || col < 0 || col >= lengths.cols)
                continue;
            const float upstream = length_at(lengths, row, col);
            if (!(upstream >= 0.0f) || directions.code(row, col) != n.drains_in)
                continue;
            const float through = (upstream + 1.0f) + step_to(steps, cell.row, n);
            if (through > best) {
                best = through;
                found = k;
            }
        }
        const bool follows = found < 0 ? length == 0.0f : best - 1.0f == length;
        if (!follows || path.cells.size() > longest)
            return G_format_text(_("row %d, column %d (length %.9g)"), cell.row + 1, cell.col + 1,
                                 static_cast<double>(length));
        if (found < 0)
            break;
        cell = {cell.row + scan_order[found].drow, cell.col + scan_order[found].dcol};
        length = length_at(lengths, cell.row, cell.col);
    }
    std::reverse(path.cells.begin(), path.cells.end());
    return {};
}
