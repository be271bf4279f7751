// Runs of the built binary with -m: lengths in metres on grids of longitude
// and latitude worked out by hand, a projected grid that -m leaves as it is,
// the same bits at every thread count, and the refusals before any work.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "georeferenced_files.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

enum : long { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128, NUL = -32768 };

// A sphere of radius R as a coordinate system of its own.
constexpr double radius = 6371000.0;
const std::string sphere = "+proj=longlat +R=6371000 +no_defs";

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Steps on the sphere between cell centres, rounded once to single
// precision: along the parallel of latitude `lat` over `dlon` degrees, along
// a meridian over `dlat`, and the diagonal between the parallels `lat` and
// `lat_next` (haversine).
float east_west(double lat, double dlon) {
    return static_cast<float>(2 * radius *
                              std::asin(std::cos(radians(lat)) * std::sin(radians(dlon) / 2)));
}

float north_south(double dlat) { return static_cast<float>(radius * radians(std::fabs(dlat))); }

float diagonal(double lat, double lat_next, double dlon) {
    const double haversine = std::pow(std::sin(radians(lat_next - lat) / 2), 2) +
                             std::cos(radians(lat)) * std::cos(radians(lat_next)) *
                                 std::pow(std::sin(radians(dlon) / 2), 2);
    return static_cast<float>(2 * radius * std::asin(std::sqrt(haversine)));
}

run_result run_metres(const std::string &input, const std::string &output,
                      std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"input=" + input, "output=" + output, "-m"};
    args.insert(args.end(), more.begin(), more.end());
    return run_binary(args);
}

// A 3 x 3 grid of 1-degree cells with centres at latitudes 60.5, 59.5 and
// 58.5: the rows differ, so each step must come from its own pair of rows.
// Lengths carry the engine's offset of 1 until the end, as it sums them.
TEST(MetresEndToEnd, SmallSphereGridHasTheLengthsOfItsSteps) {
    const double transform[6] = {10, 1, 0, 61, 0, -1};
    const float ew1 = east_west(59.5, 1);
    const float ns0 = north_south(1);
    const float ns1 = north_south(1);
    const float d0 = diagonal(60.5, 59.5, 1);
    const float d1 = diagonal(59.5, 58.5, 1);
    // The widest cells are the southern ones: their diagonal is the longest
    // way into the centre.
    ASSERT_GT(d1, d0);
    ASSERT_GT(d1, ew1);
    ASSERT_GT(d1, ns0);
    struct grid_case {
        const char *name;
        std::vector<long> codes;
        std::vector<float> lengths;
    };
    // clang-format off
    const grid_case cases[] = {
        {"seven into the centre, centre south",
         {SE, S, SW, E, S, W, NE, S, NW},
         {0, 0, 0, 0, (1 + d1) - 1, 0, 0, ((1 + d1) + ns1) - 1, 0}},
        {"seven into the centre, centre north",
         {SE, N, SW, E, N, W, NE, N, NW},
         {0, ((1 + d1) + ns0) - 1, 0, 0, (1 + d1) - 1, 0, 0, 0, 0}},
        {"east along the middle row, then north-east",
         {NUL, NUL, NUL, E, NE, NUL, NUL, NUL, NUL},
         {NAN, NAN, NAN, 0, (1 + ew1) - 1, NAN, NAN, NAN, NAN}},
    };
    // clang-format on
    scratch_directory dir;
    for (const grid_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.file("in.tif");
        const std::string output = dir.file("out.tif");
        std::filesystem::remove(output);
        write_georeferenced_grid(input, 3, 3, c.codes, transform, sphere);
        const run_result run = run_metres(input, output, {"format=power2"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("Lengths in metres on the ellipsoid (semi-major axis "
                               "6371000.000000 m, inverse flattening 0.000000)"),
                  std::string::npos)
            << run.err;
        const float_raster out = read_float_raster(output);
        ASSERT_EQ(out.cells.size(), c.lengths.size());
        for (size_t i = 0; i < c.lengths.size(); i++) {
            if (std::isnan(c.lengths[i]))
                EXPECT_TRUE(std::isnan(out.cells[i])) << "cell " << i;
            else
                EXPECT_EQ(out.cells[i], c.lengths[i]) << "cell " << i;
        }
    }
}

// From pole to pole and once around: the edges lie on the poles and the
// 360 degrees, which is allowed. Every row drains east.
TEST(MetresEndToEnd, GlobalGridFromPoleToPoleRuns) {
    const double transform[6] = {-180, 45, 0, 90, 0, -45};
    std::vector<long> codes(4 * 8, E);
    scratch_directory dir;
    const std::string input = dir.file("in.tif");
    const std::string output = dir.file("out.tif");
    write_georeferenced_grid(input, 4, 8, codes, transform, sphere);
    const run_result run = run_metres(input, output, {"format=power2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const float_raster out = read_float_raster(output);
    const double latitudes[4] = {67.5, 22.5, -22.5, -67.5};
    for (int row = 0; row < 4; row++) {
        const float step = east_west(latitudes[row], 45);
        float resolved = 1;
        for (int col = 0; col < 8; col++) {
            EXPECT_EQ(out.cells[row * 8 + col], resolved - 1) << "row " << row << " column " << col;
            resolved += step;
        }
    }
}

TEST(MetresEndToEnd, ProjectedGridGivesTheSameLengthsWithAndWithoutMetres) {
    scratch_directory dir;
    const std::string input = std::string(UFLEN_FIXTURES) + "/gw_d8_taudem.tif";
    const std::string plain = dir.file("plain.tif");
    const std::string metres = dir.file("metres.tif");
    const run_result without = run_binary({"input=" + input, "output=" + plain, "format=taudem"});
    ASSERT_EQ(without.status, 0) << without.err;
    const run_result with = run_metres(input, metres, {"format=taudem"});
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.err.find("Raster <" + input +
                            "> is not in geographic coordinates: lengths are in the unit of its "
                            "coordinate system (metre), with steps of 30 east-west, 30 "
                            "north-south and 42.4264069 diagonally\n"),
              std::string::npos)
        << with.err;
    const float_raster a = read_float_raster(plain);
    const float_raster b = read_float_raster(metres);
    ASSERT_EQ(a.cells.size(), b.cells.size());
    EXPECT_EQ(std::memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(float)), 0);
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): bit-identical is the point
    EXPECT_EQ(std::memcmp(a.geotransform, b.geotransform, sizeof a.geotransform), 0);
    EXPECT_EQ(a.projection, b.projection);
}

TEST(MetresEndToEnd, GeographicGridGivesTheSameBitsAtEveryThreadCount) {
    scratch_directory dir;
    // The fixture's directions on 3 arc-second cells near 60 degrees north.
    const double transform[6] = {-89.8, 1.0 / 1200, 0, 60.6, 0, -1.0 / 1200};
    const std::string input = dir.file("geographic.tif");
    georeferenced_copy(std::string(UFLEN_FIXTURES) + "/gw_d8_taudem.tif", input, transform,
                       "EPSG:4326");
    std::vector<float_raster> outputs;
    for (const char *threads : {"1", "3", "0"}) {
        const std::string output = dir.file(std::string("out") + threads + ".tif");
        const run_result run =
            run_metres(input, output, {"format=taudem", std::string("nprocs=") + threads});
        ASSERT_EQ(run.status, 0) << run.err;
        outputs.push_back(read_float_raster(output));
    }
    expect_identical_cells(outputs);
    // Metres, not degrees: the longest path is many cells of about 50 m.
    float longest = 0;
    for (float length : outputs[0].cells)
        if (!std::isnan(length))
            longest = std::max(longest, length);
    EXPECT_GT(longest, 1000.0f);
}

struct refusal_case {
    const char *name;
    std::vector<double> transform; // empty: none
    std::string crs;               // empty: none
    int cols;
    const char *message; // "%s" is the input's path
};

void PrintTo(const refusal_case &c, std::ostream *out) { *out << c.name; }

class MetresRefusal : public testing::TestWithParam<refusal_case> {};

// Each refusal comes before the input is read (no format is detected) and
// leaves no file behind.
TEST_P(MetresRefusal, EndsTheRunBeforeAnyWork) {
    const refusal_case &c = GetParam();
    scratch_directory dir;
    const std::string input = dir.file("in.tif");
    write_georeferenced_grid(input, 3, c.cols, std::vector<long>(3 * c.cols, E),
                             c.transform.empty() ? nullptr : c.transform.data(), c.crs);
    const run_result run = run_metres(input, dir.file("out.tif"));
    EXPECT_EQ(run.status, 1);
    std::string message = c.message;
    message.replace(message.find("%s"), 2, input);
    EXPECT_NE(run.err.find("ERROR: " + message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Flow direction format assumed"), std::string::npos) << run.err;
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.tif"});
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MetresRefusal,
    // clang-format off
    testing::Values(
        refusal_case{"no_coordinate_system", {10, 1, 0, 50, 0, -1}, "", 3,
                     "Raster <%s> has a geotransform but no coordinate system: lengths in metres "
                     "on the ellipsoid need one\n"},
        refusal_case{"no_geotransform", {}, "EPSG:4326", 3,
                     "Raster <%s> has no geotransform: lengths in metres on the ellipsoid need "
                     "one and a coordinate system\n"},
        refusal_case{"no_georeferencing_at_all", {}, "", 3,
                     "Raster <%s> has no geotransform: lengths in metres on the ellipsoid need "
                     "one and a coordinate system\n"},
        refusal_case{"beyond_the_north_pole", {0, 1, 0, 91, 0, -1}, "EPSG:4326", 3,
                     "Raster <%s> reaches beyond a pole (latitudes 88 to 91): its lengths in "
                     "metres cannot be measured"},
        refusal_case{"beyond_the_south_pole", {0, 1, 0, -88, 0, -1}, "EPSG:4326", 3,
                     "Raster <%s> reaches beyond a pole (latitudes -91 to -88)"},
        refusal_case{"south_up_beyond_the_pole", {0, 1, 0, 88.5, 0, 1}, sphere, 3,
                     "Raster <%s> reaches beyond a pole (latitudes 88.5 to 91.5)"},
        refusal_case{"more_than_one_turn", {-180, 121, 0, 10, 0, -1}, "EPSG:4326", 3,
                     "Raster <%s> spans 363 degrees of longitude, more than 360: its lengths in "
                     "metres cannot be measured"}),
    // clang-format on
    [](const testing::TestParamInfo<refusal_case> &param) {
        return std::string(param.param.name);
    });

} // namespace
