// The check of an encoding against its turns, through the binary: the real
// grids and a grid derived from a surface by steepest descent, each written
// in the common encodings (45degree, power2, TauDEM's, SAGA's 0..7,
// WhiteboxTools' pointer). Read under auto, every one gives the cells of
// its true encoding without a warning: one in a turned or mirrored encoding
// is taken in it, said with the counts in the line that names the format.
// A plane of parallel flow fits both readings, with a warning; a named
// format is read as named, with a warning where the other reading wins.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include "gdal_dataset.h"
#include "georeferenced_files.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

// ---------------------------------------------------------------------------
// Encodings: the input values of E, SE, S, SW, W, NW, N, NE.

struct encoding {
    const char *name;
    long values[8];
};

const encoding by45 = {"45degree", {8, 7, 6, 5, 4, 3, 2, 1}};
const encoding power2 = {"power2", {1, 2, 4, 8, 16, 32, 64, 128}};
const encoding taudem = {"taudem", {1, 8, 7, 6, 5, 4, 3, 2}};
const encoding saga = {"saga", {2, 3, 4, 5, 6, 7, 0, 1}};
const encoding whitebox = {"whitebox", {2, 4, 8, 16, 32, 64, 128, 1}};

constexpr long nodata = -32768;
constexpr int no_direction = -1;

// The direction (0 E ... 7 NE) of a value in an encoding, by its magnitude
// as the reader takes it, or no_direction.
int direction_in(const encoding &enc, long value) {
    for (int d = 0; d < 8; d++)
        if (enc.values[d] == std::labs(value))
            return d;
    return no_direction;
}

// ---------------------------------------------------------------------------
// Grids

struct direction_grid {
    int rows = 0;
    int cols = 0;
    std::vector<long> values; // nodata where null
    double transform[6] = {500000.0, 30.0, 0.0, 2800000.0, 0.0, -30.0};
    std::string crs = "EPSG:32646";
};

direction_grid read_direction_grid(const std::string &path) {
    GDALAllRegister();
    direction_grid grid;
    std::unique_ptr<GDALDataset, dataset_closer> dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset) {
        ADD_FAILURE() << "cannot open " << path;
        return grid;
    }
    grid.rows = dataset->GetRasterYSize();
    grid.cols = dataset->GetRasterXSize();
    EXPECT_EQ(dataset->GetGeoTransform(grid.transform), CE_None) << path;
    grid.crs = dataset->GetProjectionRef();
    GDALRasterBand *band = dataset->GetRasterBand(1);
    std::vector<int32_t> cells(static_cast<size_t>(grid.rows) * grid.cols);
    EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, grid.cols, grid.rows, cells.data(), grid.cols,
                             grid.rows, GDT_Int32, 0, 0, nullptr),
              CE_None)
        << path;
    int has_nodata = 0;
    const double marker = band->GetNoDataValue(&has_nodata);
    for (int32_t cell : cells)
        grid.values.push_back(has_nodata && cell == marker ? nodata : cell);
    return grid;
}

// The same directions in another encoding; `outlet` for cells without one.
direction_grid recoded(const direction_grid &grid, const encoding &from, const encoding &to,
                       long outlet = nodata) {
    direction_grid copy = grid;
    for (long &value : copy.values) {
        if (value == nodata)
            continue;
        const int d = direction_in(from, value);
        value = d == no_direction ? outlet : to.values[d];
    }
    return copy;
}

std::string write_grid(const scratch_directory &dir, const std::string &name,
                       const direction_grid &grid) {
    std::string path = dir.file(name + ".tif");
    write_georeferenced_grid(path, grid.rows, grid.cols, grid.values, grid.transform, grid.crs);
    return path;
}

// "Another tool": D8 steepest descent on a surface of sines over a tilt,
// 30 m cells; cells without a lower neighbour get `outlet`.
direction_grid descent_grid(const encoding &enc, long outlet) {
    direction_grid grid;
    grid.rows = 240;
    grid.cols = 300;
    const double step = 30.0;
    auto height = [&](int r, int c) {
        const double x = c * step, y = r * step;
        return 40.0 * std::sin(x / 700.0) * std::cos(y / 900.0) + 25.0 * std::sin((x + y) / 310.0) +
               12.0 * std::cos((x - 2.0 * y) / 170.0) + 0.02 * x + 0.01 * y;
    };
    const int drow[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    const int dcol[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    for (int r = 0; r < grid.rows; r++)
        for (int c = 0; c < grid.cols; c++) {
            int best = no_direction;
            double steepest = 0.0;
            for (int d = 0; d < 8; d++) {
                const int nr = r + drow[d], nc = c + dcol[d];
                if (nr < 0 || nr >= grid.rows || nc < 0 || nc >= grid.cols)
                    continue;
                const double slope =
                    (height(r, c) - height(nr, nc)) / (d % 2 == 0 ? step : step * std::sqrt(2.0));
                if (slope > steepest) {
                    steepest = slope;
                    best = d;
                }
            }
            grid.values.push_back(best == no_direction ? outlet : enc.values[best]);
        }
    return grid;
}

// A plane: every cell flows in the direction `d`.
direction_grid plane_grid(const encoding &enc, int d) {
    direction_grid grid;
    grid.rows = 50;
    grid.cols = 60;
    grid.values.assign(static_cast<size_t>(grid.rows) * grid.cols, enc.values[d]);
    return grid;
}

// ---------------------------------------------------------------------------
// The expected warning, from counts of the test's own

struct reading_counts {
    uint64_t non_null = 0;
    uint64_t crossings = 0;
    uint64_t zeros = 0;
};

// Blocks of 2 x 2 cells whose diagonal flows cross, the grid read in `enc`.
reading_counts count_reading(const direction_grid &grid, const encoding &enc) {
    reading_counts counts;
    auto flows = [&](int r, int c, int d) {
        const long value = grid.values[static_cast<size_t>(r) * grid.cols + c];
        return value != nodata && direction_in(enc, value) == d;
    };
    for (int r = 0; r < grid.rows; r++)
        for (int c = 0; c < grid.cols; c++) {
            const long value = grid.values[static_cast<size_t>(r) * grid.cols + c];
            counts.non_null += value != nodata;
            counts.zeros += value == 0;
            if (r + 1 < grid.rows && c + 1 < grid.cols &&
                (flows(r, c, 1) || flows(r + 1, c + 1, 5)) &&
                (flows(r, c + 1, 3) || flows(r + 1, c, 7)))
                counts.crossings++;
        }
    return counts;
}

std::string per_thousand(uint64_t part, uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  1000.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// How the messages name an encoding.
struct reading_name {
    const encoding *enc;
    const char *name;
    const char *described;
};

const reading_name reading_names[] = {
    {&by45, "45degree", "the 45degree encoding (1 to 8 counter-clockwise from NE)"},
    {&power2, "power2", "the power2 encoding (powers of 2 clockwise from E)"},
    {&taudem, "TauDEM's", "TauDEM's encoding (1 to 8 counter-clockwise from E)"},
    {&saga, "SAGA's", "SAGA's encoding (0 to 7 clockwise from N)"},
    {&whitebox, "WhiteboxTools'", "WhiteboxTools' encoding (powers of 2 clockwise from NE)"},
};

const reading_name &name_of(const encoding &enc) {
    for (const reading_name &named : reading_names)
        if (named.enc == &enc)
            return named;
    return reading_names[0];
}

// The line of auto that names the encoding `taken` in place of `settled`,
// the largest value's, with the counts.
std::string expected_taken(const direction_grid &grid, const encoding &settled,
                           const encoding &taken) {
    const reading_counts as_settled = count_reading(grid, settled);
    const reading_counts as_taken = count_reading(grid, taken);
    const std::string head = std::string("Flow direction format taken to be ") +
                             name_of(taken).described + ", not the " + settled.name +
                             " encoding of the largest value: ";
    if (&taken == &saga)
        return head + "no cell holds 8, " + std::to_string(as_settled.zeros) + " cells (" +
               per_thousand(as_settled.zeros, as_settled.non_null) +
               " per 1000 non-null cells) hold 0, no direction in 45degree and North in SAGA's, "
               "and read in it " +
               std::to_string(as_taken.crossings) +
               " blocks of 2x2 cells hold diagonal flows that cross, against " +
               std::to_string(as_settled.crossings) + " read as 45degree";
    return head + "read in it, " + std::to_string(as_taken.crossings) +
           " blocks of 2x2 cells hold diagonal flows that cross, against " +
           std::to_string(as_settled.crossings) + " (" +
           per_thousand(as_settled.crossings, as_settled.non_null) + " per 1000 non-null cells) " +
           "read as " + settled.name + ", which directions derived from a surface do not have";
}

// The warning of a format named `named` where the reading `other` wins.
std::string expected_named_warning(const std::string &path, const direction_grid &grid,
                                   const encoding &named, const encoding &other) {
    const reading_counts as_named = count_reading(grid, named);
    const reading_counts as_other = count_reading(grid, other);
    const reading_name &o = name_of(other);
    const std::string head = "WARNING: Flow direction raster <" + path + "> is likely in " +
                             o.described + ", not in the " + named.name + " encoding named: ";
    const std::string tail = ". It is read as named; run with format=" + std::string(other.name) +
                             " for " + o.name + ".";
    if (&other == &saga)
        return head + "no cell holds 8, " + std::to_string(as_named.zeros) + " cells (" +
               per_thousand(as_named.zeros, as_named.non_null) +
               " per 1000 non-null cells) hold 0, no direction as named and North in SAGA's, "
               "and read in it " +
               std::to_string(as_other.crossings) +
               " blocks of 2x2 cells hold diagonal flows that cross, against " +
               std::to_string(as_named.crossings) + " as named" + tail;
    return head + "read as named, " + std::to_string(as_named.crossings) +
           " blocks of 2x2 cells (" + per_thousand(as_named.crossings, as_named.non_null) +
           " per 1000 non-null cells) hold diagonal flows that cross, which directions derived "
           "from a surface do not have, against " +
           std::to_string(as_other.crossings) + " read in " + o.name + tail;
}

// The warning of auto where the largest value's encoding and its turn both
// fit.
std::string expected_both(const std::string &path, const direction_grid &grid,
                          const encoding &settled, const encoding &turned) {
    return "WARNING: The directions of flow direction raster <" + path + "> fit both the " +
           settled.name + " encoding assumed from the largest value and " +
           name_of(turned).described + ": read in them, " +
           std::to_string(count_reading(grid, settled).crossings) + " and " +
           std::to_string(count_reading(grid, turned).crossings) +
           " blocks of 2x2 cells hold diagonal flows that cross, and a reading wins only with "
           "at most 1/100 of the other's, which must reach 1 per 1000 non-null cells and "
           "10 in all. Name the encoding: format=" +
           settled.name + " or format=" + turned.name + ".";
}

// ---------------------------------------------------------------------------
// Runs

// Runs the binary, replacing the output of an earlier case.
run_result run_uflen(std::vector<std::string> args) {
    args.push_back("--overwrite");
    return run_binary(args);
}

// The lines of the check: they alone speak of diagonal flows.
std::vector<std::string> turn_warnings(const std::string &err) {
    std::vector<std::string> found;
    for (const std::string &line : lines_of(err))
        if (line.rfind("WARNING: ", 0) == 0 && line.find("diagonal flows") != std::string::npos)
            found.push_back(line);
    return found;
}

// The output cells of a run on `input` with `options`.
float_raster lengths(const scratch_directory &dir, const std::string &input,
                     const std::vector<std::string> &options, const std::string &name) {
    std::vector<std::string> args = {"input=" + input, "output=" + dir.file(name + "_out.tif"),
                                     "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    const run_result run = run_uflen(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return read_float_raster(dir.file(name + "_out.tif"));
}

// A grid written in `enc`, read under auto: the largest value's encoding
// `settled`, and `taken` where the turn check takes another (null where it
// keeps `settled`).
struct turn_case {
    const char *name;
    const encoding *enc;
    const encoding *settled;
    const encoding *taken;
    long outlet = nodata; // the value of cells without a direction
};

// The lines that name the encoding read under auto.
std::vector<std::string> format_lines(const std::string &err) {
    std::vector<std::string> found;
    for (const std::string &line : lines_of(err))
        if (line.rfind("Flow direction format ", 0) == 0)
            found.push_back(line);
    return found;
}

// Each case: the grid in its encoding under auto, without any warning, the
// line that names its encoding (with the counts where the turn check took
// it), and the cells of `truth` on the source. SAGA's -1 outlets, which the
// source has as nodata, leave the cells out. Named as the largest value's
// encoding where another is taken, the grid is read as named with a
// warning that names the other.
void check_cases(const scratch_directory &dir, const std::string &source_name,
                 const direction_grid &source, const encoding &source_encoding,
                 const std::vector<turn_case> &cases, const std::vector<std::string> &truth) {
    const std::string source_path = write_grid(dir, source_name, source);
    const float_raster reference = lengths(dir, source_path, truth, source_name);
    for (const turn_case &c : cases) {
        SCOPED_TRACE(source_name + " in " + c.enc->name + " (" + c.name + ")");
        const direction_grid grid = recoded(source, source_encoding, *c.enc, c.outlet);
        const std::string path =
            write_grid(dir, source_name + "_" + c.enc->name + std::to_string(-c.outlet), grid);
        const run_result run = run_uflen({"input=" + path, "output=" + dir.file("auto.tif")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
        const std::vector<std::string> lines = format_lines(run.err);
        if (c.taken == nullptr) {
            EXPECT_EQ(lines.size(), 1u) << run.err;
            EXPECT_NE(run.err.find("Flow direction format assumed to be"), std::string::npos);
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{expected_taken(grid, *c.settled, *c.taken)});
        }
        if (c.outlet == nodata)
            expect_identical_cells({reference, read_float_raster(dir.file("auto.tif"))});
        if (c.taken == nullptr)
            continue;
        const run_result named = run_uflen({"input=" + path, "output=" + dir.file("named.tif"),
                                            std::string("format=") + c.settled->name});
        ASSERT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(turn_warnings(named.err), std::vector<std::string>{expected_named_warning(
                                                path, grid, *c.settled, *c.taken)});
    }
}

// clang-format off
const std::vector<turn_case> every_encoding = {
    {"settled by auto", &by45, &by45, nullptr},
    {"settled by auto", &power2, &power2, nullptr},
    {"turned from 45degree", &taudem, &by45, &taudem},
    {"mirrored from 45degree", &saga, &by45, &saga},
    {"turned from power2", &whitebox, &power2, &whitebox},
};
// clang-format on

TEST(EncodingTurnsEndToEnd, RealGridsInEveryEncoding) {
    scratch_directory dir;
    check_cases(dir, "logan", read_direction_grid(UFLEN_FIXTURES "/logan_d8_taudem.tif"), taudem,
                every_encoding, {"format=taudem"});
    check_cases(dir, "gw", read_direction_grid(UFLEN_FIXTURES "/gw_d8_taudem.tif"), taudem,
                every_encoding, {"format=taudem"});
    check_cases(dir, "mega_divide",
                read_direction_grid(UFLEN_EXAMPLES "/mega_divide_d8_power2.tif"), power2,
                every_encoding, {"format=power2"});
}

// The files as they are: the TauDEM ones read in TauDEM's encoding, as
// format=taudem reads them, the power2 one as assumed.
TEST(EncodingTurnsEndToEnd, BundledFilesUnderAuto) {
    scratch_directory dir;
    for (const char *path :
         {UFLEN_FIXTURES "/logan_d8_taudem.tif", UFLEN_FIXTURES "/gw_d8_taudem.tif",
          UFLEN_EXAMPLES "/mega_divide_d8_taudem.tif"}) {
        SCOPED_TRACE(path);
        const run_result run =
            run_uflen({"input=" + std::string(path), "output=" + dir.file("o.tif")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
        EXPECT_EQ(format_lines(run.err), std::vector<std::string>{expected_taken(
                                             read_direction_grid(path), by45, taudem)});
        expect_identical_cells(
            {read_float_raster(dir.file("o.tif")), lengths(dir, path, {"format=taudem"}, "named")});
    }
    const run_result run = run_uflen(
        {"input=" UFLEN_EXAMPLES "/mega_divide_d8_power2.tif", "output=" + dir.file("o.tif")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
}

TEST(EncodingTurnsEndToEnd, GridDerivedFromASurfaceInEveryEncoding) {
    scratch_directory dir;
    // Its pits and outlets are power2's 0, null as nodata is: nodata in
    // every encoding, and also SAGA's -1 and WhiteboxTools' 0, their
    // outlets, read as such.
    std::vector<turn_case> cases = every_encoding;
    cases.push_back({"mirrored from 45degree, -1 outlets", &saga, &by45, &saga, -1});
    cases.push_back({"turned from power2, 0 outlets", &whitebox, &power2, &whitebox, 0});
    check_cases(dir, "descent", descent_grid(power2, 0), power2, cases, {"format=power2"});
}

// The named formats of the encodings that auto takes read them as auto does.
TEST(EncodingTurnsEndToEnd, NamedFormatsOfTheTurnedEncodings) {
    scratch_directory dir;
    const direction_grid source = descent_grid(power2, 0);
    const std::string source_path = write_grid(dir, "descent", source);
    const float_raster reference = lengths(dir, source_path, {"format=power2"}, "descent");
    for (const encoding *enc : {&taudem, &saga, &whitebox}) {
        SCOPED_TRACE(enc->name);
        const std::string path =
            write_grid(dir, std::string("named_") + enc->name, recoded(source, power2, *enc));
        const run_result run = run_uflen({"input=" + path, "output=" + dir.file("o.tif"),
                                          std::string("format=") + enc->name, "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "") << run.err;
        expect_identical_cells({reference, read_float_raster(dir.file("o.tif"))});
    }
}

// Steepest descent's right-angle bends: rows of `straight` and `turn` in
// turn, under rows of `straight`; turned by 45 degrees, they cross.
direction_grid bends_grid(long straight, long turn) {
    direction_grid grid;
    grid.rows = 20;
    grid.cols = 20;
    for (int r = 0; r < grid.rows; r++)
        for (int c = 0; c < grid.cols; c++)
            grid.values.push_back(r % 2 == 0 && c % 2 == 1 ? turn : straight);
    return grid;
}

// Small grids that the largest value alone reads wrongly: TauDEM's E and S
// (largest value 7: 45degree) and WhiteboxTools' W and S (32: power2).
TEST(EncodingTurnsEndToEnd, SmallGridsOfBendsAreTakenInTheirEncoding) {
    scratch_directory dir;
    const struct {
        const encoding *enc;
        const encoding *settled;
        long straight, turn;
    } cases[] = {{&taudem, &by45, 1, 7}, {&whitebox, &power2, 32, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.enc->name);
        const direction_grid grid = bends_grid(c.straight, c.turn);
        const std::string path = write_grid(dir, std::string("bends_") + c.enc->name, grid);
        const run_result run = run_uflen({"input=" + path, "output=" + dir.file("auto.tif")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
        EXPECT_EQ(format_lines(run.err),
                  std::vector<std::string>{expected_taken(grid, *c.settled, *c.enc)});
        expect_identical_cells(
            {read_float_raster(dir.file("auto.tif")),
             lengths(dir, path, {std::string("format=") + c.enc->name}, "named")});
    }
}

TEST(EncodingTurnsEndToEnd, ParallelFlowFitsBoth) {
    scratch_directory dir;
    // E in 45degree (largest value 8), W in power2 (16): turned, the flow
    // stays parallel.
    const struct {
        const encoding *enc;
        int direction;
        const encoding *turned;
    } cases[] = {{&by45, 0, &taudem}, {&power2, 4, &whitebox}};
    for (const auto &[enc, direction, turned] : cases) {
        SCOPED_TRACE(enc->name);
        const direction_grid grid = plane_grid(*enc, direction);
        const std::string path = write_grid(dir, std::string("plane_") + enc->name, grid);
        const run_result run = run_uflen({"input=" + path, "output=" + dir.file("o.tif")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(turn_warnings(run.err),
                  std::vector<std::string>{expected_both(path, grid, *enc, *turned)});
    }
}

// A named format is read as named: no warning where its reading wins or
// neither does, a warning naming the other where the other wins.
TEST(EncodingTurnsEndToEnd, NamedFormatIsReadAsNamed) {
    scratch_directory dir;
    const direction_grid logan = read_direction_grid(UFLEN_FIXTURES "/logan_d8_taudem.tif");
    const std::string logan_45 = write_grid(dir, "logan45", recoded(logan, taudem, by45));
    const std::string plane = write_grid(dir, "plane", plane_grid(by45, 0));
    const struct {
        std::string input;
        const encoding *named;
        const encoding *other; // the reading that the warning names, or null
    } cases[] = {
        {UFLEN_FIXTURES "/logan_d8_taudem.tif", &by45, &taudem},
        {UFLEN_FIXTURES "/logan_d8_taudem.tif", &taudem, nullptr},
        {logan_45, &taudem, &by45},
        {plane, &by45, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + " " + c.named->name);
        const run_result run = run_uflen({"input=" + c.input, "output=" + dir.file("o.tif"),
                                          std::string("format=") + c.named->name});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("Flow direction format"), std::string::npos) << run.err;
        if (c.other == nullptr)
            EXPECT_EQ(turn_warnings(run.err), std::vector<std::string>{});
        else
            EXPECT_EQ(turn_warnings(run.err),
                      std::vector<std::string>{expected_named_warning(
                          c.input, read_direction_grid(c.input), *c.named, *c.other)});
    }
}

} // namespace

namespace {

// Steepest descent towards the centre of a cone, each direction written in
// `codes` (E, SE, S, SW, W, NW, N, NE); the centre holds `centre`.
std::vector<long> cone_directions(int rows, int cols, const std::vector<long> &codes, long centre) {
    const int row_step[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    const int col_step[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    const double mid_row = std::floor(rows / 2.0); // the centre cell
    const double mid_col = std::floor(cols / 2.0);
    auto height = [&](int row, int col) { return std::hypot(row - mid_row, col - mid_col); };
    std::vector<long> values;
    for (int row = 0; row < rows; row++)
        for (int col = 0; col < cols; col++) {
            int best = -1;
            double drop = 0.0;
            for (int k = 0; k < 8; k++) {
                const int r = row + row_step[k];
                const int c = col + col_step[k];
                if (r < 0 || r >= rows || c < 0 || c >= cols)
                    continue;
                const double slope =
                    (height(row, col) - height(r, c)) / (k % 2 ? std::sqrt(2.0) : 1.0);
                if (slope > drop + 1e-12) {
                    drop = slope;
                    best = k;
                }
            }
            values.push_back(best < 0 ? centre : codes[best]);
        }
    return values;
}

// A SAGA grid with its outlet coded -1, read under auto with and without -o
// (which makes every 0 a value without direction as 45degree): the check
// still sees SAGA's 0 for North and takes its encoding, which reads the -1
// as an outlet, with no warning.
TEST(SagaUnderAuto, WithOutletsFlagIsStillTaken) {
    scratch_directory dir;
    const std::string input = dir.file("saga.asc");
    write_ascii_grid(input, 30, 40, cone_directions(30, 40, {2, 3, 4, 5, 6, 7, 0, 1}, -1));
    for (const char *flag : {"-o", "--verbose"}) {
        SCOPED_TRACE(flag);
        const run_result run =
            run_binary({"input=" + input, "output=" + dir.file("o.tif"), "--overwrite", flag});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("Flow direction format taken to be SAGA's encoding"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("WARNING: Flow direction"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("gdal_edit.py -a_nodata 0"), std::string::npos) << run.err;
        // The cone drains into its centre, the outlet: the longest path
        // runs from the farthest corner.
        const float_raster out = read_float_raster(dir.file("o.tif"));
        EXPECT_GT(out.cells[15 * 40 + 20], 0.0f);
    }
}

} // namespace
