// Reading many rows at once on several threads: the same cells as
// Rast_get_c_row, the same range and fractions as Rast_read_range_fractions,
// and the first refused cell in row order, for every thread count.
#include "raster.h"
#include "raster_private.h"
#include "raster_test_files.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <functional>
#include <vector>

using namespace raster_test;

namespace {

// Every fixture has this one shape, with blocks of 16 x 16 that the last
// block column and row do not fill, so that all lie on the region that the
// first one opened sets.
constexpr int rows = 75;
constexpr int cols = 53;
const std::vector<std::string> small_tiles = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
                                              "COMPRESS=DEFLATE"};

// Every thread count asked for takes part, however small the raster.
class ReadCellRows : public testing::Test {
  protected:
    void SetUp() override {
        saved_share_ = korvane_raster::get_thread_share();
        saved_threads_ = omp_get_max_threads();
        korvane_raster::set_thread_share(1);
    }
    void TearDown() override {
        korvane_raster::set_thread_share(saved_share_);
        omp_set_num_threads(saved_threads_);
    }

  private:
    std::size_t saved_share_ = 0;
    int saved_threads_ = 1;
};
class ReadCellRowsDeathTest : public ReadCellRows {};

fixture filled(GDALDataType type, std::optional<double> nodata,
               const std::function<double(int, int)> &value,
               std::vector<std::string> options = small_tiles) {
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

struct cells_case {
    const char *label;
    fixture raster;
};

std::vector<cells_case> cells_cases() {
    std::vector<cells_case> cases;
    cases.push_back({"bytes_with_nodata", filled(GDT_Byte, 255.0, [](int r, int c) {
                         return (r * 7 + c) % 9 == 0 ? 255.0 : (r + 3 * c) % 129;
                     })});
    cases.push_back({"signed_bytes", filled(GDT_Byte, std::nullopt, [](int r, int c) {
                         return ((r * 5 + c) % 256) - 128;
                     })});
    cases.back().raster.signed_bytes = true;
    cases.push_back({"int16_one_row_strips",
                     filled(GDT_Int16, -32768.0,
                            [](int r, int c) { return c == 50 ? -32768.0 : r * 100 - c * 7; },
                            {"BLOCKYSIZE=1"})});
    cases.push_back(
        {"int32_min_is_null_untiled",
         filled(GDT_Int32, std::nullopt,
                [](int r, int c) { return (r + c) % 11 == 0 ? -2147483648.0 : r * 1000 - c; },
                {})});
    cases.push_back({"uint32_largest_cell", filled(GDT_UInt32, 4294967295.0, [](int r, int c) {
                         return r == 74 && c == 52 ? 2147483647.0 : (r == 0 ? 4294967295.0 : c);
                     })});
    // NaN is null with or without a nodata value; fractions are truncated
    // and counted, the first in row order kept.
    cases.push_back({"float32_nan_fractions", filled(GDT_Float32, -9999.0, [](int r, int c) {
                         if ((r * 3 + c) % 13 == 0)
                             return std::nan("");
                         if (r == c)
                             return -9999.0;
                         return (r % 10 == 9 && c % 7 == 3) ? r - 0.5 * c - 0.25 : r - c;
                     })});
    cases.push_back(
        {"float64_nan_without_nodata", filled(GDT_Float64, std::nullopt, [](int r, int c) {
             return (r + 2 * c) % 17 == 0 ? std::nan("") : 1000.0 * r + c;
         })});
    cases.push_back({"float32_value_truncating_to_the_null",
                     filled(GDT_Float32, std::nullopt,
                            [](int r, int c) { return r == 40 && c == 20 ? -2147483648.5 : r; })});
    fixture masked = filled(GDT_Int32, std::nullopt, [](int r, int c) {
        return (r + c) % 7 == 0 ? ((r % 2 != 0) ? -1000000000.0 : 1000000000.0)
                                : 10.0 + (r * 33 + c) % 90;
    });
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col)
            masked.mask.push_back((row + col) % 7 == 0 ? 0 : 255);
    cases.push_back({"mask_respected", masked});
    return cases;
}

// Rows read in one call at several thread counts, the whole raster and a
// span that cuts blocks, against the rows of Rast_get_c_row; the range of
// the whole raster against Rast_read_range_fractions.
TEST_F(ReadCellRows, SameCellsRangeAndFractionsForEveryThreadCount) {
    scratch_directory scratch;
    for (const cells_case &test : cells_cases()) {
        SCOPED_TRACE(test.label);
        const std::string path = scratch.file(std::string(test.label) + ".tif");
        write_geotiff(path, test.raster);
        const int descriptor = Rast_open_old(path.c_str(), "");
        std::vector<CELL> expected(static_cast<std::size_t>(rows) * cols);
        for (int row = 0; row < rows; ++row)
            Rast_get_c_row(descriptor, expected.data() + static_cast<std::size_t>(row) * cols, row);
        Range whole{};
        Fractional_cells whole_fractions;
        ASSERT_EQ(Rast_read_range_fractions(path.c_str(), "", &whole, &whole_fractions), 1);

        for (const int threads : {1, 3, 16}) {
            omp_set_num_threads(threads);
            for (const auto &span : {std::pair{0, rows}, std::pair{5, 41}}) {
                // Named apart from the pair: a lambda below takes them.
                const int first = span.first;
                const int end = span.second;
                SCOPED_TRACE(testing::Message()
                             << threads << " threads, rows " << first << " to " << end);
                std::vector<CELL> cells(static_cast<std::size_t>(end - first) * cols, 7);
                Range range{};
                Fractional_cells fractions;
                long long last_done = -1;
                int reports = 0;
                Rast_read_c_rows(descriptor, first, end, cells.data(), &range, &fractions,
                                 [&](long long done, long long total) {
                                     EXPECT_EQ(total, static_cast<long long>(end - first) * cols);
                                     EXPECT_GE(done, last_done);
                                     last_done = done;
                                     reports++;
                                 });
                EXPECT_GE(reports, 1);
                CELL span_min = INT_MAX;
                CELL span_max = INT_MIN;
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    const CELL want = expected[static_cast<std::size_t>(first) * cols + i];
                    ASSERT_EQ(cells[i], want) << "cell " << i;
                    if (want != INT_MIN) {
                        span_min = std::min(span_min, want);
                        span_max = std::max(span_max, want);
                    }
                }
                EXPECT_EQ(range.first_time != 0, span_max == INT_MIN);
                if (range.first_time == 0) {
                    EXPECT_EQ(range.min, span_min);
                    EXPECT_EQ(range.max, span_max);
                }
                if (first == 0 && end == rows) {
                    EXPECT_EQ(range.min, whole.min);
                    EXPECT_EQ(range.max, whole.max);
                    EXPECT_EQ(fractions.cells, whole_fractions.cells);
                    EXPECT_EQ(fractions.row, whole_fractions.row);
                    EXPECT_EQ(fractions.col, whole_fractions.col);
                    EXPECT_EQ(fractions.value, whole_fractions.value);
                }
            }
        }
        Rast_close(descriptor);
    }
}

// Three cells refused or counted: one at row 12 in the first block, one at
// row 2 in the third block of the first block row, one at row 60 in the last
// block row. In block order the first comes first and the last last; in row
// order the second is first, and it is the one named.
fixture marked_cells(GDALDataType type, double marked) {
    return filled(type, std::nullopt, [=](int r, int c) {
        return (r == 12 && c == 3) || (r == 2 && c == 40) || (r == 60 && c == 20) ? marked : 1.0;
    });
}

TEST_F(ReadCellRows, FirstFractionInRowOrderForEveryThreadCount) {
    scratch_directory scratch;
    const std::string path = scratch.file("fractions.tif");
    write_geotiff(path, marked_cells(GDT_Float32, 2.5));
    const int descriptor = Rast_open_old(path.c_str(), "");
    std::vector<CELL> cells(static_cast<std::size_t>(rows) * cols);
    for (const int threads : {1, 3, 16}) {
        omp_set_num_threads(threads);
        Range range{};
        Fractional_cells fractions;
        Rast_read_c_rows(descriptor, 0, rows, cells.data(), &range, &fractions);
        EXPECT_EQ(fractions.cells, 3u) << threads << " threads";
        EXPECT_EQ(fractions.row, 2) << threads << " threads";
        EXPECT_EQ(fractions.col, 40) << threads << " threads";
        EXPECT_EQ(fractions.value, 2.5) << threads << " threads";
    }
    Rast_close(descriptor);
}

TEST_F(ReadCellRowsDeathTest, FirstValueBeyondTheCellRangeInRowOrderEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_directory scratch("cells_uint32");
    const std::string path = scratch.file("big.tif");
    if (!scratch.in_death_test_child())
        write_geotiff(path, marked_cells(GDT_UInt32, 3000000000.0));
    for (const int threads : {1, 3, 16}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        EXPECT_EXIT(
            {
                // After the open, which fits the thread count to the region.
                const int descriptor = Rast_open_old(path.c_str(), "");
                omp_set_num_threads(threads);
                std::vector<CELL> cells(static_cast<std::size_t>(rows) * cols);
                Range range{};
                Rast_read_c_rows(descriptor, 0, rows, cells.data(), &range, nullptr);
            },
            testing::ExitedWithCode(1),
            "Raster <.*big\\.tif> holds the value 3000000000 \\(row 2, column 40\\), which does "
            "not fit a 32-bit integer cell");
    }
}

} // namespace
