// Runs of the built binary that say what the lengths are: the warnings of
// cells that are not square, of a projection whose scale lies far from 1, of
// a geotransform without a coordinate system, of encoding texts that are
// ignored in part or in whole, each as exact lines; -m on a projected grid
// of cells that are not square, step by step; the threads that a grid keeps
// busy and the waiting of idle workers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "georeferenced_files.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

// The codes are powers of two that run clockwise from east. The underlying type is long so that
// lists of these names fill the std::vector<long> grids below without a narrowing conversion.
enum : long { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128 };

// The lines of standard error that are warnings.
std::vector<std::string> warnings_of(const std::string &err) {
    std::vector<std::string> warnings;
    // rfind with a start of 0 can match at the first character and nowhere else, so this is a
    // starts-with test: a line that mentions a warning further on is not collected.
    for (const std::string &line : lines_of(err))
        if (line.rfind("WARNING: ", 0) == 0)
            warnings.push_back(line);
    return warnings;
}

// Fills every "%s" of an expected message with the path of the input, which is known only once the
// scratch directory exists. This is a plain text replacement, not a printf format.
std::string with_path(std::string text, const std::string &path) {
    // The search resumes where the path was inserted, so the path itself must not contain "%s".
    for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at))
        text.replace(at, 2, path);
    return text;
}

// Web Mercator (EPSG:3857): spherical formulas on the WGS 84 ellipsoid.
// The latitude of a northing follows in closed form, and the scale factor
// that lies farthest from 1 is that of a step along the meridian, h =
// (1 - e^2 sin^2)^1.5 / ((1 - e^2) cos) of its middle latitude, against the
// parallels' (1 - e^2 sin^2)^0.5 / cos. The farthest lies on the north edge,
// where the warning names the north-west corner first.
constexpr double mercator_radius = 6378137.0;
constexpr double wgs84_e2 = 0.00669437999014;
// The cell size in metres of the web_mercator cases; it has to agree with the 100 in their
// geotransforms, because mercator_warning takes half of it off the north edge.
constexpr double mercator_cell = 100.0;

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// Inverse of the spherical Mercator northing, in radians: a northing of 0 gives 2 atan(1) - pi/2 =
// 0, and 8399738 m gives about pi/3, which is 60 degrees.
double mercator_latitude(double northing) {
    return 2.0 * std::atan(std::exp(northing / mercator_radius)) - std::numbers::pi / 2.0;
}

// Builds the whole warning line from the north-west corner of the grid, computing factor and
// position apart from the binary so that the two can be compared digit by digit. The result still
// holds a "%s" for the path, which the test fills through with_path.
std::string mercator_warning(double west, double north) {
    const double latitude = degrees(mercator_latitude(north));
    const double longitude = degrees(west / mercator_radius);
    // The factor is taken half a cell south of the north edge, in the middle of the top row of
    // cells, while the latitude printed in the line is that of the edge itself.
    const double phi = mercator_latitude(north - mercator_cell / 2.0);
    // At 60 degrees sin^2 is 0.75, so w is about 0.99498 and the factor about 0.99248 / (0.99331 *
    // 0.5) = 1.998, a little under the 1 / cos = 2 of a sphere.
    const double w = 1.0 - wgs84_e2 * std::sin(phi) * std::sin(phi);
    const double factor = std::pow(w, 1.5) / ((1.0 - wgs84_e2) * std::cos(phi));
    // UTM zones are 6 degrees wide and count from 1 at 180 west; EPSG numbers the northern ones
    // from 32601. Longitude 10 gives floor(190 / 6) = 31, plus 1 is zone 32, so EPSG:32632. A
    // southern grid would need another base than 32600.
    const int utm = 32600 + static_cast<int>(std::floor((longitude + 180.0) / 6.0)) + 1;
    char text[1024];
    // The doubled percent sign prints a literal "%s" for with_path. The factor goes in twice,
    // first as the scale and then as the ratio of map lengths to lengths on the ground.
    std::snprintf(text, sizeof text,
                  "WARNING: Raster <%%s> is in a projection whose scale factor reaches %.4f on "
                  "the grid (at longitude %.4f, latitude %.4f): lengths in its map units are up "
                  "to %.4f times those on the ground. Reproject to a local projection for "
                  "lengths on the ground, for instance with gdalwarp -t_srs EPSG:%d (best the "
                  "elevation model the directions come from, deriving them again)",
                  factor, longitude, latitude, factor, utm);
    return text;
}

const std::string no_crs_warning =
    "WARNING: Raster <%s> has a geotransform but no coordinate system: lengths are in the units "
    "of its geotransform, and the output names no unit";

struct units_case {
    // Becomes part of the test's name, for which GoogleTest accepts letters, digits and
    // underscores and wants no duplicates.
    const char *name;
    // When given it must hold all six coefficients, as the test passes on a bare pointer to the
    // data.
    std::vector<double> transform; // empty: none
    std::string crs;               // empty: none
    // Words added after input= and output=. One that begins with "format=" keeps the test from
    // adding its own.
    std::vector<std::string> arguments;
    std::vector<std::string> warnings; // every warning line, "%s" the input's path
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures rather than the raw bytes of the struct.
void PrintTo(const units_case &c, std::ostream *out) { *out << c.name; }

class LengthUnits : public testing::TestWithParam<units_case> {};

// A 3 x 3 grid that drains east: nothing in its values to warn about.
TEST_P(LengthUnits, WarnsExactlyWhatTheLengthsAre) {
    const units_case &c = GetParam();
    scratch_directory dir;
    const std::string input = dir.file("in.tif");
    write_georeferenced_grid(input, 3, 3, std::vector<long>(9, E),
                             c.transform.empty() ? nullptr : c.transform.data(), c.crs);
    std::vector<std::string> arguments = {"input=" + input, "output=" + dir.file("out.tif")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Nine cells cannot tell an encoding from its turn: the format is named
    // unless the case is about auto.
    if (std::none_of(arguments.begin(), arguments.end(),
                     [](const std::string &word) { return word.rfind("format=", 0) == 0; }))
        arguments.push_back("format=45degree");
    const run_result run = run_binary(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected;
    for (const std::string &warning : c.warnings)
        expected.push_back(with_path(warning, input));
    // Comparing the full vectors checks text, number and order at once: a missing, additional or
    // reordered warning fails, and so does any warning at all where the case lists none.
    EXPECT_EQ(warnings_of(run.err), expected) << run.err;
}

const std::string utm = "EPSG:32633";
const double mercator_west = 1113194.9; // 10 degrees east
// The grid has three rows of 100 m, so adding 300 to the northing of 60 degrees puts that parallel
// on the south edge and the north edge a little beyond it.
const double mercator_north = 8399738.0 + 300.0;

// The UTM cases bracket the tolerance for square cells: 30 by 30.029 differs by 0.029 / 30 =
// 0.00097 and stays silent, 30 by 30.031 differs by 0.00103 and warns with the mean (30 + 30.031)
// / 2 = 30.0155. Cells of 30 by 20 lose their warning under -m, while the Mercator warning stays
// with -m, since it concerns the projection. A hexadecimal 0x80 is read in decimal as 0, which
// leaves "x80" as the ignored text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LengthUnits,
    testing::Values(
        units_case{"square_utm_cells", {500000, 30, 0, 5000000, 0, -30}, utm, {}, {}},
        // The bundled example's cells.
        units_case{"cells_square_to_two_hundred_thousandths",
                   {500000, 50, 0, 5000000, 0, -50.000947},
                   utm,
                   {},
                   {}},
        units_case{"cells_square_to_just_under_a_thousandth",
                   {500000, 30, 0, 5000000, 0, -30.029},
                   utm,
                   {},
                   {}},
        units_case{"cells_of_just_over_a_thousandth_apart",
                   {500000, 30, 0, 5000000, 0, -30.031},
                   utm,
                   {},
                   {"WARNING: Raster <%s> has cells of 30 by 30.031 map units (east-west by "
                    "north-south), which are not square: every orthogonal step counts their "
                    "mean, 30.0155, and a diagonal step the cell's diagonal; use -m to measure "
                    "each step as it lies"}},
        units_case{"cells_of_30_by_20_metres",
                   {500000, 30, 0, 5000000, 0, -20},
                   utm,
                   {},
                   {"WARNING: Raster <%s> has cells of 30 by 20 map units (east-west by "
                    "north-south), which are not square: every orthogonal step counts their "
                    "mean, 25, and a diagonal step the cell's diagonal; use -m to measure each "
                    "step as it lies"}},
        units_case{"cells_of_30_by_20_metres_measured_with_m",
                   {500000, 30, 0, 5000000, 0, -20},
                   utm,
                   {"-m"},
                   {}},
        units_case{"web_mercator_at_60_north",
                   {mercator_west, 100, 0, mercator_north, 0, -100},
                   "EPSG:3857",
                   {},
                   {mercator_warning(mercator_west, mercator_north)}},
        units_case{"web_mercator_at_60_north_with_m",
                   {mercator_west, 100, 0, mercator_north, 0, -100},
                   "EPSG:3857",
                   {"-m"},
                   {mercator_warning(mercator_west, mercator_north)}},
        units_case{"web_mercator_near_the_equator",
                   {mercator_west, 100, 0, 500000, 0, -100},
                   "EPSG:3857",
                   {},
                   {}},
        units_case{"utm_at_the_edge_of_its_zone", {200000, 30, 0, 5000000, 0, -30}, utm, {}, {}},
        units_case{"geotransform_without_coordinate_system",
                   {0, 10, 0, 30, 0, -10},
                   "",
                   {},
                   {no_crs_warning}},
        units_case{"non_square_cells_without_coordinate_system",
                   {0, 30, 0, 60, 0, -20},
                   "",
                   {},
                   {no_crs_warning,
                    "WARNING: Raster <%s> has cells of 30 by 20 map units (east-west by "
                    "north-south), which are not square: every orthogonal step counts their "
                    "mean, 25, and a diagonal step the cell's diagonal"}},
        units_case{"no_georeferencing",
                   {},
                   "",
                   {},
                   {"WARNING: Raster <%s> has no georeferencing: lengths are in cells"}},
        units_case{"encoding_with_a_named_format",
                   {500000, 30, 0, 5000000, 0, -30},
                   utm,
                   {"format=power2", "encoding=1,2,3"},
                   {"WARNING: encoding=1,2,3 is ignored: only format=custom reads it, and "
                    "format=power2 is given"}},
        units_case{"encoding_under_auto",
                   {500000, 30, 0, 5000000, 0, -30},
                   utm,
                   {"format=auto", "encoding=1,2,4,8,16,32,64,128"},
                   {"WARNING: encoding=1,2,4,8,16,32,64,128 is ignored: only format=custom reads "
                    "it, and format=auto is given",
                    "WARNING: The directions of flow direction raster <%s> fit both the 45degree "
                    "encoding assumed from the largest value and TauDEM's encoding (1 to 8 "
                    "counter-clockwise from E): read in them, 0 and 0 blocks of 2x2 cells hold "
                    "diagonal flows that cross, and a reading wins only with at most 1/100 of the "
                    "other's, which must reach 1 per 1000 non-null cells and 10 in all. Name the "
                    "encoding: format=45degree or format=taudem."}},
        units_case{"custom_encoding_with_a_ninth_value",
                   {500000, 30, 0, 5000000, 0, -30},
                   utm,
                   {"format=custom", "encoding=1,2,4,8,16,32,64,128,256"},
                   {"WARNING: The custom encoding 1,2,4,8,16,32,64,128,256 holds more than its "
                    "eight integers: the text after the eighth (128, for NE), \",256\", is "
                    "ignored (every value is read as a decimal integer)"}},
        units_case{"custom_encoding_with_a_trailing_comma",
                   {500000, 30, 0, 5000000, 0, -30},
                   utm,
                   {"format=custom", "encoding=1,2,4,8,16,32,64,128,"},
                   {"WARNING: The custom encoding 1,2,4,8,16,32,64,128, holds more than its "
                    "eight integers: the text after the eighth (128, for NE), \",\", is ignored "
                    "(every value is read as a decimal integer)"}},
        units_case{"custom_encoding_with_a_hexadecimal_value",
                   {500000, 30, 0, 5000000, 0, -30},
                   utm,
                   {"format=custom", "encoding=1,2,4,8,16,32,64,0x80"},
                   {"WARNING: The custom encoding 1,2,4,8,16,32,64,0x80 holds more than its "
                    "eight integers: the text after the eighth (0, for NE), \"x80\", is ignored "
                    "(every value is read as a decimal integer)"}},
        units_case{"custom_encoding_of_eight_values",
                   {500000, 30, 0, 5000000, 0, -30},
                   utm,
                   {"format=custom", "encoding=1,2,4,8,16,32,64,128"},
                   {}}),
    [](const testing::TestParamInfo<units_case> &param) { return std::string(param.param.name); });

// Lengths on a UTM grid of 30 by 20 m cells, worked out by hand as the
// engine sums them (with its offset of 1 until the end): with -m each step
// as it lies, without it the mean of 25 m for every orthogonal step.
struct projected_case {
    // Shown through SCOPED_TRACE alone, so unlike the names of the parameterised cases it may hold
    // spaces.
    const char *name;
    std::vector<long> codes;
    // The lengths for an east-west step `ew`, a north-south step `ns` and
    // the diagonal `d`.
    std::function<std::vector<float>(float ew, float ns, float d)> lengths;
};

// Each case gives its lengths as a function of the steps, so one description serves both runs: 30,
// 20 and the diagonal with -m, 25, 25 and the same diagonal without.
const projected_case projected_cases[] = {
    {"east along every row", std::vector<long>(9, E),
     [](float ew, float, float) {
         // The parentheses follow the engine's order of additions in single precision; adding in
         // another order could round differently and break the exact comparison. For ew = 30 the
         // values are 31, 61 and then 60.
         const float two = ((1 + ew) + ew) - 1;
         return std::vector<float>{0, ew, two, 0, ew, two, 0, ew, two};
     }},
    {"south along every column", std::vector<long>(9, S),
     [](float, float ns, float) {
         // With -m the south steps are 20, so the bottom row gets 40; without it they count 25
         // each and it gets 50.
         const float two = ((1 + ns) + ns) - 1;
         return std::vector<float>{0, 0, 0, ns, ns, ns, two, two, two};
     }},
    {"seven into the centre, then south",
     {SE, S, SW, E, S, W, NE, S, NW},
     [](float, float ns, float d) {
         // The centre takes the longest of its seven inflows, the diagonal of 36.06 against 30
         // from the sides and 20 from above. With -m the cell below adds one step of 20 for 56.06;
         // the rest have nothing upstream.
         return std::vector<float>{0, 0, 0, 0, (1 + d) - 1, 0, 0, ((1 + d) + ns) - 1, 0};
     }},
    // (2, 0) east to (2, 1) and (2, 2), north to (1, 2), north-west to
    // (0, 1), west to (0, 0), which leaves the grid northwards; (1, 0) and
    // (1, 1) drain north, (0, 2) west, all from nothing.
    {"a path of every kind of step",
     {N, W, W, N, N, NW, E, E, N},
     [](float ew, float ns, float d) {
         // With -m the running sums are 31, 61, 81, 117.06 and 147.06, so the last cell ends at
         // 146.06; with the mean of 25 it ends at 136.06. The offset of 1 stays in until each
         // value is stored.
         const float east = 1 + ew;
         const float further_east = east + ew;
         const float north = further_east + ns;
         const float north_west = north + d;
         const float west = north_west + ew;
         return std::vector<float>{west - 1, north_west - 1,  0, 0, 0, north - 1, 0,
                                   east - 1, further_east - 1};
     }},
};

TEST(MetresOnProjectedCells, StepsAsTheyLieWithMAndTheMeanWithout) {
    const double transform[6] = {500000, 30, 0, 5000000, 0, -20};
    // Rounded once from double precision, which gives the 36.0555115 that the binary reports
    // below. -m leaves the diagonal as it is, so both runs use this value.
    const float diagonal = static_cast<float>(std::sqrt(30.0 * 30.0 + 20.0 * 20.0));
    scratch_directory dir;
    for (const projected_case &c : projected_cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.file("in.tif");
        write_georeferenced_grid(input, 3, 3, c.codes, transform, "EPSG:32633");
        for (const bool metres : {true, false}) {
            const std::string output = dir.file(metres ? "with.tif" : "without.tif");
            // Both names are used again for each case. Without the removal, an output left by the
            // case before could be read as this one's.
            std::filesystem::remove(output);
            std::vector<std::string> arguments = {"input=" + input, "output=" + output,
                                                  "format=power2"};
            if (metres)
                arguments.emplace_back("-m");
            const run_result run = run_binary(arguments);
            ASSERT_EQ(run.status, 0) << run.err;
            if (metres) {
                EXPECT_NE(run.err.find("Raster <" + input +
                                       "> is not in geographic coordinates: lengths are in the "
                                       "unit of its coordinate system (metre), with steps of 30 "
                                       "east-west, 20 north-south and 36.0555115 diagonally\n"),
                          std::string::npos)
                    << run.err;
            }
            const std::vector<float> expected =
                metres ? c.lengths(30.0f, 20.0f, diagonal) : c.lengths(25.0f, 25.0f, diagonal);
            EXPECT_EQ(read_float_raster(output).cells, expected) << (metres ? "-m" : "no -m");
        }
    }
}

// A real grid of directions on cells of 30 by 20 m: the same bits at every
// thread count with -m, and lengths that differ from those of the mean.
TEST(MetresOnProjectedCells, SameBitsAtEveryThreadCount) {
    scratch_directory dir;
    const double transform[6] = {500000, 30, 0, 5000000, 0, -20};
    const std::string input = dir.file("in.tif");
    georeferenced_copy(std::string(UFLEN_FIXTURES) + "/gw_d8_taudem.tif", input, transform,
                       "EPSG:32633");
    std::vector<float_raster> outputs;
    // A count of 0 asks for all threads. The results are kept in this order so that the first is
    // the one from a single thread.
    for (const char *threads : {"1", "3", "0"}) {
        const std::string output = dir.file(std::string("out") + threads + ".tif");
        const run_result run = run_binary({"input=" + input, "output=" + output, "format=taudem",
                                           "-m", std::string("nprocs=") + threads});
        ASSERT_EQ(run.status, 0) << run.err;
        outputs.push_back(read_float_raster(output));
    }
    expect_identical_cells(outputs);
    const std::string plain = dir.file("plain.tif");
    ASSERT_EQ(run_binary({"input=" + input, "output=" + plain, "format=taudem"}).status, 0);
    // Without this check the test would also pass if -m were ignored, because equal outputs at
    // each thread count would then say nothing about it.
    EXPECT_NE(read_float_raster(plain).cells, outputs[0].cells);
}

struct threads_case {
    const char *name;
    int rows;
    int cols;
    const char *nprocs;
    const char *message; // empty: the count stays
};

void PrintTo(const threads_case &c, std::ostream *out) { *out << c.name; }

class ThreadsOfTheGrid : public testing::TestWithParam<threads_case> {};

TEST_P(ThreadsOfTheGrid, AreThoseItKeepsBusy) {
    const threads_case &c = GetParam();
    scratch_directory dir;
    const std::string input = dir.file("in.tif");
    const double transform[6] = {500000, 30, 0, 5000000, 0, -30};
    write_georeferenced_grid(input, c.rows, c.cols,
                             std::vector<long>(static_cast<size_t>(c.rows) * c.cols, E), transform,
                             "EPSG:32633");
    const run_result run = run_binary(
        {"input=" + input, "output=" + dir.file("out.tif"), std::string("nprocs=") + c.nprocs});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> sized;
    for (const std::string &line : lines_of(run.err))
        if (line.rfind("A grid of ", 0) == 0)
            sized.push_back(line);
    // An empty message means that no such line may appear; otherwise exactly that one line must.
    EXPECT_EQ(sized, std::string(c.message).empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.message})
        << run.err;
}

// The count depends on the shape as well as on the number of cells: 540000 cells in 600 rows keep
// 2 threads busy, whereas 600000 cells in 20 rows keep 1. Requests that the grid can satisfy, 2
// threads for 600 by 900 and 1 for four cells, print nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadsOfTheGrid,
    testing::Values(threads_case{"tiny_grid", 2, 2, "4",
                                 "A grid of 4 cells keeps 1 of the 4 threads busy: using 1"},
                    threads_case{"grid_of_90_thousand_cells", 300, 300, "8",
                                 "A grid of 90000 cells keeps 1 of the 8 threads busy: using 1"},
                    threads_case{"grid_of_540_thousand_cells", 600, 900, "3",
                                 "A grid of 540000 cells keeps 2 of the 3 threads busy: using 2"},
                    threads_case{"grid_that_keeps_its_threads", 600, 900, "2", ""},
                    threads_case{"few_long_rows", 20, 30000, "4",
                                 "A grid of 600000 cells keeps 1 of the 4 threads busy: using 1"},
                    threads_case{"one_thread_asked_for", 2, 2, "1", ""}),
    [](const testing::TestParamInfo<threads_case> &param) {
        return std::string(param.param.name);
    });

} // namespace
