// The colour of a length, the shaded background and the picture of a grid.
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Colours of the ramp at evenly spaced positions, from yellow through green
// and blue to dark navy.
constexpr std::array<rgba, 6> ramp_stops = {{
    {255, 255, 204, 255},
    {199, 233, 180, 255},
    {127, 205, 187, 255},
    {44, 127, 184, 255},
    {37, 52, 148, 255},
    {8, 29, 88, 255},
}};

uint8_t mix(uint8_t from, uint8_t to, double share) {
    return static_cast<uint8_t>(std::lround(from + (to - from) * share));
}

rgba blend(rgba under, rgba over, double opacity) {
    return {mix(under.r, over.r, opacity), mix(under.g, over.g, opacity),
            mix(under.b, over.b, opacity), 255};
}

// Heights of the relief that the background is shaded from: long paths lie
// low, as valleys do. NaN where null.
std::vector<float> relief_heights(const length_grid &grid) {
    std::vector<float> heights(grid.cells.size());
    for (size_t i = 0; i < heights.size(); ++i)
        heights[i] = std::isnan(grid.cells[i])
                         ? grid.cells[i]
                         : static_cast<float>(-std::log1p(std::max(0.0f, grid.cells[i])));
    return heights;
}

// Mean over a window of 2 * radius + 1 cells along rows (step 1) or columns
// (step cols), leaving out nulls: smooths the relief so that its shading
// shows slopes, not the cell-to-cell texture of the lengths.
std::vector<float> smoothed(const std::vector<float> &heights, const length_grid &grid,
                            bool along_rows, int radius) {
    std::vector<float> result(heights.size());
    for (int row = 0; row < grid.rows; ++row)
        for (int col = 0; col < grid.cols; ++col) {
            const size_t at = static_cast<size_t>(row) * grid.cols + col;
            double sum = 0;
            int count = 0;
            for (int d = -radius; d <= radius; ++d) {
                const int c = along_rows ? col + d : col;
                const int r = along_rows ? row : row + d;
                if (c < 0 || r < 0 || c >= grid.cols || r >= grid.rows)
                    continue;
                const float h = heights[static_cast<size_t>(r) * grid.cols + c];
                if (!std::isnan(h)) {
                    sum += h;
                    ++count;
                }
            }
            result[at] = std::isnan(heights[at]) || count == 0 ? heights[at]
                                                               : static_cast<float>(sum / count);
        }
    return result;
}

// Height at a cell, or the centre's where that cell is off the grid or null.
double height_near(const std::vector<float> &heights, const length_grid &grid, int col, int row,
                   double centre) {
    if (col < 0 || row < 0 || col >= grid.cols || row >= grid.rows)
        return centre;
    const float h = heights[static_cast<size_t>(row) * grid.cols + col];
    return std::isnan(h) ? centre : h;
}

// Lambertian shade (0 dark to 1 lit) of the relief at a cell, lit from the
// north-west at 45 degrees, with Horn's gradient over the 3 x 3 window.
double shade(const std::vector<float> &heights, const length_grid &grid, int col, int row) {
    const double centre = heights[static_cast<size_t>(row) * grid.cols + col];
    double z[3][3];
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc)
            z[dr + 1][dc + 1] = height_near(heights, grid, col + dc, row + dr, centre);
    // The heights are logarithms of lengths; this scale gives the relief
    // the steepness of hills at the grid's cell size.
    const double exaggeration = 20.0 * grid.x_res;
    const double east = ((z[0][2] + 2 * z[1][2] + z[2][2]) - (z[0][0] + 2 * z[1][0] + z[2][0])) /
                        (8 * grid.x_res) * exaggeration;
    const double north = ((z[0][0] + 2 * z[0][1] + z[0][2]) - (z[2][0] + 2 * z[2][1] + z[2][2])) /
                         (8 * grid.y_res) * exaggeration;
    const double altitude = std::numbers::pi / 4;
    const double azimuth = 315.0 * std::numbers::pi / 180.0; // clockwise from north
    const double light[3] = {std::cos(altitude) * std::sin(azimuth),
                             std::cos(altitude) * std::cos(azimuth), std::sin(altitude)};
    const double norm = std::sqrt(east * east + north * north + 1.0);
    const double lit = (-east * light[0] - north * light[1] + light[2]) / norm;
    return std::clamp(lit, 0.0, 1.0);
}

} // namespace

double log_scale::position(double length) const {
    if (length <= low)
        return 0.0;
    return std::min(1.0, std::log(length / low) / std::log(high / low));
}

log_scale scale_of(const length_grid &grid) {
    double low = std::numeric_limits<double>::infinity();
    double high = 0.0;
    for (const float length : grid.cells)
        if (length > 0) {
            low = std::min(low, static_cast<double>(length));
            high = std::max(high, static_cast<double>(length));
        }
    if (!(high > low)) // no positive length, or one value only
        return {1.0, 10.0};
    return {low, high};
}

rgba ramp_colour(double position) {
    const double at = std::clamp(position, 0.0, 1.0) * (ramp_stops.size() - 1);
    const size_t stop = std::min(static_cast<size_t>(at), ramp_stops.size() - 2);
    const double share = at - static_cast<double>(stop);
    return blend(ramp_stops[stop], ramp_stops[stop + 1], share);
}

picture draw_lengths(const length_grid &grid, const log_scale &scale) {
    picture image(grid.cols, grid.rows);
    constexpr int smoothing_radius = 2;
    std::vector<float> heights = relief_heights(grid);
    for (int pass = 0; pass < 2; ++pass) // two box passes: close to a Gaussian
        for (const bool along_rows : {true, false})
            heights = smoothed(heights, grid, along_rows, smoothing_radius);
    for (int row = 0; row < grid.rows; ++row)
        for (int col = 0; col < grid.cols; ++col) {
            const float length = grid.at(col, row);
            rgba &pixel = image.at(col, row);
            if (std::isnan(length)) {
                pixel = {0, 0, 0, 0};
            } else if (length < -1) {
                pixel = {220, 20, 20, 255};
            } else {
                const auto grey =
                    static_cast<uint8_t>(std::lround(200 + 55 * shade(heights, grid, col, row)));
                const double position = scale.position(length);
                // Short paths let the relief show through, long ones cover it.
                const double opacity = 0.1 + 0.9 * position;
                pixel = blend({grey, grey, grey, 255}, ramp_colour(position), opacity);
            }
        }
    return image;
}
