// The range of a raster: exact minimum and maximum over the non-null cells,
// the integer null for a raster without any, the same for every thread count.
#include "raster.h"
#include "raster_test_files.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <unistd.h>

using namespace raster_test;

namespace {

// One row of the expectation table, used both by the RangeTable cases and by the held-strip test,
// which compares the rows as well as the range.
struct range_case {
    const char *label;
    fixture raster;
    // Exact expected bounds after conversion to CELL; both are INT_MIN when the raster has no
    // valid cell.
    CELL min;
    CELL max;
    // Selects the .asc extension and the ASCII grid writer in place of GeoTIFF.
    bool ascii = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a parameter
// instead of its raw bytes.
void PrintTo(const range_case &test, std::ostream *out) { *out << test.label; }

// Builds a raster in memory by calling value(row, col) once per cell in row-major order. That
// order is relied on elsewhere: cell indexes are computed as row * cols + col, and a generator
// that draws random numbers gives the same raster for the same seed.
fixture filled(GDALDataType type, int rows, int cols, std::optional<double> nodata,
               const std::function<double(int, int)> &value,
               std::vector<std::string> options = {}) {
    fixture raster;
    raster.type = type;
    raster.rows = rows;
    raster.cols = cols;
    raster.nodata = nodata;
    raster.options = std::move(options);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col)
            raster.values.push_back(value(row, col));
    return raster;
}

// GDAL creation options for 16 by 16 blocks, the smallest tile size TIFF allows, so that rasters
// of a few dozen rows already span several blocks, including partly filled ones at the right and
// bottom edges.
const std::vector<std::string> small_tiles = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
                                              "COMPRESS=DEFLATE"};

// The held-strip test calls this again in its child processes, so the cases and their order must
// be the same on every call.
std::vector<range_case> range_cases() {
    std::vector<range_case> cases;
    cases.push_back(
        {"all_null", filled(GDT_Int16, 9, 7, -1.0, [](int, int) { return -1; }), INT_MIN, INT_MIN});
    cases.push_back({"one_cell_raster",
                     filled(GDT_Byte, 1, 1, std::nullopt, [](int, int) { return 42; }), 42, 42});
    // Row 30, column 17 lies in the second tile down and the second across, which is only 3
    // columns wide here. The other five tiles hold nothing but nulls and must not affect the
    // result.
    cases.push_back(
        {"one_valid_cell",
         filled(
             GDT_Int16, 37, 19, -32768.0,
             [](int r, int c) { return r == 30 && c == 17 ? -7 : -32768; }, small_tiles),
         -7, -7});
    // With all values below zero, a maximum that started from 0 would show up: the largest is -300
    // + 19 * 15 + 1 = -14.
    cases.push_back({"negative_values",
                     filled(GDT_Int16, 20, 30, std::nullopt,
                            [](int r, int c) { return -300 + r * 15 + c % 2; }),
                     -300, -14});
    // The values run from 0 to 128, and 0 is the nodata value, so the minimum is 1.
    cases.push_back(
        {"nodata_excluded",
         filled(
             GDT_Byte, 25, 25, 0.0, [](int r, int c) { return (r * 25 + c) % 129; }, small_tiles),
         1, 128});
    // The extremes sit in the first and last strips: -25 * 1000 + 0 = -25000 in row 0 and 24 *
    // 1000 + 2 = 24002 in row 49.
    cases.push_back({"one_row_strips",
                     filled(GDT_Int32, 50, 3, std::nullopt,
                            [](int r, int c) { return (r - 25) * 1000 + c; }, {"BLOCKYSIZE=1"}),
                     -25000, 24002});
    cases.push_back({"float_values_truncated",
                     filled(GDT_Float32, 6, 6, -9999.0,
                            [](int r, int c) {
                                // NaN counts as null in a float raster, just like the declared
                                // nodata value in the next row.
                                if (r == 0)
                                    return std::nan("");
                                if (r == 1)
                                    return -9999.0;
                                // Conversion to CELL drops the fraction towards zero: -2.75 gives
                                // -2, where rounding down would give -3, and 7.9 gives 7, where
                                // rounding to nearest would give 8.
                                return r == 2 && c == 2 ? -2.75 : (r == 5 && c == 5 ? 7.9 : 1.0);
                            }),
                     -2, 7});
    // The nodata value 4294967295 does not fit a CELL, so it has to be recognised as null rather
    // than rejected as too large. The valid 2147483647 is exactly INT_MAX and must still be
    // accepted.
    cases.push_back({"uint32_largest_cell",
                     filled(GDT_UInt32, 4, 4, 4294967295.0,
                            [](int r, int c) {
                                return r == 3 && c == 3 ? 2147483647.0
                                                        : (r == 0 ? 4294967295.0 : 5.0);
                            }),
                     5, 2147483647});
    // Without nodata, INT_MIN is the integer null and counts as no value.
    cases.push_back({"int32_min_is_null",
                     filled(GDT_Int32, 3, 3, std::nullopt,
                            [](int r, int c) { return r == 0 && c == 0 ? -2147483648.0 : r - c; }),
                     -2, 2});
    // Column 0 is null, so the bounds come from columns 1 to 4: 0 * 1 - 20 = -20 and 11 * 4 - 20 =
    // 24.
    cases.push_back({"ascii_grid",
                     filled(GDT_Int32, 12, 5, -9999.0,
                            [](int r, int c) { return c == 0 ? -9999 : r * c - 20; }),
                     -20, 24, true});

    // The mask hides cells whose values would otherwise be the extremes.
    range_case masked{"mask_respected",
                      filled(
                          GDT_Int32, 40, 33, std::nullopt,
                          [](int r, int c) {
                              // This condition must stay the same as the one that fills the mask
                              // below; otherwise a value of plus or minus 1000000000 becomes
                              // visible and replaces the expected 10 and 99.
                              if ((r + c) % 7 == 0)
                                  return (r % 2 != 0) ? -1000000000.0 : 1000000000.0;
                              return 10.0 + (r * 33 + c) % 90;
                          },
                          small_tiles),
                      10, 99};
    // Row-major like the values; 0 hides a cell and 255 shows it.
    for (int row = 0; row < 40; ++row)
        for (int col = 0; col < 33; ++col)
            masked.raster.mask.push_back((row + col) % 7 == 0 ? 0 : 255);
    cases.push_back(masked);
    return cases;
}

// GoogleTest creates a new fixture object for each parameter, so cases do not share a scratch_
// member.
class RangeTable : public testing::TestWithParam<range_case> {
  protected:
    scratch_directory scratch_;
};

// Writes the case to disk in its format, reads the range back through the library, where 1 means
// success, and compares both bounds exactly.
TEST_P(RangeTable, ExactOverNonNullCells) {
    const range_case &test = GetParam();
    const std::string path =
        scratch_.file(std::string(test.label) + (test.ascii ? ".asc" : ".tif"));
    if (test.ascii)
        write_ascii_grid(path, test.raster);
    else
        write_geotiff(path, test.raster);
    Range range{};
    ASSERT_EQ(Rast_read_range(path.c_str(), "", &range), 1);
    CELL min = 0;
    CELL max = 0;
    Rast_get_range_min_max(&range, &min, &max);
    EXPECT_EQ(min, test.min);
    EXPECT_EQ(max, test.max);
}

INSTANTIATE_TEST_SUITE_P(Rasters, RangeTable, testing::ValuesIn(range_cases()),
                         [](const testing::TestParamInfo<range_case> &param_info) {
                             // The label becomes part of the test name, so it must be unique and
                             // contain only letters, digits and underscores.
                             return param_info.param.label;
                         });

// Many blocks with random values and nulls, checked against a plain scan of
// the values, under several thread counts.
TEST(Range, SameForEveryThreadCountOnManyBlocks) {
    scratch_directory scratch;
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-5000000, 5000000);
    fixture raster = filled(
        GDT_Int32, 301, 211, -1.0,
        [&](int, int) {
            // Multiples of 11 become nodata, and a drawn -1 equals the nodata value as well, so it
            // is null too.
            const int drawn = value(random);
            return drawn % 11 == 0 ? -1.0 : static_cast<double>(drawn);
        },
        small_tiles);
    // Starting from the opposite extremes lets the first valid cell replace both bounds.
    CELL expected_min = INT_MAX;
    CELL expected_max = INT_MIN;
    for (std::size_t i = 0; i < raster.values.size(); ++i) {
        const int cell = expected_cell(raster, i);
        // INT_MIN marks a null cell; without this check it would become the minimum.
        if (cell != INT_MIN) {
            expected_min = std::min(expected_min, cell);
            expected_max = std::max(expected_max, cell);
        }
    }
    const std::string path = scratch.file("many_blocks.tif");
    write_geotiff(path, raster);

    const int saved_threads = omp_get_max_threads();
    // The 301 by 211 raster has 19 * 14 = 266 tiles to share out, and all three runs are held to
    // the same serial scan.
    for (int threads : {1, 3, 16}) {
        omp_set_num_threads(threads);
        Range range{};
        ASSERT_EQ(Rast_read_range(path.c_str(), "", &range), 1);
        CELL min = 0;
        CELL max = 0;
        Rast_get_range_min_max(&range, &min, &max);
        EXPECT_EQ(min, expected_min) << threads << " threads, seed " << seed;
        EXPECT_EQ(max, expected_max) << threads << " threads, seed " << seed;
    }
    omp_set_num_threads(saved_threads);
}

// Cells that cannot be read make the range fail (the caller reports it); the
// run goes on.
TEST(Range, UnreadableCellsGiveAFailure) {
    scratch_directory scratch;
    Range range{};
    EXPECT_LT(Rast_read_range(scratch.file("missing.tif").c_str(), "", &range), 0);

    // The values stay below 30011 and so fit Int16, and they vary from cell to cell, which leaves
    // DEFLATE little repetition to shrink.
    fixture raster = filled(
        GDT_Int16, 64, 64, std::nullopt,
        [](int r, int c) { return (r * 7919 + c * 104729) % 30011; }, small_tiles);
    const std::string path = scratch.file("cut.tif");
    write_geotiff(path, raster);
    const std::string bytes = file_bytes(path);
    // Keep the header and directory, lose the tail of the tile data.
    std::filesystem::resize_file(path, bytes.size() * 3 / 5);
    EXPECT_LT(Rast_read_range(path.c_str(), "", &range), 0);
}

// A UInt32 raster with one value beyond the cell range, at row 33, column 5.
void write_value_beyond_cell_range(const std::string &path) {
    // 3000000000 fits UInt32 but exceeds INT_MAX. Within its tile the cell is at row 1, column 5,
    // so a message naming row 33 shows that the position was converted to raster coordinates.
    write_geotiff(path, filled(
                            GDT_UInt32, 40, 40, std::nullopt,
                            [](int r, int c) { return r == 33 && c == 5 ? 3000000000.0 : 1.0; },
                            small_tiles));
}

TEST(RangeDeathTest, ValueBeyondCellRangeEndsTheRun) {
    // The threadsafe style starts the test binary afresh for the child instead of only forking,
    // since a forked child would lack the OpenMP worker threads of its parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_directory scratch("range_uint32");
    const std::string path = scratch.file("big_uint32.tif");
    // The child runs the test body again from the top; the parent has already written the file, so
    // the child only works out the same path.
    if (!scratch.in_death_test_child())
        write_value_beyond_cell_range(path);
    EXPECT_EXIT(
        {
            Range range{};
            Rast_read_range(path.c_str(), "", &range);
        },
        testing::ExitedWithCode(1), "big_uint32\\.tif.*3000000000.*row 33, column 5");
}

// A raster open for reading whose rows fit one strip gets its range from the
// strip that its rows are then read from: the same range as a pass over the
// file, nulls and mask respected, and the rows after it unchanged. Opening
// sets the region, so each check runs in a child of its own.
TEST(HeldStripRangeDeathTest, SameRangeAndRowsAsFromTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child repeats this loop until it reaches its own death test, which GoogleTest identifies
    // by its running count within the test.
    for (const range_case &test : range_cases()) {
        SCOPED_TRACE(test.label);
        // The label keeps directories of different cases apart, while parent and child arrive at
        // the same name.
        scratch_directory scratch(std::string("held_") + test.label);
        const std::string path =
            scratch.file(std::string(test.label) + (test.ascii ? ".asc" : ".tif"));
        if (!scratch.in_death_test_child()) {
            if (test.ascii)
                write_ascii_grid(path, test.raster);
            else
                write_geotiff(path, test.raster);
        }
        // Failed expectations inside the child would not reach the parent, so the exit code
        // carries the outcome: 2 for a failed range read, 3 for wrong bounds, 4 for a wrong cell,
        // 0 for success. The raster must be opened before the range is read, or no strip would be
        // held.
        EXPECT_EXIT(
            {
                const int descriptor = Rast_open_old(path.c_str(), "");
                Range range{};
                CELL min = 0;
                CELL max = 0;
                if (Rast_read_range(path.c_str(), "", &range) != 1)
                    _exit(2);
                Rast_get_range_min_max(&range, &min, &max);
                if (min != test.min || max != test.max)
                    _exit(3);
                std::vector<CELL> row(static_cast<std::size_t>(test.raster.cols));
                for (int r = 0; r < test.raster.rows; ++r) {
                    // Rows are read only after the range, so a range pass that altered the held
                    // cells would be noticed here.
                    Rast_get_c_row(descriptor, row.data(), r);
                    for (int c = 0; c < test.raster.cols; ++c)
                        if (row[c] !=
                            expected_cell(test.raster,
                                          static_cast<std::size_t>(r) * test.raster.cols + c))
                            _exit(4);
                }
                _exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// Expects the same exit code and message as RangeDeathTest, now with the raster already open when
// the range is requested.
TEST(HeldStripRangeDeathTest, ValueBeyondCellRangeEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_directory scratch("held_uint32");
    const std::string path = scratch.file("big_uint32.tif");
    if (!scratch.in_death_test_child())
        write_value_beyond_cell_range(path);
    EXPECT_EXIT(
        {
            Rast_open_old(path.c_str(), "");
            Range range{};
            Rast_read_range(path.c_str(), "", &range);
        },
        testing::ExitedWithCode(1), "big_uint32\\.tif.*3000000000.*row 33, column 5");
}

} // namespace
