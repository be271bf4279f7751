// Reading rows: every kind of input raster comes back exactly, with its nulls,
// in order and out of order, across strip boundaries; cell types, the region,
// and the null setters.
#include "raster.h"
#include "raster_private.h"
#include "raster_test_files.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace raster_test;

namespace {

// Strips of one block row each, so that the tiny rasters span several strips.
class RowsTest : public testing::Test {
  protected:
    // The limits are set through free functions, so they outlast the fixture object. The old
    // values are saved before the new ones go in, because TearDown has nothing else from which to
    // restore them.
    void SetUp() override {
        saved_ = korvane_raster::get_strip_limits();
        korvane_raster::set_strip_limits({1, std::size_t{1} << 20});
    }
    // GoogleTest calls this even after a failed ASSERT has ended the test body, so small strips do
    // not leak into later tests of the same process.
    void TearDown() override { korvane_raster::set_strip_limits(saved_); }

    // A new fixture object is built for each test, so each test writes into its own directory and
    // file names need to be unique only within one test.
    scratch_directory scratch_;

  private:
    korvane_raster::strip_limits saved_{};
};

// Row-major order: cell (row, col) lands at index row * grid_cols + col, the index that the tests
// later hand to expected_cell. Changing the loop order here would break that pairing.
std::vector<double> values_of(const std::function<double(int, int)> &value) {
    std::vector<double> values;
    for (int row = 0; row < grid_rows; ++row)
        for (int col = 0; col < grid_cols; ++col)
            values.push_back(value(row, col));
    return values;
}

// The table fills these by position, so the order of the fields matters: a lone true after the
// options sets with_mask, and false, true sets ascii. The three flags come last because their
// defaults let most entries leave them out.
struct round_trip_case {
    // Serves as the test's name and as the stem of its file.
    const char *label;
    GDALDataType type;
    // An empty optional leaves the raster without a declared nodata value, which differs from
    // declaring 0, as the mask_and_nodata case does.
    std::optional<double> nodata;
    std::function<double(int, int)> value;
    std::vector<std::string> options; // GeoTIFF layout
    bool with_mask = false;
    bool ascii = false;
    bool signed_bytes = false;
};

// Every fifth cell holds the nodata value, where there is one.
double with_holes(double nodata, double value, int row, int col) {
    // The holes fall at row-major indices 3, 8, 13 and so on, so the first is row 0, column 3.
    // Inside the table the nodata given here must equal the case's nodata field, or the holes
    // would be plain data.
    return (row * grid_cols + col) % 5 == 3 ? nodata : value;
}

// Blocks of 16 rows put block boundaries between rows 15 and 16 and between rows 31 and 32. With
// one block row to a strip, these are strip boundaries as well.
const std::vector<std::string> tiled = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
                                        "COMPRESS=DEFLATE"};
// Without TILED, BLOCKYSIZE gives the rows of a TIFF strip, so here a new block begins at rows 0,
// 3, 6 and so on.
const std::vector<std::string> striped = {"BLOCKYSIZE=3", "COMPRESS=LZW"};

std::vector<round_trip_case> round_trip_cases() {
    return {
        {"byte_nodata_255", GDT_Byte, 255.0,
         [](int r, int c) { return with_holes(255, (r * 7 + c * 3) % 129, r, c); }, tiled},
        {"int16_nodata_min", GDT_Int16, -32768.0,
         [](int r, int c) { return with_holes(-32768, (r * 131 - c * 977) % 32000, r, c); },
         striped},
        // Without nodata every value is data, up to the extremes of CELL;
        // INT_MIN itself is the integer null.
        {"int32_without_nodata", GDT_Int32, std::nullopt,
         [](int r, int c) {
             // The largest CELL value must come back as data and not be clipped or taken for a
             // null.
             if (r == 0 && c == 0)
                 return 2147483647.0;
             // One above INT_MIN, the smallest value that is still data.
             if (r == 0 && c == 1)
                 return -2147483647.0;
             if (r == 0 && c == 2)
                 return -2147483648.0;
             // The factor takes the values from about minus 18 million in row 0 through zero at
             // row 18 to positive ones, so both signs are covered well inside the range of CELL.
             return (r - 18) * 1000003.0 + c;
         },
         tiled},
        {"per_dataset_mask", GDT_Int16, std::nullopt, [](int r, int c) { return r * 100 + c; },
         tiled, true},
        {"mask_and_nodata", GDT_UInt16, 0.0,
         [](int r, int c) { return with_holes(0, r + c + 1, r, c); }, striped, true},
        {"ascii_grid",
         GDT_Int32,
         -9999.0,
         [](int r, int c) { return with_holes(-9999, r * 10 - c, r, c); },
         {},
         false,
         true},
        {"uint32_nodata_out_of_cell_range", GDT_UInt32, 4294967295.0,
         [](int r, int c) {
             // The nodata value is too large for a signed 32-bit cell, so it can come back only as
             // a null. The largest CELL value at row 1, column 1 probes the upper end of what
             // still fits.
             return with_holes(4294967295.0, r == 1 && c == 1 ? 2147483647.0 : r * c, r, c);
         },
         tiled},
        {"int64_values_in_range", GDT_Int64, -1.0,
         [](int r, int c) { return with_holes(-1, (r - 20) * 100000000.0 + c, r, c); }, tiled},
        {"signed_bytes", GDT_Byte, -128.0,
         [](int r, int c) { return with_holes(-128, (r * 5 + c) % 200 - 100, r, c); }, tiled, false,
         false, true},
        // Floating-point rows read as CELL are truncated toward zero; NaN is null.
        {"float32_truncated", GDT_Float32, -9999.0,
         [](int r, int c) {
             // A whole column of NaN, beside the declared nodata of -9999, gives this case two
             // kinds of null cell.
             if (c == 4)
                 return std::nan("");
             // The formula gives -2.75 at row 17, column 0. Truncation toward zero makes that -2,
             // where rounding down would give -3, so the negative rows tell the two apart.
             return with_holes(-9999, (r - 18) * 2.75 + c * 0.5, r, c);
         },
         striped},
    };
}

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const round_trip_case &test, std::ostream *out) { *out << test.label; }

// Takes the one-block-row strips and the scratch directory from RowsTest and adds the case as the
// parameter.
class RoundTrip : public RowsTest, public testing::WithParamInterface<round_trip_case> {};

// The expected cells are computed from the fixture in memory and not from a second read of the
// file, so an error in reading cannot cancel itself out.
TEST_P(RoundTrip, RowsAndNullsComeBackExactlyInAnyOrder) {
    const round_trip_case &test = GetParam();
    fixture raster;
    raster.type = test.type;
    raster.nodata = test.nodata;
    raster.values = values_of(test.value);
    raster.options = test.options;
    raster.signed_bytes = test.signed_bytes;
    // The mask stays empty unless the case asks for one. Where it exists, 0 marks a cell as
    // invalid and 255 as valid: row 0, column 0 is masked out and row 0, column 1 is kept.
    if (test.with_mask)
        for (int row = 0; row < grid_rows; ++row)
            for (int col = 0; col < grid_cols; ++col)
                raster.mask.push_back((row + col) % 4 == 0 ? 0 : 255);
    const std::string path =
        scratch_.file(std::string(test.label) + (test.ascii ? ".asc" : ".tif"));
    if (test.ascii)
        write_ascii_grid(path, raster);
    else
        write_geotiff(path, raster);

    // Opening the raster also sets the region, so the sizes checked next come from the file. They
    // are asserted because row_cells is sized by grid_cols and a wider region would not fit it.
    const int fd = Rast_open_old(path.c_str(), "");
    ASSERT_EQ(Rast_window_rows(), grid_rows);
    ASSERT_EQ(Rast_window_cols(), grid_cols);
    std::vector<CELL> row_cells(grid_cols);
    // Forward, then backward and skipping about, which rereads strips.
    std::vector<int> order;
    // An upper bound for the forward pass, the half pass back and the six extra rows. It only
    // saves reallocations.
    order.reserve(static_cast<size_t>(grid_rows) * 2);
    for (int row = 0; row < grid_rows; ++row)
        order.push_back(row);
    // Going back two rows at a time enters each earlier strip from its end.
    for (int row = grid_rows - 1; row >= 0; row -= 2)
        order.push_back(row);
    // Rows 16 and 15 lie on the two sides of a 16-row block boundary and row 32 opens the next
    // block, so neighbouring requests need different strips. The grid must have at least 37 rows
    // for row 36 to exist.
    for (int row : {17, 0, 36, 16, 15, 32})
        order.push_back(row);
    for (int row : order) {
        Rast_get_c_row(fd, row_cells.data(), row);
        for (int col = 0; col < grid_cols; ++col)
            ASSERT_EQ(row_cells[col],
                      expected_cell(raster, static_cast<std::size_t>(row) * grid_cols + col))
                << test.label << " row " << row << " column " << col;
    }
    Rast_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](const testing::TestParamInfo<round_trip_case> &param_info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // refuses duplicates, which limits what a label may be.
                             return param_info.param.label;
                         });

TEST_F(RowsTest, CellTypeFollowsTheBandType) {
    const std::vector<std::pair<GDALDataType, RASTER_MAP_TYPE>> cases = {
        {GDT_Byte, CELL_TYPE},   {GDT_UInt16, CELL_TYPE},   {GDT_Int16, CELL_TYPE},
        {GDT_UInt32, CELL_TYPE}, {GDT_Int32, CELL_TYPE},    {GDT_Int64, CELL_TYPE},
        {GDT_UInt64, CELL_TYPE}, {GDT_Float32, FCELL_TYPE}, {GDT_Float64, DCELL_TYPE},
    };
    for (const auto &[type, expected] : cases) {
        fixture raster;
        raster.type = type;
        raster.values = values_of([](int r, int c) { return r + c; });
        // The type's name keeps the files of the nine turns apart in the one scratch directory.
        const std::string path = scratch_.file(std::string(GDALGetDataTypeName(type)) + ".tif");
        write_geotiff(path, raster);
        const int fd = Rast_open_old(path.c_str(), "");
        // EXPECT and not ASSERT, so one wrong type does not hide the others and the raster is
        // closed on each turn.
        EXPECT_EQ(Rast_get_map_type(fd), expected) << GDALGetDataTypeName(type);
        Rast_close(fd);
    }
}

TEST_F(RowsTest, RegionIsTheGridOfTheFirstRaster) {
    fixture raster;
    raster.values = values_of([](int r, int c) { return r * c; });
    const std::string path = scratch_.file("grid.tif");
    write_geotiff(path, raster);
    const int fd = Rast_open_old(path.c_str(), "");
    Cell_head region{};
    Rast_get_window(&region);
    EXPECT_EQ(region.rows, grid_rows);
    EXPECT_EQ(region.cols, grid_cols);
    // The two resolutions differ on purpose: swapping east-west with north-south would show here.
    EXPECT_DOUBLE_EQ(region.ew_res, 30.0);
    EXPECT_DOUBLE_EQ(region.ns_res, 20.0);
    EXPECT_DOUBLE_EQ(region.west, 500000.0);
    EXPECT_DOUBLE_EQ(region.east, 500000.0 + 30.0 * grid_cols);
    EXPECT_DOUBLE_EQ(region.north, 4100000.0);
    // Rows run southward, so the south edge is the north edge less 20 for each row.
    EXPECT_DOUBLE_EQ(region.south, 4100000.0 - 20.0 * grid_rows);
    Rast_close(fd);
    // The region outlives the raster that set it.
    EXPECT_EQ(Rast_window_rows(), grid_rows);
}

TEST(NullValues, IntegerNullIsTheSmallestInt) {
    std::vector<CELL> cells(7, 5);
    // The write starts one cell in and ends one cell before the end, so the two fives left over
    // show that neither neighbour was touched.
    Rast_set_c_null_value(cells.data() + 1, 5);
    EXPECT_EQ(cells, (std::vector<CELL>{5, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 5}));
    CELL one = 0;
    Rast_set_null_value(&one, 1, CELL_TYPE);
    EXPECT_EQ(one, INT_MIN);
}

TEST(NullValues, FloatingPointNullIsNaNAndTouchesOnlyTheGivenCells) {
    std::vector<FCELL> floats(4, 1.5f);
    Rast_set_null_value(floats.data() + 1, 2, FCELL_TYPE);
    EXPECT_EQ(floats[0], 1.5f);
    // NaN compares unequal even to itself, so these cells need isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(floats[1]) && std::isnan(floats[2]));
    EXPECT_EQ(floats[3], 1.5f);
    std::vector<DCELL> doubles(3, 2.5);
    Rast_set_null_value(doubles.data(), 3, DCELL_TYPE);
    for (DCELL value : doubles)
        EXPECT_TRUE(std::isnan(value));
}

TEST(NullValues, SetFromManyThreadsAtOnce) {
    // Each thread nulls the cells of its own rows, as the module's null marking does.
    const int rows = 512;
    const int cols = 257;
    // Each cell starts as an ordinary number, so a missed null and a stray one both show.
    std::vector<FCELL> grid(static_cast<std::size_t>(rows) * cols, 3.0f);
#pragma omp parallel for schedule(dynamic, 1) num_threads(8)
    // Even rows null columns 0, 2, up to 256 and odd rows 1, 3, up to 255, so each thread writes
    // between cells that must keep their value.
    for (int row = 0; row < rows; ++row)
        for (int col = row % 2; col < cols; col += 2)
            Rast_set_null_value(&grid[static_cast<std::size_t>(row) * cols + col], 1, FCELL_TYPE);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            const FCELL value = grid[static_cast<std::size_t>(row) * cols + col];
            // Repeats the start and step of the writing loop. In row 1, column 0 gives -1 % 2,
            // which is -1 in C++, so that cell counts as untouched.
            if ((col - row % 2) % 2 == 0 && col >= row % 2)
                ASSERT_TRUE(std::isnan(value)) << row << "," << col;
            else
                ASSERT_EQ(value, 3.0f) << row << "," << col;
        }
}

} // namespace

namespace {

// A reader of some rows reads nothing beyond them: in a raster of one-row
// strips whose row 20 cannot be decoded, rows 0 to 19 read back exactly,
// though under the default limits the strip that holds row 0 would be the
// whole raster, row 20 included.
TEST(ReadRows, StripsStopAtTheRowsThatAreRead) {
    // This test is built on TEST and not on RowsTest, because the small strips of that fixture
    // would keep row 20 out of the way by themselves.
    scratch_directory scratch;
    const std::string path = scratch.file("one_row_strips.tif");
    fixture raster;
    raster.type = GDT_Byte;
    raster.values = values_of([](int row, int col) { return (row * 3 + col) % 8 + 1; });
    // One row to a block confines the damage done below to row 20.
    raster.options = {"BLOCKYSIZE=1", "COMPRESS=DEFLATE"};
    write_geotiff(path, raster);
    long offset = 0;
    {
        GDALDataset *dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER);
        ASSERT_NE(dataset, nullptr);
        // The GTiff driver reports where a block starts under this name, with the block's column
        // first and its row second. As blocks are one row high, block row 20 is raster row 20.
        const char *item = dataset->GetRasterBand(1)->GetMetadataItem("BLOCK_OFFSET_0_20", "TIFF");
        ASSERT_NE(item, nullptr);
        offset = std::atol(item);
        // The item belongs to the dataset, so its number is taken before this call. The dataset is
        // closed before the file is changed underneath it.
        GDALClose(dataset);
    }
    // Mode r+b changes bytes in place. Mode wb would empty the file first.
    FILE *file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, offset, SEEK_SET);
    const unsigned char garbage[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    std::fwrite(garbage, 1, sizeof garbage, file);
    std::fclose(file);

    const int descriptor = Rast_open_old(path.c_str(), "");
    // The end is exclusive: 20 is the first row that is not read. The call comes before the first
    // row is fetched, since it has to limit the strip that fetch loads.
    Rast_set_read_rows(descriptor, 0, 20);
    std::vector<CELL> cells(grid_cols);
    for (int row = 0; row < 20; ++row) {
        Rast_get_c_row(descriptor, cells.data(), row);
        for (int col = 0; col < grid_cols; ++col)
            ASSERT_EQ(cells[col],
                      expected_cell(raster, static_cast<std::size_t>(row * grid_cols + col)))
                << "row " << row << ", column " << col;
    }
    Rast_close(descriptor);
}

} // namespace
