// Outlet points moved onto the river: each onto the river of the largest
// upstream flow length within the snap distance of the cell that holds it,
// at that river's cell nearest to it, with warnings for the points that
// moved far or that still lie off it.
#include "lfp.h"

#include "gis.h"
#include "raster_map.h"

#include <algorithm>
#include <cmath>

namespace {

// A point is warned about when its cell holds under this share of the
// largest length within twice the snap distance.
constexpr double off_river_share = 0.01;

// The cell of the largest length within a distance of a cell's centre:
// of equal lengths the nearest, then the first row by row.
struct best_cell {
    grid_cell cell{};
    float length = -1.0f;
    double distance = 0.0;
    bool found = false;
};

void consider(best_cell &best, grid_cell cell, float length, double distance) {
    if (!best.found || length > best.length || (length == best.length && distance < best.distance))
        best = {cell, length, distance, true};
}

float cell_length(const raster_map &lengths, grid_cell cell) {
    return lengths
        .cells[static_cast<uint64_t>(cell.row) * lengths.cols + static_cast<uint64_t>(cell.col)];
}

// Calls visit(cell, length, distance) for every cell with a length whose
// centre lies within `reach` of the centre of `at` (a relative margin keeps
// a distance of whole cells whole), row by row.
template <typename Visit>
void for_each_within(const raster_map &lengths, grid_cell at, double x_res, double y_res,
                     double reach, Visit visit) {
    const double margin = 1.0 + 1e-9;
    const auto span = [&](double res, int32_t limit) {
        return static_cast<int32_t>(std::min(std::floor(reach * margin / res), double(limit)));
    };
    const int32_t rows = span(y_res, lengths.rows);
    const int32_t cols = span(x_res, lengths.cols);
    for (int32_t row = std::max(0, at.row - rows); row <= std::min(lengths.rows - 1, at.row + rows);
         row++)
        for (int32_t col = std::max(0, at.col - cols);
             col <= std::min(lengths.cols - 1, at.col + cols); col++) {
            const double distance = std::hypot((col - at.col) * x_res, (row - at.row) * y_res);
            const float length = cell_length(lengths, {row, col});
            if (length >= 0.0f && distance <= reach * margin)
                visit(grid_cell{row, col}, length, distance);
        }
}

// Whether a cell lies on the river of the best cell: the best cell's length
// exceeds the cell's by no more than a flow path between the two could add
// (a D8 path between two centres is at most 1.0824 times their distance;
// 1.5 leaves room for a bend). A cell on a slope beside the river, whose
// length is far smaller, is not on it.
bool on_river_of(grid_cell cell, float length, const best_cell &best, double x_res, double y_res) {
    const double apart =
        std::hypot((cell.col - best.cell.col) * x_res, (cell.row - best.cell.row) * y_res);
    return static_cast<double>(best.length) - static_cast<double>(length) <=
           1.5 * apart * (1.0 + 1e-9);
}

// Where a point meets the river of the largest length within `reach`: the
// cell of that river nearest to the point's cell (of equal distances the
// larger length, then the first row by row). A gauge on the river stays;
// one beside it moves across to it, not downstream along it.
best_cell nearest_on_river(const raster_map &lengths, grid_cell at, double x_res, double y_res,
                           double reach, const best_cell &best) {
    best_cell nearest;
    for_each_within(lengths, at, x_res, y_res, reach,
                    [&](grid_cell cell, float length, double distance) {
                        if (!on_river_of(cell, length, best, x_res, y_res))
                            return;
                        if (!nearest.found || distance < nearest.distance ||
                            (distance == nearest.distance && length > nearest.length))
                            nearest = {cell, length, distance, true};
                    });
    return nearest;
}

} // namespace

double default_snap_distance(const grid_frame &grid) {
    return 2.0 * std::max(std::fabs(grid.transform[1]), std::fabs(grid.transform[5]));
}

void snap_outlets(outlet_set &set, const raster_map &lengths, const grid_frame &grid,
                  double distance, const char *name) {
    const double x_res = std::fabs(grid.transform[1]);
    const double y_res = std::fabs(grid.transform[5]);
    for (outlet &at : set.outlets) {
        best_cell largest;
        best_cell around;
        for_each_within(lengths, at.cell, x_res, y_res, 2.0 * distance,
                        [&](grid_cell cell, float length, double apart) {
                            consider(around, cell, length, apart);
                            if (apart <= distance * (1.0 + 1e-9))
                                consider(largest, cell, length, apart);
                        });
        if (!largest.found)
            continue; // no cell with a length: dropped with the others
        const best_cell within =
            nearest_on_river(lengths, at.cell, x_res, y_res, distance, largest);
        const int32_t rows_moved = std::abs(within.cell.row - at.cell.row);
        const int32_t cols_moved = std::abs(within.cell.col - at.cell.col);
        at.cell = within.cell;
        at.moved = within.distance;
        if (std::max(rows_moved, cols_moved) > 1)
            G_warning(_("Outlet %lld of <%s> at (%.10g, %.10g) moved %g (%d rows, %d columns) "
                        "onto the river of the largest upstream flow length within snap=%g, at "
                        "its cell centred at (%.10g, %.10g)"),
                      static_cast<long long>(at.fid), name, at.x, at.y, at.moved, rows_moved,
                      cols_moved, distance, grid.centre_x(at.cell.col), grid.centre_y(at.cell.row));
        if (static_cast<double>(within.length) < off_river_share * around.length)
            G_warning(_("Outlet %lld of <%s> at (%.10g, %.10g) is taken at a cell of upstream "
                        "flow length %g, under 1 %% of the %g of the cell centred at (%.10g, "
                        "%.10g), %g from the point's cell: the point may lie off the river (a "
                        "larger snap= reaches that cell)"),
                      static_cast<long long>(at.fid), name, at.x, at.y,
                      static_cast<double>(within.length), static_cast<double>(around.length),
                      grid.centre_x(around.cell.col), grid.centre_y(around.cell.row),
                      around.distance);
    }
}
