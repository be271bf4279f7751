// Outlet points moved onto the river: each to the cell of the largest
// upstream flow length within the snap distance of the cell that holds it,
// unless that cell already lies on the river, with warnings for the points
// that moved far or that still lie off it.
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

// Every cell whose centre lies within `reach` of the centre of `at` (a
// relative margin keeps a distance of whole cells whole), the best within
// `reach` and the best within `wide`.
void search(const raster_map &lengths, grid_cell at, double x_res, double y_res, double reach,
            double wide, best_cell &within, best_cell &around) {
    const double margin = 1.0 + 1e-9;
    const auto span = [&](double distance, double res, int32_t limit) {
        return static_cast<int32_t>(std::min(std::floor(distance * margin / res), double(limit)));
    };
    const int32_t rows = span(wide, y_res, lengths.rows);
    const int32_t cols = span(wide, x_res, lengths.cols);
    for (int32_t row = std::max(0, at.row - rows); row <= std::min(lengths.rows - 1, at.row + rows);
         row++)
        for (int32_t col = std::max(0, at.col - cols);
             col <= std::min(lengths.cols - 1, at.col + cols); col++) {
            const double dx = (col - at.col) * x_res;
            const double dy = (row - at.row) * y_res;
            const double distance = std::sqrt(dx * dx + dy * dy);
            const float length = cell_length(lengths, {row, col});
            if (!(length >= 0.0f))
                continue;
            if (distance <= wide * margin)
                consider(around, {row, col}, length, distance);
            if (distance <= reach * margin)
                consider(within, {row, col}, length, distance);
        }
}

// Whether a point's own cell already lies on the river of the best cell:
// the best cell's length exceeds its own by no more than a flow path between
// the two could add (a D8 path between two centres is at most 1.0824 times
// their distance; 1.5 leaves room for a bend). A gauge on the river then
// stays where it is rather than being moved downstream; one on a slope
// beside it, whose length is far smaller, is moved.
bool on_the_river(const raster_map &lengths, grid_cell cell, const best_cell &best) {
    const float own = cell_length(lengths, cell);
    return own >= 0.0f && static_cast<double>(best.length) - static_cast<double>(own) <=
                              1.5 * best.distance * (1.0 + 1e-9);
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
        best_cell within;
        best_cell around;
        search(lengths, at.cell, x_res, y_res, distance, 2.0 * distance, within, around);
        if (!within.found)
            continue; // no cell with a length: dropped with the others
        if (on_the_river(lengths, at.cell, within))
            within = {at.cell, cell_length(lengths, at.cell), 0.0, true};
        const int32_t rows_moved = std::abs(within.cell.row - at.cell.row);
        const int32_t cols_moved = std::abs(within.cell.col - at.cell.col);
        at.cell = within.cell;
        at.moved = within.distance;
        if (std::max(rows_moved, cols_moved) > 1)
            G_warning(_("Outlet %lld of <%s> at (%.10g, %.10g) moved %g (%d rows, %d columns) to "
                        "the cell of the largest upstream flow length within snap=%g, centred at "
                        "(%.10g, %.10g)"),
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
