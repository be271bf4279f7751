// Step lengths in metres on the ellipsoid against values worked out apart
// from PROJ: closed forms on a sphere, and GeographicLib's own GeodSolve
// (its C++ library, apart from PROJ's C code) on WGS 84 and GRS 80, from
// the equator to 89 degrees, to 1e-9 relative before rounding.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "geodesic_steps.h"
#include "raster.h"
#include "run_binary.h"

namespace {

constexpr double tolerance = 1e-9;
constexpr double arc_seconds = 1.0 / 3600.0;

// A grid whose row `row` has its centres at latitude `lat`, cells `pixel`
// degrees wide and high, rows running south.
Ellipsoid_grid grid_at(double lat, double pixel, int32_t row, double semi_major,
                       double inverse_flattening) {
    Ellipsoid_grid grid{};
    grid.georeferenced = 1;
    grid.geographic = 1;
    grid.pixel_x = pixel;
    grid.pixel_y = -pixel;
    grid.origin_x = 10.0 - 0.5 * pixel;
    grid.origin_y = lat - (row + 0.5) * grid.pixel_y;
    grid.semi_major = semi_major;
    grid.inverse_flattening = inverse_flattening;
    return grid;
}

// Centres as the steps take them: the row's first two cells and the first
// two of the next row.
struct centres {
    double lat;
    double lat_next;
    double lon;
    double lon_next;
};

centres centres_of(const Ellipsoid_grid &grid, int32_t row) {
    return centres{grid.origin_y + (row + 0.5) * grid.pixel_y,
                   grid.origin_y + (row + 1.5) * grid.pixel_y, grid.origin_x + 0.5 * grid.pixel_x,
                   grid.origin_x + 1.5 * grid.pixel_x};
}

void expect_close(double actual, double expected, const char *what) {
    EXPECT_LE(std::fabs(actual - expected), tolerance * expected)
        << what << ": " << actual << " against " << expected << ", relative "
        << std::fabs(actual - expected) / expected;
}

struct row_case {
    double lat;
    double pixel;
    int32_t row;
};

// The equator to 89 degrees, 3 and 15 arc-second cells as in the global
// hydrography grids, a quarter degree, and rows other than the first.
const row_case row_cases[] = {
    {0, 3 * arc_seconds, 0},    {0, 15 * arc_seconds, 5},   {10, 3 * arc_seconds, 0},
    {30, 15 * arc_seconds, 0},  {45, 3 * arc_seconds, 7},   {45, 0.25, 0},
    {60, 15 * arc_seconds, 2},  {75, 3 * arc_seconds, 0},   {85, 15 * arc_seconds, 0},
    {89, 3 * arc_seconds, 0},   {89, 15 * arc_seconds, 11}, {89, 0.25, 0},
    {-45, 15 * arc_seconds, 3},
};

TEST(GeodesicSteps, OnASphereAreTheClosedForms) {
    const double radius = 6371000.0;
    const double to_radians = std::numbers::pi / 180.0;
    for (const row_case &c : row_cases) {
        SCOPED_TRACE("latitude " + std::to_string(c.lat) + ", pixel " + std::to_string(c.pixel));
        const Ellipsoid_grid grid = grid_at(c.lat, c.pixel, c.row, radius, 0.0);
        const centres at = centres_of(grid, c.row);
        const double phi = at.lat * to_radians;
        const double phi_next = at.lat_next * to_radians;
        const double dlambda = (at.lon_next - at.lon) * to_radians;
        const double dphi = std::fabs(phi_next - phi);
        // Along a parallel, and along a meridian; the diagonal by the
        // haversine formula.
        const double east_west = 2 * radius * std::asin(std::cos(phi) * std::sin(dlambda / 2));
        const double north_south = radius * dphi;
        const double haversine =
            std::pow(std::sin(dphi / 2), 2) +
            std::cos(phi) * std::cos(phi_next) * std::pow(std::sin(dlambda / 2), 2);
        const double diagonal = 2 * radius * std::asin(std::sqrt(haversine));

        const row_step_lengths steps = geodesic_row_steps(grid, c.row);
        expect_close(steps.east_west, east_west, "east-west");
        expect_close(steps.north_south, north_south, "north-south");
        expect_close(steps.diagonal, diagonal, "diagonal");
    }
}

// GeodSolve on the search path, or an empty path.
std::string geodsolve_path() {
    const char *path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(rest.substr(0, colon)) / "GeodSolve";
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate.string();
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    return "";
}

// Distances between point pairs (lat1 lon1 lat2 lon2 each) from GeodSolve's
// inverse solution on the ellipsoid (a, 1/inverse_flattening). Its series
// solution is exact to round-off at any length; its solution through
// elliptic integrals (-E) errs by some nanometres, too much for the steps of
// 1.6 metres at 89 degrees.
std::vector<double> geodsolve_distances(const std::string &program,
                                        const std::vector<std::vector<double>> &pairs,
                                        double semi_major, double inverse_flattening) {
    std::string input;
    char number[64];
    for (const std::vector<double> &pair : pairs) {
        for (double value : pair) {
            std::snprintf(number, sizeof number, "%.17g ", value);
            input += number;
        }
        input += ';';
    }
    std::snprintf(number, sizeof number, "1/%.17g", inverse_flattening);
    const run_result run = run_command({program, "-i", "-p", "12", "-e", std::to_string(semi_major),
                                        number, "--line-separator", ";", "--input-string", input});
    EXPECT_EQ(run.status, 0) << run.err;
    // Each line: azimuth at both ends, then the distance.
    std::vector<double> distances;
    std::istringstream lines(run.out);
    double azimuth1 = 0;
    double azimuth2 = 0;
    double distance = 0;
    while (lines >> azimuth1 >> azimuth2 >> distance)
        distances.push_back(distance);
    EXPECT_EQ(distances.size(), pairs.size()) << run.out;
    return distances;
}

struct ellipsoid {
    const char *name;
    double semi_major;
    double inverse_flattening;
};

TEST(GeodesicSteps, OnWgs84AndGrs80AgreeWithGeodSolve) {
    const std::string program = geodsolve_path();
    if (program.empty())
        GTEST_SKIP() << "GeodSolve (Debian package geographiclib-tools, installed by `make deps`) "
                        "is not on the search path";
    for (const ellipsoid &e : {ellipsoid{"WGS 84", 6378137.0, 298.257223563},
                               ellipsoid{"GRS 80", 6378137.0, 298.257222101}}) {
        SCOPED_TRACE(e.name);
        std::vector<std::vector<double>> pairs;
        for (const row_case &c : row_cases) {
            const centres at = centres_of(
                grid_at(c.lat, c.pixel, c.row, e.semi_major, e.inverse_flattening), c.row);
            pairs.push_back({at.lat, at.lon, at.lat, at.lon_next});
            pairs.push_back({at.lat, at.lon, at.lat_next, at.lon});
            pairs.push_back({at.lat, at.lon, at.lat_next, at.lon_next});
        }
        const std::vector<double> expected =
            geodsolve_distances(program, pairs, e.semi_major, e.inverse_flattening);
        ASSERT_EQ(expected.size(), 3 * std::size(row_cases));
        for (size_t k = 0; k < std::size(row_cases); k++) {
            const row_case &c = row_cases[k];
            SCOPED_TRACE("latitude " + std::to_string(c.lat) + ", pixel " +
                         std::to_string(c.pixel));
            const row_step_lengths steps = geodesic_row_steps(
                grid_at(c.lat, c.pixel, c.row, e.semi_major, e.inverse_flattening), c.row);
            expect_close(steps.east_west, expected[3 * k], "east-west");
            expect_close(steps.north_south, expected[3 * k + 1], "north-south");
            expect_close(steps.diagonal, expected[3 * k + 2], "diagonal");
        }
    }
}

TEST(GeodesicSteps, TheTableRoundsEachStepOnceAndEndsWithoutANextRow) {
    // Five rows of 15 arc-second cells from 88.99 degrees toward the pole.
    const Ellipsoid_grid grid = grid_at(88.99, 15 * arc_seconds, 4, 6378137.0, 298.257223563);
    const int32_t rows = 5;
    std::vector<float> table(3 * rows, -1.0f);
    draw_geodesic_steps(grid, rows, table.data());
    for (int32_t row = 0; row < rows; row++) {
        SCOPED_TRACE("row " + std::to_string(row));
        const row_step_lengths steps = geodesic_row_steps(grid, row);
        EXPECT_EQ(table[3 * row], static_cast<float>(steps.east_west));
        if (row + 1 < rows) {
            EXPECT_EQ(table[3 * row + 1], static_cast<float>(steps.north_south));
            EXPECT_EQ(table[3 * row + 2], static_cast<float>(steps.diagonal));
        } else {
            EXPECT_EQ(table[3 * row + 1], 0.0f);
            EXPECT_EQ(table[3 * row + 2], 0.0f);
        }
    }
    // Toward the pole the cells narrow: each row's east-west step is shorter
    // than the one south of it.
    for (int32_t row = 0; row + 1 < rows; row++)
        EXPECT_LT(table[3 * row], table[3 * (row + 1)]);
}

} // namespace
