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

// The surface that the relief is shaded from: long paths lie low.
double relief_height(float length) {
    return -std::log1p(std::max(0.0, static_cast<double>(length)));
}

// Height at a cell, or at the centre cell where that one is off the grid or null.
double height_near(const length_grid &grid, int col, int row, double centre) {
    if (col < 0 || row < 0 || col >= grid.cols || row >= grid.rows)
        return centre;
    const float length = grid.at(col, row);
    return std::isnan(length) ? centre : relief_height(length);
}

// Lambertian shade (0 dark to 1 lit) of the relief at a cell, lit from the
// north-west at 45 degrees, with Horn's gradient over the 3 x 3 window.
double shade(const length_grid &grid, int col, int row) {
    const double centre = relief_height(grid.at(col, row));
    double z[3][3];
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc)
            z[dr + 1][dc + 1] = height_near(grid, col + dc, row + dr, centre);
    // The relief's heights are logarithms; this scale gives its slopes the
    // steepness of hills at the grid's cell size.
    const double exaggeration = 40.0 * grid.x_res;
    const double east = ((z[0][2] + 2 * z[1][2] + z[2][2]) - (z[0][0] + 2 * z[1][0] + z[2][0])) /
                        (8 * grid.x_res) * exaggeration;
    const double north = ((z[0][0] + 2 * z[0][1] + z[0][2]) - (z[2][0] + 2 * z[2][1] + z[2][2])) /
                         (8 * grid.y_res) * exaggeration;
    const double altitude = std::numbers::pi / 4;
    const double azimuth = 315.0 * std::numbers::pi / 180.0; // clockwise from north
    const double light[3] = {std::cos(altitude) * std::sin(azimuth),
                             std::cos(altitude) * std::cos(azimuth), std::sin(altitude)};
    const double normal[3] = {-east, -north, 1.0};
    const double norm = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + 1.0);
    const double lit = (normal[0] * light[0] + normal[1] * light[1] + normal[2] * light[2]) / norm;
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
    for (int row = 0; row < grid.rows; ++row)
        for (int col = 0; col < grid.cols; ++col) {
            const float length = grid.at(col, row);
            rgba &pixel = image.at(col, row);
            if (std::isnan(length)) {
                pixel = {0, 0, 0, 0};
            } else if (length < -1) {
                pixel = {220, 20, 20, 255};
            } else {
                const auto grey = static_cast<uint8_t>(std::lround(175 + 80 * shade(grid, col, row)));
                const double position = scale.position(length);
                // Short paths let the relief show through, long ones cover it.
                const double opacity = 0.35 + 0.65 * position;
                pixel = blend({grey, grey, grey, 255}, ramp_colour(position), opacity);
            }
        }
    return image;
}
