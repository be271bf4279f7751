// Writing rasters: values, nulls and georeferencing come back exactly; the
// creation options reach the driver; drivers that only copy work; title and
// history are readable; a run that fails leaves no trace and no damage.
#include "gis.h"
#include "raster.h"
#include "raster_private.h"
#include "raster_test_files.h"

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <ogr_spatialref.h>

#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace raster_test;

namespace {

// The parser's --overwrite, once per process (the parser keeps it).
void allow_overwrite() {
    // The lambda runs at the first call and later calls reuse its result. The arguments are static
    // arrays because argv needs writable characters, and they stay valid after the lambda has
    // returned.
    static const bool parsed = [] {
        G_gisinit("test_raster_output");
        static char program[] = "test_raster_output";
        static char overwrite[] = "--overwrite";
        char *argv[] = {program, overwrite, nullptr};
        return G_parser(2, argv) == 0;
    }();
    // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(parsed);
}

// Sets an environment variable for the life of the object.
class scoped_environment {
  public:
    // The old value is copied into a string at once, because setenv may invalidate the pointer
    // that getenv returned. An empty optional means the variable was not set, which is different
    // from set to an empty text.
    scoped_environment(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        if (old != nullptr)
            old_ = old;
        setenv(name, value, 1);
    }
    ~scoped_environment() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Small tiles and strips of one block row: the tiny outputs span several strips.
const char *const small_tiles =
    "TILED=YES BLOCKXSIZE=16 BLOCKYSIZE=16 COMPRESS=DEFLATE PREDICTOR=3";

// Saves the strip limits in force and puts them back at the end of the scope, so that later tests
// in the same process write with the usual ones. It has to be alive before Rast_open_new, where
// the strips of a raster are sized.
class scoped_small_strips {
  public:
    scoped_small_strips() : saved_(korvane_raster::get_strip_limits()) {
        korvane_raster::set_strip_limits({1, std::size_t{1} << 20});
    }
    ~scoped_small_strips() { korvane_raster::set_strip_limits(saved_); }

  private:
    korvane_raster::strip_limits saved_;
};

// Opens an input on the shared grid, which sets the region.
void open_grid_input(const scratch_directory &scratch) {
    fixture input;
    for (int row = 0; row < grid_rows; ++row)
        for (int col = 0; col < grid_cols; ++col)
            input.values.push_back(row + col);
    const std::string path = scratch.file("in.tif");
    // Several cases call this more than once on the same directory, partly from children that
    // follow one another; the input is written by the first and reused by the rest.
    if (!std::filesystem::exists(path))
        write_geotiff(path, input);
    // The raster can be closed at once: the region it set stays in force for the outputs that
    // follow.
    Rast_close(Rast_open_old(path.c_str(), ""));
}

// Lengths as the module writes them: values of every magnitude, zeros and nulls.
std::vector<FCELL> float_grid() {
    std::vector<FCELL> cells;
    for (int row = 0; row < grid_rows; ++row)
        for (int col = 0; col < grid_cols; ++col) {
            // The null test comes first, so index 44, which meets both conditions (44 % 7 is 2, 44
            // % 11 is 0), is a null and not a zero. Other cells take a power of 1.37, negative at
            // multiples of 3: index 3 starts from -1.37^3, to which a small term for the column is
            // added.
            const int index = row * grid_cols + col;
            if (index % 7 == 2)
                cells.push_back(std::numeric_limits<FCELL>::quiet_NaN());
            else if (index % 11 == 0)
                cells.push_back(0.0f);
            else
                cells.push_back(
                    static_cast<FCELL>(std::pow(1.37, index % 40) * (index % 3 == 0 ? -1.0 : 1.0)) +
                    1.0e-3f * static_cast<FCELL>(col));
        }
    return cells;
}

// Writes the first `rows` rows and closes the raster without committing it, so the caller still
// has to store the metadata and commit. With `rows` below grid_rows the rest of the raster is
// never written.
void write_rows(const char *name, RASTER_MAP_TYPE type, const void *cells, RASTER_MAP_TYPE row_type,
                int rows = grid_rows) {
    // The stride follows the type of the rows handed in, not that of the raster: for DCELL rows,
    // row 2 starts 2 * grid_cols * sizeof(DCELL) bytes into `cells`, even when the raster itself
    // is of another type.
    const std::size_t row_bytes =
        static_cast<std::size_t>(grid_cols) * (row_type == CELL_TYPE    ? sizeof(CELL)
                                               : row_type == FCELL_TYPE ? sizeof(FCELL)
                                                                        : sizeof(DCELL));
    const int fd = Rast_open_new(name, type);
    for (int row = 0; row < rows; ++row)
        Rast_put_row(
            fd, static_cast<const std::byte *>(cells) + static_cast<std::size_t>(row) * row_bytes,
            row_type);
    Rast_close(fd);
}

// Stores a history and commits the new raster, as a module does last.
void store_history(const char *name) {
    // The calls build on each other: the short history fills the record, the command is added to
    // it, and only then is it written under the raster's name.
    History history;
    Rast_short_history(name, "raster", &history);
    Rast_command_history(&history);
    Rast_write_history(name, &history);
    // The commit is what puts the raster under its final name. It needs a raster that is closed
    // already, and metadata stored before it goes in with the raster.
    Rast_commit_new_raster(name);
}

// A complete new raster: its rows, then its history.
void write_raster(const char *name, RASTER_MAP_TYPE type, const void *cells,
                  RASTER_MAP_TYPE row_type, int rows = grid_rows) {
    write_rows(name, type, cells, row_type, rows);
    store_history(name);
}

// Checks a file through GDAL alone, without the module's own reading code, so that an error made
// alike in writing and reading cannot hide. Its ASSERTs end this helper, not the calling test.
void expect_same_floats(const std::vector<FCELL> &expected, const std::string &path) {
    dataset_ptr dataset = open_dataset(path);
    ASSERT_TRUE(dataset);
    GDALRasterBand *band = dataset->GetRasterBand(1);
    ASSERT_EQ(band->GetRasterDataType(), GDT_Float32);
    const int cols = band->GetXSize();
    const int rows = band->GetYSize();
    // The size is checked before the read, because the buffer is made for expected.size() cells
    // and RasterIO fills cols * rows of them.
    ASSERT_EQ(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), expected.size());
    std::vector<FCELL> read(expected.size());
    ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, cols, rows, read.data(), cols, rows, GDT_Float32, 0, 0,
                             nullptr),
              CE_None);
    // Nulls as the file marks them: NaN, or the band's numeric nodata (an
    // ASCII grid's -9999).
    int has_nodata = FALSE;
    // Without a nodata value has_nodata stays FALSE and the returned number means nothing, so NaN
    // is then taken as the null mark.
    const double nodata = band->GetNoDataValue(&has_nodata);
    const float null_value = has_nodata ? static_cast<float>(nodata) : std::nanf("");
    // Values are compared by their bits, since == would accept -0.0 for 0.0. A null only has to be
    // a null: which NaN pattern the file holds does not matter.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::isnan(expected[i]))
            ASSERT_TRUE(std::isnan(null_value) ? std::isnan(read[i]) : read[i] == null_value)
                << "cell " << i;
        else
            ASSERT_EQ(std::bit_cast<std::uint32_t>(read[i]),
                      std::bit_cast<std::uint32_t>(expected[i]))
                << "cell " << i;
    }
}

// SetUp gives each test a region before its body runs, without which no output can be opened. It
// also explains the in.tif that the tests expect in their directory listings.
class OutputTest : public testing::Test {
  protected:
    void SetUp() override { open_grid_input(scratch_); }
    scratch_directory scratch_;
};

TEST_F(OutputTest, FloatRasterReadsBackBitExactOnTheInputGrid) {
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("lengths.tif");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);

    expect_same_floats(cells, out);
    dataset_ptr dataset = open_dataset(out);
    double transform[6];
    ASSERT_EQ(dataset->GetGeoTransform(transform), CE_None);
    // The six numbers are compared with no tolerance: the output must carry the very doubles of
    // the input's grid.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(transform[i], grid_transform[i]) << i;
    OGRSpatialReference expected_crs;
    ASSERT_EQ(expected_crs.importFromEPSG(grid_epsg), OGRERR_NONE);
    ASSERT_NE(dataset->GetSpatialRef(), nullptr);
    // IsSame compares the meaning of the two systems, so the file may describe its own in
    // different words.
    EXPECT_TRUE(dataset->GetSpatialRef()->IsSame(&expected_crs));
    int has_nodata = FALSE;
    // The call fills has_nodata as a side effect, so the check of the flag has to come after it.
    EXPECT_TRUE(std::isnan(dataset->GetRasterBand(1)->GetNoDataValue(&has_nodata)));
    EXPECT_TRUE(has_nodata);
    // The full listing also rules out sidecars and temporary files left beside the raster.
    EXPECT_EQ(scratch_.listing(), (std::vector<std::string>{"in.tif", "lengths.tif"}));
}

TEST_F(OutputTest, ManyStripsWithAPartialLastOne) {
    // Both settings must be in place before the raster is opened. With 37 rows and strips of one
    // block row of 16, the strips hold 16, 16 and 5 rows.
    scoped_small_strips strips;
    scoped_environment options("KORVANE_CREATE_OPTIONS", small_tiles);
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("strips.tif");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    expect_same_floats(cells, out);
    int block_cols = 0;
    int block_rows = 0;
    open_dataset(out)->GetRasterBand(1)->GetBlockSize(&block_cols, &block_rows);
    // Blocks of 16 rows confirm that the options took effect; with the default of 256 the whole
    // grid would fit in one block row and the test would prove nothing.
    EXPECT_EQ(block_rows, 16);
}

// A raster of one column in blocks of 256 x 256 takes 256 cells a row in its
// strips: they are sized by those, within the strip cap, and the cells come
// back exact.
TEST_F(OutputTest, StripsOfANarrowRasterAreSizedByTheirBlocks) {
    const int rows = 300000;
    // Replaces the region that SetUp took from the input by one of 300000 rows and a single
    // column, with null for the two last arguments: this raster has no georeferencing to check.
    Rast_set_memory_region("column", rows, 1, nullptr, nullptr);
    const std::string out = scratch_.file("column.tif");
    const int fd = Rast_open_new(out.c_str(), FCELL_TYPE);
    // A reference into the open raster's own record, read only before Rast_close below.
    const korvane_raster::output_strips &strips = korvane_raster::descriptor_of(fd, "test").out;
    ASSERT_TRUE(strips.by_blocks);
    EXPECT_EQ(strips.block_cols, 256);
    // One block across of 256 columns and 4 bytes a cell makes 1024 bytes a row, 307200000 bytes
    // for all rows. Counted by the one real column it would be 4 bytes a row, and a strip sized
    // that way would take 256 times the memory meant for it.
    const std::size_t strip_bytes = static_cast<std::size_t>(strips.strip_rows) *
                                    static_cast<std::size_t>(strips.blocks_across) *
                                    static_cast<std::size_t>(strips.block_cols) * strips.cell_bytes;
    EXPECT_LE(strip_bytes, korvane_raster::get_strip_limits().cap_bytes);
    // Fewer rows than the raster has, so the cells really pass through more than one strip.
    EXPECT_LT(strips.strip_rows, rows);
    std::vector<FCELL> cells(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        // All these values are exact in single precision: row numbers are below 2^24 and halving
        // loses no bits, so the comparison at the end can go by bits.
        cells[static_cast<std::size_t>(row)] =
            row % 7 == 2 ? std::numeric_limits<FCELL>::quiet_NaN() : static_cast<FCELL>(row) * 0.5f;
        Rast_put_row(fd, &cells[static_cast<std::size_t>(row)], FCELL_TYPE);
    }
    Rast_close(fd);
    store_history(out.c_str());
    expect_same_floats(cells, out);
}

// The cells of the blocks beyond the last column are stored as nulls, in
// every strip: the file does not depend on what memory held. (Below the last
// row GDAL fills the blocks itself.)
TEST_F(OutputTest, BlockPaddingBeyondTheLastColumnIsNull) {
    scoped_small_strips strips;
    scoped_environment options("KORVANE_CREATE_OPTIONS", small_tiles);
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("padded.tif");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    dataset_ptr dataset = open_dataset(out);
    GDALRasterBand *band = dataset->GetRasterBand(1);
    int block_cols = 0;
    int block_rows = 0;
    band->GetBlockSize(&block_cols, &block_rows);
    ASSERT_EQ(block_cols, 16);
    // Without a partly filled last block column there would be no padding to look at, and the
    // loops below would pass without testing anything.
    ASSERT_NE(grid_cols % block_cols, 0);
    ASSERT_GT(grid_rows, 2 * block_rows); // several strips
    std::vector<FCELL> block(static_cast<std::size_t>(block_cols) * block_rows);
    // Division rounded up, so that a partly filled block counts: for 37 rows in blocks of 16, (37
    // + 15) / 16 = 3.
    const int blocks_across = (grid_cols + block_cols - 1) / block_cols;
    const int blocks_down = (grid_rows + block_rows - 1) / block_rows;
    for (int block_y = 0; block_y < blocks_down; ++block_y)
        for (int block_x = 0; block_x < blocks_across; ++block_x) {
            // ReadBlock hands over the whole stored block, padding included; RasterIO reaches only
            // the cells inside the raster.
            ASSERT_EQ(band->ReadBlock(block_x, block_y, block.data()), CE_None);
            for (int r = 0; r < block_rows; ++r)
                for (int c = 0; c < block_cols; ++c) {
                    const int row = block_y * block_rows + r;
                    const int col = block_x * block_cols + c;
                    const FCELL stored = block[static_cast<std::size_t>(r) * block_cols + c];
                    if (row >= grid_rows)
                        continue;
                    if (col >= grid_cols)
                        ASSERT_TRUE(std::isnan(stored))
                            << "row " << row << ", column " << col << " holds " << stored;
                    else
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(stored),
                                  std::bit_cast<std::uint32_t>(
                                      cells[static_cast<std::size_t>(row) * grid_cols + col]))
                            << "row " << row << ", column " << col;
                }
        }
}

// Rows 0 to 29 of 37 are written, and the raster is still closed and committed without an error.
// The check starts at the first cell of row 30 and covers the last seven rows.
TEST_F(OutputTest, RowsNeverWrittenAreNull) {
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("short.tif");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE, 30);
    const std::vector<double> read = read_values(out);
    for (std::size_t i = 30 * grid_cols; i < read.size(); ++i)
        ASSERT_TRUE(std::isnan(read[i])) << i;
}

// GDAL names the predictor only where there is one.
TEST_F(OutputTest, DefaultGeoTiffIsTiledDeflateWithoutPredictor) {
    // No creation options are set in this case, so what is read back are the defaults, provided
    // the environment of the test run leaves KORVANE_CREATE_OPTIONS unset.
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("default.tif");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    dataset_ptr dataset = open_dataset(out);
    ASSERT_STREQ(dataset->GetDriver()->GetDescription(), "GTiff");
    EXPECT_STREQ(dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    EXPECT_EQ(dataset->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), nullptr);
    int block_cols = 0;
    int block_rows = 0;
    dataset->GetRasterBand(1)->GetBlockSize(&block_cols, &block_rows);
    EXPECT_EQ(block_cols, 256);
    EXPECT_EQ(block_rows, 256);
}

// Each item replaces that option alone; the other defaults stay (the tiles'
// width, and the tiling that BLOCKYSIZE alone would not ask for).
TEST_F(OutputTest, CreationOptionsFromTheEnvironmentOverrideTheDefaultsItemByItem) {
    // The two blanks after COMPRESS=LZW are part of the test: a run of blanks separates items as
    // one blank does.
    scoped_environment options("KORVANE_CREATE_OPTIONS", "COMPRESS=LZW  PREDICTOR=3 BLOCKYSIZE=32");
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("lzw.tif");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    dataset_ptr dataset = open_dataset(out);
    EXPECT_STREQ(dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "LZW");
    EXPECT_STREQ(dataset->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "3");
    int block_cols = 0;
    int block_rows = 0;
    dataset->GetRasterBand(1)->GetBlockSize(&block_cols, &block_rows);
    EXPECT_EQ(block_cols, 256);
    EXPECT_EQ(block_rows, 32);
    // The dataset is closed before the helper opens the same file again.
    dataset.reset();
    expect_same_floats(cells, out);
}

// The override that turns tiling off: strips of whole rows.
TEST_F(OutputTest, CreationOptionsFromTheEnvironmentCanTurnTilingOff) {
    scoped_environment options("KORVANE_CREATE_OPTIONS", "TILED=NO");
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("striped.tif");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    dataset_ptr dataset = open_dataset(out);
    EXPECT_STREQ(dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    int block_cols = 0;
    int block_rows = 0;
    dataset->GetRasterBand(1)->GetBlockSize(&block_cols, &block_rows);
    // Only the width is checked: a strip spans whole rows, while its height is left to the driver.
    EXPECT_EQ(block_cols, grid_cols);
    dataset.reset();
    expect_same_floats(cells, out);
}

// Each cell type of raster, written from rows of each type: nulls stay nulls.
// GDAL compresses on the run's threads, one a block at most (tiles of 256 by
// 256 cells) and none for a raster of one block; where the user set
// GDAL_NUM_THREADS, or NUM_THREADS among the creation options, that decides.
struct compression_threads_case {
    const char *name;
    int rows;
    int cols;
    int run_threads;
    const char *variable; // set for the case, or null
    const char *value;
    int expected; // NUM_THREADS, capped by the processors; 0: not among the options
    // True where the number follows from the run's threads, which the processors limit. A number
    // the user gave is taken as it is, so NUM_THREADS=2 stays 2 on a machine with one processor.
    bool capped;
};

TEST(CompressionThreadsTest, FollowTheRunsThreadsAndTheRastersBlocks) {
    // A grid of 300 by 600 cells has 2 rows of 3 blocks, so 6 blocks hold 8 threads down to 6. One
    // of 2000 by 2000 has 8 by 8 = 64 blocks, and there the 4 threads of the run decide.
    const compression_threads_case cases[] = {
        {"one block", 2, 2, 8, nullptr, nullptr, 0, false},
        {"fewer blocks than threads", 300, 600, 8, nullptr, nullptr, 6, true},
        {"more blocks than threads", 2000, 2000, 4, nullptr, nullptr, 4, true},
        {"one thread", 2000, 2000, 1, nullptr, nullptr, 0, false},
        {"GDAL_NUM_THREADS set", 2000, 2000, 8, "GDAL_NUM_THREADS", "3", 0, false},
        {"NUM_THREADS given", 2000, 2000, 8, "KORVANE_CREATE_OPTIONS", "NUM_THREADS=2", 2, false},
    };
    const int saved_threads = omp_get_max_threads();
    for (const compression_threads_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed at the end of each pass, so a variable set for one case is gone before the
        // next.
        std::optional<scoped_environment> variable;
        if (c.variable != nullptr)
            variable.emplace(c.variable, c.value);
        omp_set_num_threads(c.run_threads);
        // Only the choice of format and options is tested; nothing is written, and an empty string
        // means that no problem was found.
        korvane_raster::output_format format;
        const std::string problem =
            korvane_raster::choose_output_format("out.tif", FCELL_TYPE, c.rows, c.cols, format);
        // Restored before the first ASSERT, which could otherwise leave the function with the
        // case's thread count still set for later tests.
        omp_set_num_threads(saved_threads);
        ASSERT_EQ(problem, "");
        const char *threads = CSLFetchNameValue(format.options.get(), "NUM_THREADS");
        // On a machine with 4 processors the expected 6 becomes 4. On one with a single processor
        // it becomes 1, and then the option must be absent, as it is for a plain 0.
        const int expected =
            c.capped ? std::min(c.expected, std::max(1, omp_get_num_procs())) : c.expected;
        if (expected <= 1)
            EXPECT_EQ(threads, nullptr);
        else
            EXPECT_STREQ(threads, std::to_string(expected).c_str());
    }
}

TEST_F(OutputTest, CellTypesAndRowConversions) {
    struct type_case {
        RASTER_MAP_TYPE raster_type;
        RASTER_MAP_TYPE row_type;
        GDALDataType band_type;
    };
    // The pairs cover rows of the raster's own type, widening from CELL and FCELL, and the one
    // lossy direction, FCELL rows into a CELL raster, where fractions are dropped.
    const std::vector<type_case> cases = {
        {CELL_TYPE, CELL_TYPE, GDT_Int32},     {DCELL_TYPE, DCELL_TYPE, GDT_Float64},
        {FCELL_TYPE, CELL_TYPE, GDT_Float32},  {CELL_TYPE, FCELL_TYPE, GDT_Int32},
        {DCELL_TYPE, FCELL_TYPE, GDT_Float64},
    };
    std::vector<CELL> ints;
    std::vector<FCELL> floats;
    std::vector<DCELL> doubles;
    for (int i = 0; i < grid_rows * grid_cols; ++i) {
        // The three arrays mark the same cells as null, each in the way of its type: INT_MIN for
        // CELL, NaN for the floating types.
        const bool null = i % 6 == 1;
        // The values run from negative to positive and the floating ones carry a fraction, so
        // truncation can be told from rounding down: cell 0 is -299999.25 as FCELL, which becomes
        // -299999 and not -300000.
        ints.push_back(null ? INT_MIN : (i - 300) * 1000);
        floats.push_back(null ? std::numeric_limits<FCELL>::quiet_NaN()
                              : static_cast<FCELL>(i - 300) * 1000.0f + 0.75f);
        doubles.push_back(null ? std::numeric_limits<DCELL>::quiet_NaN()
                               : (i - 300) * 1000.0 + 0.125);
    }
    for (const type_case &test : cases) {
        // Both types go into the name, so no pair meets a file of an earlier one; an existing
        // output would be refused here.
        const std::string out = scratch_.file("types_" + std::to_string(test.raster_type) + "_" +
                                              std::to_string(test.row_type) + ".tif");
        const void *rows = test.row_type == CELL_TYPE ? static_cast<const void *>(ints.data())
                           : test.row_type == FCELL_TYPE
                               ? static_cast<const void *>(floats.data())
                               : static_cast<const void *>(doubles.data());
        write_raster(out.c_str(), test.raster_type, rows, test.row_type);
        dataset_ptr dataset = open_dataset(out);
        GDALRasterBand *band = dataset->GetRasterBand(1);
        EXPECT_EQ(band->GetRasterDataType(), test.band_type) << out;
        int has_nodata = FALSE;
        const double nodata = band->GetNoDataValue(&has_nodata);
        EXPECT_TRUE(has_nodata);
        if (test.raster_type == CELL_TYPE)
            EXPECT_EQ(nodata, static_cast<double>(INT_MIN));
        else
            EXPECT_TRUE(std::isnan(nodata));
        dataset.reset();
        const std::vector<double> read = read_values(out);
        for (std::size_t i = 0; i < read.size(); ++i) {
            // A CELL null is turned into NaN first, so that one isnan test below serves all three
            // row types.
            const double source =
                test.row_type == CELL_TYPE
                    ? (ints[i] == INT_MIN ? std::nan("") : static_cast<double>(ints[i]))
                : test.row_type == FCELL_TYPE ? floats[i]
                                              : doubles[i];
            if (std::isnan(source)) {
                // read_values returns the stored numbers, so a null of a CELL raster shows up as
                // INT_MIN and not as NaN.
                if (test.raster_type == CELL_TYPE)
                    ASSERT_EQ(read[i], static_cast<double>(INT_MIN)) << out << " cell " << i;
                else
                    ASSERT_TRUE(std::isnan(read[i])) << out << " cell " << i;
            } else {
                const double expected = test.raster_type == CELL_TYPE ? std::trunc(source) : source;
                ASSERT_EQ(read[i], expected) << out << " cell " << i;
            }
        }
    }
}

// ESRI ASCII grids cannot be written row by row: the rows go to a staging
// GeoTIFF, copied at close; nothing of it stays behind. The format has no
// NaN: null cells hold -9999, which the header names.
TEST_F(OutputTest, DriverThatOnlyCopiesGetsItsFileThroughAStagingCopy) {
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("lengths.asc");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    dataset_ptr dataset = open_dataset(out);
    ASSERT_TRUE(dataset);
    EXPECT_STREQ(dataset->GetDriver()->GetDescription(), "AAIGrid");
    EXPECT_EQ(dataset->GetRasterXSize(), grid_cols);
    EXPECT_EQ(dataset->GetRasterYSize(), grid_rows);
    int has_nodata = FALSE;
    EXPECT_EQ(dataset->GetRasterBand(1)->GetNoDataValue(&has_nodata), -9999.0);
    EXPECT_TRUE(has_nodata);
    dataset.reset();
    const std::string text = file_bytes(out);
    // The header has to name the marker itself, since a reader of the text has no other way to
    // know that -9999 is a null.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nNODATA_value +-9999\n)"))) << text;
    EXPECT_EQ(text.find("nan"), std::string::npos);
    const std::vector<double> read = read_values(out);
    // The text is read back as double; narrowing it to FCELL must give the exact cell, which holds
    // only if enough digits were written.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (std::isnan(cells[i]))
            ASSERT_EQ(read[i], -9999.0) << i;
        else
            ASSERT_EQ(static_cast<FCELL>(read[i]), cells[i])
                << i; // the text keeps single precision
    }
    // Files that share the grid's stem may stand beside it, but any other name would be a leftover
    // of the staging copy. The sidecar lengths.aux.xml is ruled out separately, because its name
    // would pass this check.
    for (const std::string &name : scratch_.listing())
        EXPECT_TRUE(name == "in.tif" || name.rfind("lengths.", 0) == 0) << name;
    EXPECT_FALSE(std::filesystem::exists(scratch_.file("lengths.aux.xml")));
}

TEST_F(OutputTest, CreationOptionsFromTheEnvironmentReachTheCopyingDriver) {
    scoped_environment options("KORVANE_CREATE_OPTIONS", "DECIMAL_PRECISION=2");
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file("rounded.asc");
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    const std::string text = file_bytes(out);
    // The search starts at the NODATA_value line, the last of the header, because corner
    // coordinates and cell size above it may have more than two decimals. Both patterns are
    // needed: one finds a cell with exactly two decimals, the other makes sure that none has
    // three.
    const std::string cells_text = text.substr(text.find("NODATA_value"));
    EXPECT_TRUE(std::regex_search(cells_text, std::regex(R"( -?\d+\.\d\d(\s|$))")));
    EXPECT_FALSE(std::regex_search(cells_text, std::regex(R"(\d\.\d{3})")))
        << cells_text.substr(0, 400);
}

// GDAL's temporary files go into the private directory through a setting of
// the writing thread alone: the caller's settings, of this thread and of the
// process, are as they were afterwards.
TEST_F(OutputTest, TemporaryDirectorySettingsOfTheCallerStay) {
    // COG is another driver that can only copy from a finished dataset, and it makes temporary
    // files of its own on the way, which brings CPL_TMPDIR into play.
    scoped_environment format("KORVANE_OUTPUT_FORMAT", "COG");
    const std::vector<FCELL> cells = float_grid();
    CPLSetConfigOption("CPL_TMPDIR", "/caller/process");
    write_raster(scratch_.file("unset.tif").c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    // With no setting of the thread beforehand there must be none afterwards: a leftover would
    // hide the process-wide one from the caller.
    EXPECT_EQ(CPLGetThreadLocalConfigOption("CPL_TMPDIR", nullptr), nullptr);
    CPLSetThreadLocalConfigOption("CPL_TMPDIR", "/caller/thread");
    write_raster(scratch_.file("set.tif").c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    EXPECT_STREQ(CPLGetThreadLocalConfigOption("CPL_TMPDIR", nullptr), "/caller/thread");
    std::string process_setting;
    // Read on a new thread, because on this one the thread's own setting takes precedence over
    // that of the process.
    std::thread([&] { process_setting = CPLGetConfigOption("CPL_TMPDIR", ""); }).join();
    EXPECT_EQ(process_setting, "/caller/process");
    // Null removes both settings, so that later tests in this process start without them.
    CPLSetThreadLocalConfigOption("CPL_TMPDIR", nullptr);
    CPLSetConfigOption("CPL_TMPDIR", nullptr);
    expect_same_floats(cells, scratch_.file("set.tif"));
}

TEST_F(OutputTest, OverwritingReplacesTheRasterAndDropsItsOldSidecars) {
    // Without --overwrite the existing again.tif would be refused when the output is opened.
    allow_overwrite();
    const std::string out = scratch_.file("again.tif");
    fixture old_raster;
    old_raster.type = GDT_Byte;
    old_raster.values.assign(static_cast<std::size_t>(grid_rows * grid_cols), 9.0);
    write_geotiff(out, old_raster);
    // GDAL merges such a sidecar into the metadata of the raster beside it, so if it outlived the
    // old file, the new raster would appear with the title "old".
    std::ofstream(out + ".aux.xml")
        << "<PAMDataset><Metadata><MDI key=\"TITLE\">old</MDI></Metadata></PAMDataset>\n";

    const std::vector<FCELL> cells = float_grid();
    write_raster(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
    expect_same_floats(cells, out);
    EXPECT_EQ(scratch_.listing(), (std::vector<std::string>{"again.tif", "in.tif"}));
    EXPECT_EQ(open_dataset(out)->GetMetadataItem("TITLE"), nullptr);
}

struct metadata_case {
    const char *file;
    const char *driver;
};

void PrintTo(const metadata_case &test, std::ostream *out) { *out << test.file; }

// The parameter comes through WithParamInterface because OutputTest already derives from
// testing::Test; TestWithParam would bring in a second one.
class TitleAndHistory : public OutputTest, public testing::WithParamInterface<metadata_case> {};

TEST_P(TitleAndHistory, ReadableFromTheMetadata) {
    // Needed for its command line as well: the history is later compared with "test_raster_output
    // --overwrite".
    allow_overwrite();
    const std::vector<FCELL> cells = float_grid();
    const std::string out = scratch_.file(GetParam().file);
    // Only the rows here, since write_raster would commit at once. The title and the history have
    // to be stored between the close and the commit.
    write_rows(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);

    Rast_put_cell_title(out.c_str(), "Upstream flow length");
    History history;
    Rast_short_history(out.c_str(), "raster", &history);
    Rast_command_history(&history);
    Rast_write_history(out.c_str(), &history);
    Rast_commit_new_raster(out.c_str());

    dataset_ptr dataset = open_dataset(out);
    ASSERT_TRUE(dataset);
    EXPECT_STREQ(dataset->GetDriver()->GetDescription(), GetParam().driver);
    // The title is stored twice, as the description of the band and as the TITLE item of the
    // dataset, and both are checked.
    EXPECT_STREQ(dataset->GetRasterBand(1)->GetDescription(), "Upstream flow length");
    EXPECT_STREQ(dataset->GetMetadataItem("TITLE"), "Upstream flow length");
    EXPECT_STREQ(dataset->GetMetadataItem("HISTORY_KIND"), "raster");
    ASSERT_NE(dataset->GetMetadataItem("HISTORY_CREATOR"), nullptr);
    EXPECT_STRNE(dataset->GetMetadataItem("HISTORY_CREATOR"), "");
    ASSERT_NE(dataset->GetMetadataItem("HISTORY_DATE"), nullptr);
    EXPECT_TRUE(std::regex_match(dataset->GetMetadataItem("HISTORY_DATE"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
        << dataset->GetMetadataItem("HISTORY_DATE");
    EXPECT_STREQ(dataset->GetMetadataItem("HISTORY_COMMAND"), G_recreate_command());
    EXPECT_STREQ(G_recreate_command(), "test_raster_output --overwrite");
    dataset.reset();
    // Storing metadata leaves the cells alone.
    expect_same_floats(cells, out);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TitleAndHistory,
                         testing::Values(metadata_case{"titled.tif", "GTiff"},
                                         metadata_case{"titled.asc", "AAIGrid"}),
                         [](const testing::TestParamInfo<metadata_case> &param_info) {
                             return std::string(param_info.param.driver);
                         });

// A run that dies after part of its rows: the earlier raster of that name is
// byte for byte what it was, and no temporary file is left.
class FailedRunDeathTest : public testing::TestWithParam<const char *> {};

TEST_P(FailedRunDeathTest, LeavesTheEarlierRasterUntouched) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = std::string("earlier.") + GetParam();
    scratch_directory scratch(std::string("failed_run_") + GetParam());
    const std::string out = scratch.file(name);
    if (!scratch.in_death_test_child()) {
        fixture earlier;
        earlier.type = GDT_Int32;
        earlier.values.assign(static_cast<std::size_t>(grid_rows * grid_cols), 5.0);
        if (std::string(GetParam()) == "asc")
            write_ascii_grid(out, earlier);
        else
            write_geotiff(out, earlier);
    }
    const std::string before = file_bytes(out);
    // The child adds in.tif when it sets its region, so that name is put into the expected list in
    // advance; sorting brings it to its place. Nothing else may differ afterwards.
    const std::vector<std::string> listing_before = [&] {
        std::vector<std::string> names = scratch.listing();
        names.push_back("in.tif");
        std::sort(names.begin(), names.end());
        return names;
    }();

    // In the tif case the failure after 20 rows comes when one strip of 16 rows is complete and
    // the next holds 4. The run ends inside G_fatal_error, so destructors of the block's local
    // objects do not run and the clean-up cannot depend on them.
    EXPECT_EXIT(
        {
            allow_overwrite();
            scoped_small_strips strips;
            // GeoTIFF creation options; a blank keeps the ASCII grid's defaults.
            scoped_environment options("KORVANE_CREATE_OPTIONS",
                                       std::string(GetParam()) == "tif" ? small_tiles : " ");
            open_grid_input(scratch);
            const std::vector<FCELL> cells = float_grid();
            const int fd = Rast_open_new(out.c_str(), FCELL_TYPE);
            for (int row = 0; row < 20; ++row)
                Rast_put_row(fd, cells.data() + static_cast<std::size_t>(row) * grid_cols,
                             FCELL_TYPE);
            G_fatal_error("simulated failure after %d rows", 20);
        },
        testing::ExitedWithCode(1), "simulated failure after 20 rows");

    // Checked in the parent, once the child has ended and whatever it does on its way out is done.
    EXPECT_EQ(file_bytes(out), before);
    EXPECT_EQ(scratch.listing(), listing_before);
}

// A run that dies after its raster is closed, while its metadata is being
// stored: the raster is never committed.
TEST(FailedRunDeathTest, BetweenCloseAndHistoryCommitsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_directory scratch("failed_before_history");
    const std::string out = scratch.file("earlier.tif");
    if (!scratch.in_death_test_child()) {
        fixture earlier;
        earlier.values.assign(static_cast<std::size_t>(grid_rows * grid_cols), 5.0);
        write_geotiff(out, earlier);
    }
    const std::string before = file_bytes(out);
    // write_rows has closed the raster, so all its cells are complete, yet the name still has to
    // belong to the earlier file because the commit is never reached.
    EXPECT_EXIT(
        {
            allow_overwrite();
            open_grid_input(scratch);
            const std::vector<FCELL> cells = float_grid();
            write_rows(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
            Rast_put_cell_title(out.c_str(), "Upstream flow length");
            G_fatal_error("simulated failure before the history");
        },
        testing::ExitedWithCode(1), "simulated failure before the history");
    EXPECT_EQ(file_bytes(out), before);
    EXPECT_EQ(scratch.listing(), (std::vector<std::string>{"earlier.tif", "in.tif"}));
}

// A module that ends without committing its raster gets none, and is told:
// neither closing it nor storing its history commits it.
class CompletedRunDeathTest : public testing::TestWithParam<const char *> {};

TEST_P(CompletedRunDeathTest, WithoutCommitLeavesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool with_history = std::string(GetParam()) == "history";
    scratch_directory scratch(std::string("no_commit_") + GetParam());
    const std::string out = scratch.file("plain.tif");
    // std::exit runs the handlers registered for the end of the process, and the warning has to
    // come by then. The exit status stays 0: an uncommitted raster is reported but does not fail
    // the run.
    EXPECT_EXIT(
        {
            open_grid_input(scratch);
            const std::vector<FCELL> cells = float_grid();
            write_rows(out.c_str(), FCELL_TYPE, cells.data(), FCELL_TYPE);
            if (with_history) {
                History history;
                Rast_short_history(out.c_str(), "raster", &history);
                Rast_write_history(out.c_str(), &history);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "WARNING: Raster <[^>]*plain\\.tif> was not stored: the run ended before it was "
        "committed");
    EXPECT_EQ(scratch.listing(), std::vector<std::string>{"in.tif"});
}

INSTANTIATE_TEST_SUITE_P(Endings, CompletedRunDeathTest, testing::Values("closed", "history"),
                         [](const testing::TestParamInfo<const char *> &param_info) {
                             return std::string(param_info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Formats, FailedRunDeathTest, testing::Values("tif", "asc"),
                         [](const testing::TestParamInfo<const char *> &param_info) {
                             return std::string(param_info.param);
                         });

// An output that cannot be created is refused before any row is written.
TEST(RefusedOutputDeathTest, MissingDirectoryExistingRasterOrDirectoryName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_directory scratch("refused_output");
    if (!scratch.in_death_test_child()) {
        // The file is no raster at all: it is refused because its name is taken, not for what it
        // holds.
        std::ofstream(scratch.file("taken.tif")) << "an earlier file";
        std::filesystem::create_directory(scratch.file("folder.tif"));
    }
    // The input is opened first to set the region; otherwise each case would fail for the missing
    // region and not for the output's name.
    const auto create = [&](const std::string &name) {
        open_grid_input(scratch);
        Rast_open_new(name.c_str(), FCELL_TYPE);
    };
    EXPECT_EXIT(create(scratch.file("no_such_directory/out.tif")), testing::ExitedWithCode(1),
                "Unable to create raster <[^>]*no_such_directory/out\\.tif>: directory <[^>]*> "
                "does not exist");
    EXPECT_EXIT(create(scratch.file("taken.tif")), testing::ExitedWithCode(1),
                "Raster <[^>]*taken\\.tif> already exists");
    EXPECT_EXIT(create(scratch.file("folder.tif")), testing::ExitedWithCode(1),
                "Unable to create raster <[^>]*folder\\.tif>: a directory of that name exists");
    // A refused output must not have touched the file that was in its way.
    EXPECT_EQ(file_bytes(scratch.file("taken.tif")), "an earlier file");
}

// The loop runs to row <= grid_rows, one more than the region has: 37 rows are taken and the 38th
// ends the run. The same row is written each time, as the values play no part.
TEST(RefusedOutputDeathTest, RowsBeyondTheRegion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_directory scratch("rows_beyond");
    EXPECT_EXIT(
        {
            open_grid_input(scratch);
            const std::vector<FCELL> cells = float_grid();
            const int fd = Rast_open_new(scratch.file("long.tif").c_str(), FCELL_TYPE);
            for (int row = 0; row <= grid_rows; ++row)
                Rast_put_row(fd, cells.data(), FCELL_TYPE);
        },
        testing::ExitedWithCode(1), "Raster <[^>]*long\\.tif> has 37 rows: no row left to write");
    EXPECT_EQ(scratch.listing(), std::vector<std::string>{"in.tif"});
}

// A commit is refused for a raster whose rows are still open, and for a
// name that no raster of the run is written under; nothing is left.
TEST(RefusedOutputDeathTest, CommitOfAnOpenOrUnknownRaster) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_directory scratch("commit_refused");
    const std::string out = scratch.file("open.tif");
    // The raster is opened and given no rows, then committed without a close: the open descriptor
    // alone is reason enough to refuse.
    EXPECT_EXIT(
        {
            open_grid_input(scratch);
            Rast_open_new(out.c_str(), FCELL_TYPE);
            Rast_commit_new_raster(out.c_str());
        },
        testing::ExitedWithCode(1),
        "Raster <[^>]*open\\.tif> is still open: close it before its commit");
    EXPECT_EXIT(
        {
            open_grid_input(scratch);
            Rast_commit_new_raster(scratch.file("never.tif").c_str());
        },
        testing::ExitedWithCode(1), "Raster <[^>]*never\\.tif> is not being written");
    // Both children ran in this directory; in.tif is theirs, and the raster opened by the first
    // has left nothing behind.
    EXPECT_EQ(scratch.listing(), std::vector<std::string>{"in.tif"});
}

} // namespace

// The scratch file of a process that computes part of a new raster without
// writing it: in the directory of the raster's final name, without a name
// there, for its owner alone; refused where that directory is reached
// through a link.
TEST_F(OutputTest, ScratchBesideTheFinalNameHasNoNameAndNoRightsForOthers) {
    const std::string out = scratch_.file("lengths.tif");
    const int scratch = Rast_open_scratch_beside(out.c_str());
    ASSERT_GE(scratch, 0);
    const char written[] = "chain graphs";
    // Positioned calls do not depend on the file offset. The write starts 4096 bytes into an empty
    // file, which leaves a gap before it; the 13 bytes include the terminator that the string
    // comparison needs.
    ASSERT_EQ(pwrite(scratch, written, sizeof written, 4096), static_cast<ssize_t>(sizeof written));
    char read[sizeof written] = {};
    ASSERT_EQ(pread(scratch, read, sizeof read, 4096), static_cast<ssize_t>(sizeof read));
    EXPECT_STREQ(read, written);
    struct stat status {};
    ASSERT_EQ(fstat(scratch, &status), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly read and write
    // for the owner.
    EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(S_IRUSR | S_IWUSR));
    // No links means no directory entry: the space is freed when the last descriptor is closed,
    // even if the process is killed.
    EXPECT_EQ(status.st_nlink, 0u);
    struct stat directory {};
    ASSERT_EQ(stat(scratch_.file("").c_str(), &directory), 0);
    // The same device shows that the file lies on the file system of the final raster and not on
    // that of a general temporary directory.
    EXPECT_EQ(status.st_dev, directory.st_dev);
    EXPECT_EQ(scratch_.listing(), std::vector<std::string>{"in.tif"});
    // The caller owns the descriptor and closes it.
    close(scratch);

    // The link leads to a real directory in which a file could be created, so the way through the
    // link is the only ground for the refusal.
    std::filesystem::create_directory(scratch_.file("real"));
    std::filesystem::create_directory_symlink(scratch_.file("real"), scratch_.file("link"));
    const std::string linked = scratch_.file("link") + "/lengths.tif";
    // A child that starts afresh: the fork of this process holds GDAL's
    // threads and open input.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Rast_open_scratch_beside(linked.c_str()), testing::ExitedWithCode(1),
                "Unable to create a scratch file beside raster");
}
