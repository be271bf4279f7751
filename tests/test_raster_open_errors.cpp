// Rasters that cannot be read end the run through G_fatal_error (exit status
// 1) with a message that names the raster.
#include "raster.h"
#include "raster_test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace raster_test;

namespace {

// `prepare` and `fail` are apart because they run in different processes, which here share nothing
// but the files in the scratch directory.
struct failure_case {
    const char *label;
    std::function<void(const scratch_directory &)> prepare; // writes the files, in the test only
    std::function<void(const scratch_directory &)> fail;    // runs in the death test's child
    const char *message;                                    // a regular expression
};

void PrintTo(const failure_case &test, std::ostream *out) { *out << test.label; }

// Fills the values row by row for the size the fixture has by default, so a caller that changes
// `rows` afterwards has to resize `values` as well.
fixture grid_of(GDALDataType type, const std::function<double(int, int)> &value) {
    fixture raster;
    raster.type = type;
    for (int row = 0; row < raster.rows; ++row)
        for (int col = 0; col < raster.cols; ++col)
            raster.values.push_back(value(row, col));
    return raster;
}

void open_file(const scratch_directory &scratch, const char *name) {
    Rast_open_old(scratch.file(name).c_str(), "");
}

// Rows are read as CELL, so a value that has no CELL counterpart ends the run here and not when
// the raster is opened. Every row is read because the offending cell may stand far down.
void read_every_row(const scratch_directory &scratch, const char *name) {
    const int fd = Rast_open_old(scratch.file(name).c_str(), "");
    std::vector<CELL> cells(static_cast<std::size_t>(Rast_window_cols()));
    for (int row = 0; row < Rast_window_rows(); ++row)
        Rast_get_c_row(fd, cells.data(), row);
    Rast_close(fd);
}

std::vector<failure_case> failure_cases() {
    return {
        {"missing_file", [](const scratch_directory &) {},
         [](const scratch_directory &s) { open_file(s, "missing.tif"); },
         "Unable to open raster <[^>]*missing\\.tif>.*No such file"},
        {"directory",
         [](const scratch_directory &s) {
             std::filesystem::create_directory(s.file("a_directory"));
         },
         [](const scratch_directory &s) { open_file(s, "a_directory"); },
         "Unable to open raster <[^>]*a_directory>: it is a directory"},
        {"text_file",
         [](const scratch_directory &s) {
             std::ofstream(s.file("notes.txt")) << "hello world\nnot a raster\n";
         },
         [](const scratch_directory &s) { open_file(s, "notes.txt"); },
         "Unable to open raster <[^>]*notes\\.txt>.*not recognized"},
        {"truncated_geotiff",
         [](const scratch_directory &s) {
             fixture raster =
                 grid_of(GDT_Int32, [](int r, int c) { return r * 1000003 + c * 7919; });
             raster.options = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"};
             const std::string path = s.file("cut.tif");
             write_geotiff(path, raster);
             // Three fifths of the bytes stay, so a file of 1000 bytes would be cut to 600. The
             // pattern below asks only for the raster's name and leaves the reason open.
             std::filesystem::resize_file(path, std::filesystem::file_size(path) * 3 / 5);
         },
         [](const scratch_directory &s) { open_file(s, "cut.tif"); }, "raster <[^>]*cut\\.tif>"},
        {"rotated_geotransform",
         [](const scratch_directory &s) {
             // Elements 2 and 4 are the terms that rotate or shear: with 0.5 in element 2, x moves
             // by 5 over ten rows. A north-up grid has 0 in both.
             static const double rotated[6] = {500000.0, 30.0, 0.5, 4100000.0, 0.2, -20.0};
             fixture raster = grid_of(GDT_Byte, [](int, int) { return 1; });
             raster.transform = rotated;
             write_geotiff(s.file("rotated.tif"), raster);
         },
         [](const scratch_directory &s) { open_file(s, "rotated.tif"); },
         "Raster <[^>]*rotated\\.tif> has a rotated or sheared geotransform"},
        {"uint32_above_cell_range",
         [](const scratch_directory &s) {
             // A single cell of 3000000000 lies above the largest 32-bit signed integer,
             // 2147483647, while the 7s fit. The message must point at row 2, column 3, both
             // counted from 0.
             write_geotiff(s.file("big.tif"), grid_of(GDT_UInt32, [](int r, int c) {
                               return r == 2 && c == 3 ? 3000000000.0 : 7.0;
                           }));
         },
         [](const scratch_directory &s) { read_every_row(s, "big.tif"); },
         "Raster <[^>]*big\\.tif> holds the value 3000000000 \\(row 2, column 3\\), which does not "
         "fit"},
        {"int64_below_cell_range",
         [](const scratch_directory &s) {
             // The lower bound: -3000000000 is below -2147483648. With the cell in row 30, thirty
             // good rows are read before the run ends.
             write_geotiff(s.file("low.tif"), grid_of(GDT_Int64, [](int r, int c) {
                               return r == 30 && c == 0 ? -3000000000.0 : 7.0;
                           }));
         },
         [](const scratch_directory &s) { read_every_row(s, "low.tif"); },
         "Raster <[^>]*low\\.tif> holds the value -3000000000 \\(row 30, column 0\\)"},
        {"complex_cells",
         [](const scratch_directory &s) {
             write_geotiff(s.file("complex.tif"), grid_of(GDT_CInt16, [](int, int) { return 1; }));
         },
         [](const scratch_directory &s) { open_file(s, "complex.tif"); },
         "Raster <[^>]*complex\\.tif> has cells of type CInt16"},
        {"second_raster_on_another_grid",
         [](const scratch_directory &s) {
             write_geotiff(s.file("first.tif"), grid_of(GDT_Byte, [](int, int) { return 1; }));
             fixture other = grid_of(GDT_Byte, [](int, int) { return 1; });
             other.rows = 5;
             // The values are cut to the new number of rows, so this is a well-formed raster that
             // differs from the first in its height alone.
             other.values.resize(static_cast<std::size_t>(other.rows * other.cols));
             write_geotiff(s.file("other.tif"), other);
         },
         [](const scratch_directory &s) {
             // The first raster opened sets the region, against which the second is then held; the
             // order decides which of the two is refused.
             open_file(s, "first.tif");
             open_file(s, "other.tif");
         },
         "Raster <[^>]*other\\.tif> is not on the grid of the current region"},
        {"region_before_any_raster", [](const scratch_directory &) {},
         [](const scratch_directory &) { Rast_window_rows(); }, "current region is not set"},
        {"output_before_any_raster", [](const scratch_directory &) {},
         [](const scratch_directory &s) { Rast_open_new(s.file("out.tif").c_str(), FCELL_TYPE); },
         "current region is not set"},
        {"descriptor_not_open", [](const scratch_directory &) {},
         [](const scratch_directory &) {
             CELL cells[1];
             Rast_get_c_row(3, cells, 0);
         },
         "3 is not the descriptor of an open raster"},
    };
}

class OpenFailureDeathTest : public testing::TestWithParam<failure_case> {};

TEST_P(OpenFailureDeathTest, EndsTheRunNamingTheRaster) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const failure_case &test = GetParam();
    scratch_directory scratch(std::string("open_") + test.label);
    // In the threadsafe style the child runs the test body again from the top, so without this
    // check it would write the files a second time.
    if (!scratch.in_death_test_child())
        test.prepare(scratch);
    // ExitedWithCode(1) tells an orderly exit from a death by signal, and the message is sought in
    // what the child wrote to standard error.
    EXPECT_EXIT(test.fail(scratch), testing::ExitedWithCode(1), test.message);
}

INSTANTIATE_TEST_SUITE_P(Rasters, OpenFailureDeathTest, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<failure_case> &param_info) {
                             // The labels become part of the test names, where only letters,
                             // digits and underscores are allowed and no two may be equal.
                             return param_info.param.label;
                         });

} // namespace
