// The flow direction reader on tiny ESRI ASCII grids: every encoding with
// its conversions, the detection bounds, nulls, and the reader's refusals.
#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <ostream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "direction_reader.h"
#include "flow_length.h"
#include "grid_files.h"
#include "length_writer.h"

namespace {

// Every fixture has this one shape, so all of them lie on the region that
// the first one opened sets.
constexpr int fixture_cols = 16;
// Declared in the header of each written grid and also used as the padding value, so the padding
// reads back as null.
constexpr long nodata = -9999;

// A list longer than 16 values would be cut without a word. The longest in the tables has 14, so
// at least two null cells end each row.
std::vector<long> padded(std::vector<long> values) {
    values.resize(fixture_cols, nodata);
    return values;
}

// An angle counterclockwise from east becomes a power of two counted clockwise: 360 gives 2^0 = 1,
// 315 gives 2, and 45 gives 2^7 = 128. Angles between the eight give fractions of the scale, such
// as about 161.3 for 30.
float degrees(double value) { return static_cast<float>(std::pow(2.0, 8.0 - value / 45.0)); }

// One reading of one row: input cell i must come back as expected[i]. Both lists have the same
// length within a case, and the rest of the 16 columns is padding.
struct conversion_case {
    const char *name;
    const char *format;
    const char *encoding;
    std::vector<long> input;
    std::vector<float> expected; // then 0.0 for the null padding
};

// Each test writes a grid of a single row into its own directory and checks the cells that
// read_direction returns for it.
class ReadDirection : public testing::Test {
  protected:
    scratch_directory dir;
    // One thread: the region that the first fixture sets lowers no thread
    // count, so the reader's own messages are all that it prints.
    void SetUp() override { omp_set_num_threads(1); }

    // Pads the values, writes them and reads them back without a census and without the outlet
    // reading. The caller owns the returned map and releases it with free_raster_map.
    raster_map *read(const std::string &file, const std::vector<long> &values, const char *format,
                     const char *encoding = nullptr) {
        const std::string path = dir.file(file);
        write_ascii_grid(path, 1, fixture_cols, padded(values), nodata);
        return read_direction(path.c_str(), format, encoding);
    }
};

// The odd values follow from the formulas. In 45degree, 9 gives 2^(8-9) = 0.5 and -2 is taken as
// 2, giving 64. There 158 gives 2^-150 and in degree 8000 gives about 2^-170; both are too small
// for a float, and the expected result is no_direction_value and not 0.
TEST_F(ReadDirection, ConvertsEveryEncoding) {
    // clang-format off
    const conversion_case cases[] = {
        {"power2", "power2", nullptr,
         {1, 2, 4, 8, 16, 32, 64, 128, 0, -4, 3},
         {1, 2, 4, 8, 16, 32, 64, 128, 0, 4, 3}},
        {"45degree", "45degree", nullptr,
         {8, 7, 6, 5, 4, 3, 2, 1, -2, 0, 9, 10, 158, -200},
         {1, 2, 4, 8, 16, 32, 64, 128, 64, 256, 0.5f, 0.25f, no_direction_value,
          no_direction_value}},
        {"degree", "degree", nullptr,
         {360, 315, 270, 225, 180, 135, 90, 45, 0, 400, 30, -90, 8000},
         {1, 2, 4, 8, 16, 32, 64, 128, 256, degrees(400), degrees(30), 64, no_direction_value}},
        {"taudem", "taudem", nullptr,
         {1, 8, 7, 6, 5, 4, 3, 2, -3, 0, 9, -9},
         {1, 2, 4, 8, 16, 32, 64, 128, 64, 0, 9, -9}},
        // SAGA's -1 and WhiteboxTools' 0 are their outlets, with no
        // direction; other values follow the module's rules.
        {"saga", "saga", nullptr,
         {2, 3, 4, 5, 6, 7, 0, 1, -1, -3, 8, 9},
         {1, 2, 4, 8, 16, 32, 64, 128, no_direction_value, 2, 8, 9}},
        {"whitebox", "whitebox", nullptr,
         {2, 4, 8, 16, 32, 64, 128, 1, 0, -4, 3},
         {1, 2, 4, 8, 16, 32, 64, 128, no_direction_value, 2, 3}},
        {"custom canonical", "custom", "1,2,4,8,16,32,64,128",
         {1, 2, 4, 8, 16, 32, 64, 128, -4, -3, 0},
         {1, 2, 4, 8, 16, 32, 64, 128, 4, -3, no_direction_value}},
        {"custom with blanks", "custom", "8, 7, 6, 5, 4, 3, 2, 1",
         {8, 7, 6, 5, 4, 3, 2, 1, 9},
         {1, 2, 4, 8, 16, 32, 64, 128, 9}},
        {"custom repeated entry", "custom", "1,1,4,8,16,32,64,128",
         {1, 2},
         {1, 2}},
        {"custom negative entry", "custom", "-1,2,4,8,16,32,64,128",
         {1, -1},
         {1, -1}},
        {"encoding ignored by other formats", "power2", "not an encoding",
         {16},
         {16}},
    };
    // clang-format on
    int file = 0;
    for (const conversion_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case a file of its own, so no case reads the grid of the one
        // before.
        raster_map *map =
            read("conversion" + std::to_string(file++) + ".asc", c.input, c.format, c.encoding);
        // Asserted before the loop, which indexes the cells up to fixture_cols.
        ASSERT_EQ(map->cols, fixture_cols);
        for (int col = 0; col < fixture_cols; col++) {
            // Columns past the listed results are the null padding, which the reader turns into 0.
            const float expected =
                col < static_cast<int>(c.expected.size()) ? c.expected[col] : 0.0f;
            // Exact comparison is meant: the powers of two have no rounding error in a float, and
            // the angles between them come from the same formula in degrees().
            EXPECT_EQ(map->cells[col], expected) << "column " << col;
        }
        free_raster_map(map);
    }
}

// With -o a value is a direction only when it is one of the eight; every
// other non-null value becomes a value without direction, 0 one of its own.
TEST_F(ReadDirection, OutletsTakeOnlyTheEightValues) {
    // A value that is no direction gives one of two results here: zero for a plain 0 in the
    // encodings where 0 has no meaning, none for the rest.
    const float none = no_direction_value;
    const float zero = zero_without_direction; // no direction, and known to be a 0
    // clang-format off
    const conversion_case cases[] = {
        {"power2", "power2", nullptr,
         {1, 2, 4, 8, 16, 32, 64, 128, 0, -4, 257, 3},
         {1, 2, 4, 8, 16, 32, 64, 128, zero, none, none, none}},
        {"45degree", "45degree", nullptr,
         {8, 7, 6, 5, 4, 3, 2, 1, 0, -2, 9},
         {1, 2, 4, 8, 16, 32, 64, 128, zero, none, none}},
        {"degree", "degree", nullptr,
         {360, 315, 270, 225, 180, 135, 90, 45, 0, -90, 30},
         {1, 2, 4, 8, 16, 32, 64, 128, zero, none, none}},
        {"taudem", "taudem", nullptr,
         {1, 8, 7, 6, 5, 4, 3, 2, 0, -3, 9},
         {1, 2, 4, 8, 16, 32, 64, 128, zero, none, none}},
        {"saga", "saga", nullptr,
         {2, 3, 4, 5, 6, 7, 0, 1, -1, -2, 8},
         {1, 2, 4, 8, 16, 32, 64, 128, none, none, none}},
        {"whitebox", "whitebox", nullptr,
         {2, 4, 8, 16, 32, 64, 128, 1, 0, -2, 3},
         {1, 2, 4, 8, 16, 32, 64, 128, none, none, none}},
        {"custom with a 0 and a negative entry", "custom", "2,3,4,5,6,7,0,-1",
         {2, 3, 4, 5, 6, 7, 0, -1, 1, -2},
         {1, 2, 4, 8, 16, 32, 64, none, none, none}},
    };
    // clang-format on
    int file = 0;
    // Several inputs are near misses. In power2, 257 has the same low byte as 1 and must still be
    // none. In saga and in the custom case 0 is itself a direction and gives 64, so zero does not
    // appear there. The custom entry -1 matches no cell, so the value -1 gives none.
    for (const conversion_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("outlets" + std::to_string(file++) + ".asc");
        write_ascii_grid(path, 1, fixture_cols, padded(c.input), nodata);
        // The last argument asks for the outlet reading; the null pointer before it means that no
        // census is wanted.
        raster_map *map = read_direction(path.c_str(), c.format, c.encoding, nullptr, true);
        for (int col = 0; col < fixture_cols; col++) {
            const float expected =
                col < static_cast<int>(c.expected.size()) ? c.expected[col] : 0.0f;
            EXPECT_EQ(map->cells[col], expected) << "column " << col;
        }
        free_raster_map(map);
    }
}

// Floating-point cells of whole numbers are read as the integers they hold;
// NaN and the nodata value are null.
TEST_F(ReadDirection, ReadsWholeNumbersOfFloatingPointCells) {
    const std::string path = dir.file("float.asc");
    std::string row;
    const char *values[] = {"1", "nan", "4.0", "-9999", "128", "-4", "0"};
    for (int col = 0; col < fixture_cols; col++)
        row += std::string(col > 0 ? " " : "") + values[col % 7] + (col >= 7 ? ".0" : "");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before read_direction opens it.
    std::ofstream(path) << "ncols " << fixture_cols
                        << "\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 10\n"
                           "NODATA_value -9999\n"
                        << row << "\n";
    // The counts can be traced by column: NaN stands in 1, 8 and 15, -9999 in 3 and 10, and 0 in 6
    // and 13, which makes the seven that null_cells must hold.
    input_census census;
    raster_map *map = read_direction(path.c_str(), "power2", nullptr, &census);
    const float expected[7] = {1, 0, 4, 0, 128, 4, 0};
    for (int col = 0; col < fixture_cols; col++)
        EXPECT_EQ(map->cells[col], expected[col % 7]) << "column " << col;
    // NaN and -9999 null, and the 0 of power2.
    EXPECT_EQ(census.null_cells, 7u);
    // The -4 of columns 5 and 12, read as 4.
    EXPECT_EQ(census.by_absolute_value_cells, 2u);
    free_raster_map(map);
}

TEST_F(ReadDirection, FillsTheGridRecord) {
    const std::string path = dir.file("record.asc");
    write_ascii_grid(path, 1, fixture_cols, padded({1}), nodata);
    raster_map *map = read_direction(path.c_str(), "power2", nullptr);
    EXPECT_EQ(map->map_type, 1);
    // Four bytes to a cell, the size of the float values that the map holds.
    EXPECT_EQ(map->cell_size, 4u);
    EXPECT_EQ(map->rows, 1);
    EXPECT_EQ(map->cols, fixture_cols);
    // The null recorded is that of the integer input, INT_MIN, although null cells themselves are
    // stored as 0.
    EXPECT_EQ(map->null_value, -2147483648.0);
    EXPECT_EQ(map->x_res, 10.0);
    EXPECT_EQ(map->y_res, 10.0);
    free_raster_map(map);
}

// The grid of a case holds this maximum and, where it does not exceed it, a 1, whose converted
// value shows which encoding was really used.
struct detection_case {
    long maximum;
    const char *message; // null: no message
    float one;           // what the input value 1 becomes
};

// The cases sit on both sides of each bound: up to 8 is 45degree, 9 to 128 is power2 and 129 to
// 360 is degree. An input 1 becomes 128, 1 and about 252.1 in these readings.
TEST_F(ReadDirection, DetectsTheEncodingFromTheMaximum) {
    const char *by45 = "Flow direction format assumed to be degrees CCW from East divided by 45";
    const char *power2 = "Flow direction format assumed to be powers of 2 CW from East";
    // The newline belongs to the text searched for. Without it this message would also be found
    // inside the longer one that ends in "divided by 45".
    const char *degree = "Flow direction format assumed to be degrees CCW from East\n";
    // clang-format off
    const detection_case cases[] = {
        {8, by45, 128},   {9, power2, 1},      {128, power2, 1}, {129, degree, degrees(1)},
        {360, degree, degrees(1)}, {1, by45, 128}, {0, by45, 128}, {-5, by45, 128},
    };
    // clang-format on
    int file = 0;
    for (const detection_case &c : cases) {
        SCOPED_TRACE("maximum " + std::to_string(c.maximum));
        testing::internal::CaptureStderr();
        // A 1 beside a maximum of 0 or -5 would itself become the maximum, so in those cases the
        // first cell repeats the maximum.
        const long second = c.maximum < 1 ? c.maximum : 1;
        raster_map *map =
            read("detect" + std::to_string(file++) + ".asc", {second, c.maximum}, "auto");
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        // One newline means one message: the reader says what it assumed and nothing more.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
        // Below 1 the first cell does not hold a 1, so there is nothing to compare with.
        if (c.maximum >= 1) {
            EXPECT_EQ(map->cells[0], c.one);
        }
        free_raster_map(map);
    }
}

// With format=auto a maximum of 361 is refused, as the undetectable case below shows. A named
// format skips that check, and power2 passes 361 on unchanged.
TEST_F(ReadDirection, NamedFormatIgnoresTheMaximumAndPrintsNothing) {
    testing::internal::CaptureStderr();
    raster_map *map = read("named.asc", {361, 1}, "power2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(map->cells[0], 361.0f);
    EXPECT_EQ(map->cells[1], 1.0f);
    free_raster_map(map);
}

// The empty list becomes 16 nodata cells, so there is no largest value at all. Detection must
// still settle on an encoding, and the one it reports is 45degree.
TEST_F(ReadDirection, AllNullRasterGivesZeroCellsInEveryFormat) {
    for (const char *format : {"auto", "power2", "45degree", "degree", "taudem"}) {
        SCOPED_TRACE(format);
        testing::internal::CaptureStderr();
        raster_map *map = read(std::string("null-") + format + ".asc", {}, format);
        const std::string messages = testing::internal::GetCapturedStderr();
        for (int col = 0; col < fixture_cols; col++)
            EXPECT_EQ(map->cells[col], 0.0f);
        if (std::string(format) == "auto") {
            EXPECT_NE(messages.find("divided by 45"), std::string::npos) << messages;
        }
        free_raster_map(map);
    }
}

// One input that ends the process, with the part of its message that is compared.
struct refusal_case {
    const char *name;
    std::string grid; // ESRI ASCII grid text
    const char *format;
    const char *encoding;
    std::string message; // "%s" stands for the raster's path
};

// A grid text of the fixtures' shape whose first cells are `values`.
std::string one_row(const std::string &values, int count) {
    // The caller states how many cells the text holds; it is not counted here. For "361" and 1 the
    // row becomes 361 followed by fifteen ones, so the largest value is 361.
    std::string row = values;
    for (int col = count; col < fixture_cols; col++)
        row += " 1";
    return "ncols " + std::to_string(fixture_cols) +
           "\nnrows 1\nxllcorner 500000\nyllcorner 4000000\ncellsize 10\nNODATA_value -9999\n" +
           row + "\n";
}

void PrintTo(const refusal_case &c, std::ostream *out) { *out << '"' << c.name << '"'; }

class ReadDirectionRefusal : public testing::TestWithParam<refusal_case> {};

// read_direction ends the process on a refusal, so EXPECT_EXIT runs it in a child process and
// checks the exit status and standard error there.
TEST_P(ReadDirectionRefusal, EndsTheRunWithItsMessage) {
    const refusal_case &c = GetParam();
    scratch_directory dir;
    const std::string path = dir.file("refused.asc");
    { std::ofstream(path) << c.grid; }
    // A copy, because the parameter is const and the path is known only once the scratch directory
    // exists.
    std::string message = c.message;
    if (const size_t at = message.find("%s"); at != std::string::npos)
        message.replace(at, 2, path);
    // A substring match lets the real message go on after the expected part, as several of the
    // longer refusals do.
    EXPECT_EXIT(read_direction(path.c_str(), c.format, c.encoding), testing::ExitedWithCode(1),
                testing::HasSubstr("ERROR: " + message));
}

// The encoding cases pin down where parsing stops. A blank before a comma ends it after the first
// integer, although blanks after commas are accepted in ConvertsEveryEncoding. The value
// 4294967296 is 2^32, too large for an int, so it leaves seven integers read.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ReadDirectionRefusal,
    // clang-format off
    testing::Values(
        refusal_case{"undetectable", one_row("361", 1), "auto", nullptr,
                     "Unable to detect format of input direction map <%s>: its largest value is "
                     "361, and format=auto reads a largest value of at most 8 as 45degree"},
        refusal_case{"floating_point", one_row("1.5", 1), "power2", nullptr,
                     "Flow direction raster <%s> holds values that are not whole numbers in 1 of "
                     "its non-null cells, the first at row 0, column 0 (1.5): it looks like "
                     "elevations (a DEM)"},
        refusal_case{"seven_integers", one_row("1", 1), "custom", "1,2,3,4,5,6,7",
                     "1,2,3,4,5,6,7: Invalid direction encoding: eight integers separated by "
                     "commas are needed (E, SE, S, SW, W, NW, N, NE), and only 7 could be read"},
        refusal_case{"blank_before_comma", one_row("1", 1), "custom", "1 ,2,3,4,5,6,7,8",
                     "1 ,2,3,4,5,6,7,8: Invalid direction encoding: eight integers separated by "
                     "commas are needed (E, SE, S, SW, W, NW, N, NE), and only 1 could be read"},
        refusal_case{"out_of_range_integer", one_row("1", 1), "custom",
                     "1,2,3,4,5,6,7,4294967296", "1,2,3,4,5,6,7,4294967296: Invalid direction encoding: eight integers "
                     "separated by commas are needed (E, SE, S, SW, W, NW, N, NE), and only 7 "
                     "could be read"}),
    // clang-format on
    [](const testing::TestParamInfo<refusal_case> &param) {
        return std::string(param.param.name);
    });

} // namespace
