// End-to-end runs of the binary on inputs that do not fit what the run
// assumes, and on clean real grids: the warnings with their exact counts,
// the output's unit type, and output cells that the counting leaves as the
// engine makes them (checked against a simple reference of the lengths).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include "gdal_dataset.h"
#include "grid_files.h"
#include "reference_engine.h"
#include "run_binary.h"

namespace {

// ---------------------------------------------------------------------------
// Inputs

enum class georef { projected, geographic, none };

// A small GeoTIFF of integer directions.
struct tiny_grid {
    int rows;
    int cols;
    // Row by row from the north, exactly rows * cols values, since the write takes that many from
    // the vector whatever its size.
    std::vector<int> values;
    // Empty leaves the band without a declared nodata value, which is different from declaring one
    // that no cell holds.
    std::optional<int> nodata;
    georef kind = georef::projected;
    GDALDataType type = GDT_Int16;
};

// The ASSERT macros return from the function they stand in, which is why this returns void. They
// end only this helper: the caller carries on with the path, even if the file was not completed.
void write_tiny_grid(const std::string &path, const tiny_grid &grid) {
    GDALAllRegister();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    dataset_ptr dataset(driver->Create(path.c_str(), grid.cols, grid.rows, 1, grid.type, nullptr));
    ASSERT_TRUE(dataset) << path;
    // With georef::none both the geotransform and the coordinate system are left out, so the
    // raster has neither cell size nor units.
    if (grid.kind != georef::none) {
        const bool degrees = grid.kind == georef::geographic;
        // clang-format off
        double transform[6] = {degrees ? 91.0 : 500000.0, degrees ? 0.001 : 30.0, 0.0,
                               degrees ? 25.5 : 2800000.0, 0.0, degrees ? -0.001 : -30.0};
        // clang-format on
        ASSERT_EQ(dataset->SetGeoTransform(transform), CE_None);
        OGRSpatialReference crs;
        ASSERT_EQ(crs.importFromEPSG(degrees ? 4326 : 32646), OGRERR_NONE);
        ASSERT_EQ(dataset->SetSpatialRef(&crs), CE_None);
    }
    GDALRasterBand *band = dataset->GetRasterBand(1);
    if (grid.nodata) {
        ASSERT_EQ(band->SetNoDataValue(*grid.nodata), CE_None);
    }
    // RasterIO takes a pointer to non-const data even when it writes to the band, so the const
    // grid's values are copied first.
    std::vector<int> values = grid.values;
    // The buffer is Int32 whatever the type of the band; GDAL converts on writing. Values have to
    // fit the band's type: -1 needs the Int16 default and cannot be held by GDT_Byte.
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, grid.cols, grid.rows, values.data(), grid.cols,
                             grid.rows, GDT_Int32, 0, 0, nullptr),
              CE_None);
}

// A copy of a raster whose nodata value is lost.
void copy_without_nodata(const std::string &from, const std::string &to) {
    GDALAllRegister();
    dataset_ptr source(GDALDataset::Open(from.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(source) << from;
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    dataset_ptr copy(
        driver->CreateCopy(to.c_str(), source.get(), FALSE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(copy) << to;
    // Only the declaration goes; the cell values stay. Cells of 255 that were null in the source
    // become ordinary non-null cells holding 255.
    ASSERT_EQ(copy->GetRasterBand(1)->DeleteNoDataValue(), CE_None);
}

// ---------------------------------------------------------------------------
// Rasters read back

struct grid {
    int rows = 0;
    int cols = 0;
    // The resolutions stay at 1 when the raster has no geotransform, which makes the reference
    // lengths count cells.
    double x_res = 1.0;
    double y_res = 1.0;
    std::vector<double> values; // band 1, as doubles
    std::vector<bool> null;     // where the nodata value says so
    std::string unit_type;
};

// Returns a value, so it cannot use the ASSERT macros. A raster that does not open records a
// failure and gives an empty grid, which then fails the size comparison in expect_same_cells
// against a real one.
grid read_grid(const std::string &path) {
    GDALAllRegister();
    grid result;
    dataset_ptr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset) {
        ADD_FAILURE() << "cannot open " << path;
        return result;
    }
    result.rows = dataset->GetRasterYSize();
    result.cols = dataset->GetRasterXSize();
    double transform[6];
    if (dataset->GetGeoTransform(transform) == CE_None) {
        // A north-up raster has a negative cell height, and the reference takes sizes, so the sign
        // is dropped.
        result.x_res = std::fabs(transform[1]);
        result.y_res = std::fabs(transform[5]);
    }
    GDALRasterBand *band = dataset->GetRasterBand(1);
    result.unit_type = band->GetUnitType();
    result.values.resize(static_cast<size_t>(result.rows) * static_cast<size_t>(result.cols));
    if (band->RasterIO(GF_Read, 0, 0, result.cols, result.rows, result.values.data(), result.cols,
                       result.rows, GDT_Float64, 0, 0, nullptr) != CE_None)
        ADD_FAILURE() << "cannot read " << path;
    int has_nodata = 0;
    const double nodata = band->GetNoDataValue(&has_nodata);
    // A NaN nodata value marks nothing here, because NaN never compares equal. Such cells remain
    // visible as NaN in values, which is where expect_same_cells looks for nulls in the output.
    for (double value : result.values)
        result.null.push_back(has_nodata != 0 && !std::isnan(nodata) && value == nodata);
    return result;
}

// ---------------------------------------------------------------------------
// Reference: the grid values that the reader makes of the input values,
// as the engine reads them (a value that is not a whole number from 1 to
// 65535 as the value without direction, 255), and the lengths that the
// engine gives them, cell by cell in topological order.

struct encoding {
    const char *format;
    // The position gives the direction: the value at index i stands for the power2 code 1 << i, so
    // index 0 is E and index 7 is NE.
    int values[8]; // E, SE, S, SW, W, NW, N, NE
};

// Brings a value of any encoding to the power2 codes, using its absolute value: -1 in power2
// becomes 1, E. The result may still be a fraction, zero, negative or out of range; reader_value
// sorts those out.
float converted_value(const encoding &enc, int value) {
    const int magnitude = std::abs(value);
    if (std::strcmp(enc.format, "power2") == 0)
        return static_cast<float>(magnitude);
    // Counts down from E: 8 gives 2^0 = 1 (E), 7 gives 2 (SE) and 1 gives 128 (NE). A 0 gives 256,
    // a whole number that is none of the eight codes.
    if (std::strcmp(enc.format, "45degree") == 0)
        return static_cast<float>(std::pow(2.0, 8.0 - magnitude));
    // Counter-clockwise degrees: 45 gives 2^7 = 128 (NE), 360 gives 1 (E). An angle that is no
    // multiple of 45 gives a fraction; 4, for instance, gives about 240.7, which reader_value
    // replaces by 255.
    if (std::strcmp(enc.format, "degree") == 0)
        return static_cast<float>(std::pow(2.0, 8.0 - magnitude / 45.0));
    // Only the table formats, taudem and custom, get here. The first match wins, so with 1 given
    // to both E and SE a cell of 1 is E. An unmatched value is passed on with its sign: 2 in that
    // custom encoding stays 2, the code of SE.
    for (int i = 0; i < 8; i++)
        if (enc.values[i] == magnitude)
            return static_cast<float>(1 << i);
    return static_cast<float>(value);
}

// Gives 0 for null, 255 for a value without direction, and otherwise the converted whole number.
// Numbers such as 42 or 256 pass unchanged, although they are not among the eight codes.
float reader_value(const encoding &enc, int value) {
    const bool zero_null =
        std::strcmp(enc.format, "power2") == 0 || std::strcmp(enc.format, "taudem") == 0;
    const float converted = converted_value(enc, value);
    // Zero is null only where the input itself is 0 and the format is power2 or taudem. A zero can
    // also come from underflow, as 9999 does in 45degree through 2^(8 - 9999); that is a cell
    // without direction, not a null.
    if (converted == 0.0f)
        return value == 0 && zero_null ? 0.0f : 255.0f;
    // The range is tested as well as the fraction: an unmatched -1 in a table format arrives here
    // as -1 and becomes 255.
    const bool whole =
        converted >= 1.0f && converted < 65536.0f && converted == std::trunc(converted);
    return whole ? converted : 255.0f;
}

// Final cell values: NaN for null, the length, or the unresolved value less 1,
// from the engine's reference on the grid values the reader makes.
std::vector<float> expected_lengths(const grid &input, const encoding &enc) {
    // Cells start as 0, the reference's input for null, so those that the nodata value marks need
    // no further step. Zeros that reader_value returns join them.
    std::vector<float> raw(input.values.size(), 0.0f);
    for (size_t i = 0; i < raw.size(); i++)
        if (!input.null[i])
            raw[i] = reader_value(enc, static_cast<int>(input.values[i]));
    std::vector<float> lengths =
        reference_lengths(input.rows, input.cols, raw, input.x_res, input.y_res);
    // Null cells are recognised by their raw value, not by their length, because a source cell may
    // rightly have a length of 0. NaN is what expect_same_cells takes as null.
    for (size_t i = 0; i < lengths.size(); i++)
        if (raw[i] == 0.0f)
            lengths[i] = std::nanf("");
    return lengths;
}

// ---------------------------------------------------------------------------
// The cases

const encoding power2 = {"power2", {1, 2, 4, 8, 16, 32, 64, 128}};
const encoding by45 = {"45degree", {8, 7, 6, 5, 4, 3, 2, 1}};
const encoding taudem = {"taudem", {1, 8, 7, 6, 5, 4, 3, 2}};

// The power2 codes by name, so that tiny grids can be written as directions. The enum is unscoped
// with int beneath, which lets the names stand in a std::vector<int> beside plain numbers.
enum : int { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128 };

const std::string fixtures = UFLEN_FIXTURES;
const std::string examples = UFLEN_EXAMPLES;

struct diagnostic_case {
    // Also becomes the name of the test, so it has to be unique and made of letters, digits and
    // underscores, as GoogleTest requires.
    const char *name;
    // Writes the input into the scratch directory and returns its path.
    std::function<std::string(const scratch_directory &)> input;
    // Appended after input= and output=. Without --verbose among them the test adds --quiet.
    std::vector<std::string> options;
    // Has to agree with the format= option, or with what auto settles on when none is given;
    // otherwise the expected lengths are those of another encoding.
    encoding decoded;                  // how the reference reads the input
    std::vector<std::string> warnings; // every warning line, in order; %s is the input's path
    std::vector<std::string> messages; // further lines that must appear (--verbose)
    const char *unit_type;
};

// The raster is used where it lies, without a copy, so the scratch directory is ignored.
std::function<std::string(const scratch_directory &)> real(const std::string &path) {
    return [path](const scratch_directory &) { return path; };
}

// Nothing is written when the table of cases is built, only when the test calls the function with
// its own directory. The grid is captured by value because the argument is usually a temporary
// that is gone by then.
std::function<std::string(const scratch_directory &)> tiny(const tiny_grid &grid) {
    return [grid](const scratch_directory &dir) {
        std::string path = dir.file("in.tif");
        write_tiny_grid(path, grid);
        return path;
    };
}

// The copy goes into the scratch directory, so the original raster keeps its nodata value for the
// cases that use it directly.
std::function<std::string(const scratch_directory &)> real_without_nodata(const std::string &path) {
    return [path](const scratch_directory &dir) {
        std::string copy = dir.file("no_nodata.tif");
        copy_without_nodata(path, copy);
        return copy;
    };
}

// Begins with a space because it is appended to the sentence that counts the unresolved cells; it
// belongs to cases where cells lie on flow cycles.
const char *const cycle_hint =
    " Flow cycles come from directions read in the wrong encoding or not derived from one surface.";
// Appended in the same way, where the unresolved cells come from values already listed in an
// earlier warning of the run.
const char *const unknown_hint =
    " The values that are not directions of the encoding (above) are the likely cause.";

// clang-format off
std::vector<diagnostic_case> cases()
{
    // The case puts the count and the first %s in front, so the finished warning holds the path
    // twice: once as the raster's name and once in the gdal_edit.py command.
    const std::string p2_no_nodata_unknown =
        " hold values that are not directions of the power2 encoding (as named): "
        "255 (169824 cells). Without a direction, never routed: 169824 cells. The raster has no "
        "nodata value: if 255 marks cells without data, set it with gdal_edit.py -a_nodata 255 "
        "%s; if it marks outlets or pits, give -o.";
    const std::string p2_no_nodata_outlets =
        "Cells without a direction: 169824, of which 169824 are outlets holding the length of the "
        "flow that reaches them (0 where none does) and 0 hold values below -1";
    // Warnings are compared as whole lines, so a changed wording or count in the program has to be
    // changed here too. The counts can be worked out by hand: in sinks_0_255_minus1_42 four of 15
    // cells are 0 and count as null, leaving 11. Two 255s, the -1 and the 42 are the 4 unknown
    // ones, 36.36%. The -1 is read as 1, E, so 3 remain without a direction.
    return {
        // Under auto read in TauDEM's encoding, which the turn check takes:
        // no warning.
        {"taudem_grid_under_auto", real(fixtures + "/logan_d8_taudem.tif"), {}, taudem, {}, {},
         "metre"},
        {"taudem_grid_named_45degree", real(fixtures + "/logan_d8_taudem.tif"),
         {"format=45degree"}, by45,
         {"Flow direction raster <%s> is likely in TauDEM's encoding (1 to 8 counter-clockwise "
          "from E), not in the 45degree encoding named: read as named, 8495 blocks of 2x2 cells "
          "(5.30 per 1000 non-null cells) hold diagonal flows that cross, which directions "
          "derived from a surface do not have, against 0 read in TauDEM's. It is read as named; "
          "run with format=taudem for TauDEM's.",
          std::string("1760 of 1602450 non-null cells (0.11%) cannot be resolved and hold values "
                      "below -1: 1760 on flow cycles, 0 without a usable direction.") + cycle_hint},
         {}, "metre"},
        {"power2_without_nodata_named", real_without_nodata(examples + "/mega_divide_d8_power2.tif"),
         {"format=power2"}, power2,
         {"169824 of 1900800 non-null cells (8.93%) of <%s>" + p2_no_nodata_unknown,
          p2_no_nodata_outlets}, {}, "metre"},
        // Two cells in the middle row drain into each other; the ten around
        // them drain into the pair.
        {"two_cell_cycle", tiny({3, 4, {SE, S, S, SW, E, E, W, W, NE, N, N, NW}, -9999}),
         {"format=power2", "--verbose"}, power2,
         {std::string("2 of 12 non-null cells (16.67%) cannot be resolved and hold values below "
                      "-1: 2 on flow cycles, 0 without a usable direction.") + cycle_hint},
         {"Flow direction encoding power2: E 1, SE 2, S 4, SW 8, W 16, NW 32, N 64, NE 128",
          "Cells: 0 null, 10 sources (nothing drains in), 0 resolved downstream, 2 unresolved"},
         "metre"},
        // Power2 has no direction 0, 255, -1 or 42; the raster has no nodata
        // value, and 0, the most frequent of them, is a common one.
        {"sinks_0_255_minus1_42", tiny({3, 5, {E, 0, W, 255, W, S, 0, S, 42, E, 255, 0, -1, E, 0}, std::nullopt}),
         {"format=power2"}, power2,
         {"Cells of <%s> holding 0, which the power2 encoding reads as null, count as null cells: 4 "
          "cells. If 0 marks pits or outlets, -o reads them as outlets that get the length of the "
          "flow reaching them",
          "4 of 11 non-null cells (36.36%) of <%s> hold values that are not directions of the "
          "power2 encoding (as named): 255 (2 cells), -1 (1 cell), 42 (1 cell). Read as "
          "directions by their absolute value (negative values, the sign taken to mark flow that "
          "leaves the region): 1 cell. Without a direction, never routed: 3 cells. With -o only "
          "the eight values are directions and every other value is an outlet. The raster has no "
          "nodata value: if 255 marks cells without data, set it with gdal_edit.py -a_nodata 255 "
          "%s; if it marks outlets or pits, give -o.",
          "Cells without a direction: 3, of which 3 are outlets holding the length of the flow "
          "that reaches them (0 where none does) and 0 hold values below -1"},
         {}, "metre"},
        // 45degree's 0 has no direction; two cells drain into it.
        {"sink_0_receiving_flow", tiny({1, 3, {8, 0, 4}, -9999}), {"format=45degree"}, by45,
         {"1 of 3 non-null cells (33.33%) of <%s> hold values that are not directions of the "
          "45degree encoding (as named): 0 (1 cell). Without a direction, never routed: 1 cell.",
          "Cells without a direction: 1, of which 0 are outlets holding the length of the flow "
          "that reaches them (0 where none does) and 1 hold values below -1",
          std::string("1 of 3 non-null cells (33.33%) cannot be resolved and hold values below "
                      "-1: 0 on flow cycles, 1 without a usable direction. Cells without a usable "
                      "direction that flow reaches (a 0 in 45degree or degree, 256) are outlets "
                      "with -o.") + unknown_hint},
         {}, "metre"},
        // E and SE both 1: the 2 of a power2 grid is then unknown (and read
        // as itself, the code of SE).
        {"custom_with_repeated_value", tiny({1, 4, {E, E, SE, W}, -9999}),
         {"format=custom", "encoding=1,1,4,8,16,32,64,128"},
         {"custom", {1, 1, 4, 8, 16, 32, 64, 128}},
         {"The custom encoding gives the value 1 to E and to SE: cells of 1 are read as E, and no "
          "cell as SE",
          "1 of 4 non-null cells (25.00%) of <%s> hold values that are not directions of the "
          "custom encoding (as named): 2 (1 cell). Read as the direction of their low eight bits "
          "in powers of 2 (257 as 1, E): 1 cell. With -o only the eight values are directions and "
          "every other value is an outlet. Every value is a direction of format=power2 or format=whitebox."},
         {}, "metre"},
        {"geographic_grid", tiny({2, 2, {E, S, E, E}, 255, georef::geographic, GDT_Byte}),
         {"format=power2"}, power2,
         {"Raster <%s> is in geographic coordinates: lengths are in degrees (map units), "
          "east-west and north-south degrees mixed; use -m for lengths in metres on the "
          "ellipsoid"},
         {}, "degree"},
        {"no_georeferencing", tiny({2, 2, {E, S, 0, W}, 0, georef::none, GDT_Byte}),
         {"format=power2"}, power2, {"Raster <%s> has no georeferencing: lengths are in cells"},
         {}, ""},
        {"clean_gw_taudem", real(fixtures + "/gw_d8_taudem.tif"), {"format=taudem"}, taudem, {},
         {}, "metre"},
        {"clean_logan_taudem", real(fixtures + "/logan_d8_taudem.tif"), {"format=taudem"}, taudem,
         {}, {}, "metre"},
        {"clean_mega_divide_taudem", real(examples + "/mega_divide_d8_taudem.tif"),
         {"format=taudem"}, taudem, {}, {}, "metre"},
        {"clean_mega_divide_power2_auto", real(examples + "/mega_divide_d8_power2.tif"), {}, power2,
         {}, {}, "metre"},
    };
}
// clang-format on

std::string with_path(std::string text, const std::string &path) {
    // Replaces every %s, and resumes the search behind the inserted path: a path that itself
    // contains %s is left as it is and cannot keep the loop going.
    for (size_t at = text.find("%s"); at != std::string::npos;
         at = text.find("%s", at + path.size()))
        text.replace(at, 2, path);
    return text;
}

// Compares bit for bit, with no tolerance, so even 0 and -0 differ; only for nulls does any NaN
// do. The size is asserted first because the loop indexes the output by the expected cells.
void expect_same_cells(const grid &output, const std::vector<float> &expected) {
    ASSERT_EQ(output.values.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        const float cell = static_cast<float>(output.values[i]);
        const bool same = std::isnan(expected[i]) ? std::isnan(cell)
                                                  : std::bit_cast<uint32_t>(cell) ==
                                                        std::bit_cast<uint32_t>(expected[i]);
        // The counter moves only for a differing cell, since && skips it otherwise. The first five
        // are described and the rest only counted, so a wrong raster of a million cells does not
        // flood the log.
        if (!same && differing++ < 5)
            ADD_FAILURE() << "cell " << i << ": " << cell << ", expected " << expected[i];
    }
    EXPECT_EQ(differing, 0u);
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, a
// failure would show the bytes of the struct. It must stay in the namespace of diagnostic_case.
void PrintTo(const diagnostic_case &c, std::ostream *out) { *out << c.name; }

// The instantiation at the end names this suite Cases/Diagnostics, so the plain TEST that uses the
// name Diagnostics belongs to a suite of its own and needs no parameter.
class Diagnostics : public testing::TestWithParam<diagnostic_case> {};

TEST_P(Diagnostics, WarningsWithExactCountsAndUnchangedCells) {
    const diagnostic_case &c = GetParam();
    // Has to live until the end of the test: the input may lie in it, and both rasters are read
    // again after the run.
    scratch_directory dir;
    const std::string input = c.input(dir);
    const std::string output = dir.file("out.tif");
    std::vector<std::string> args = {"input=" + input, "output=" + output};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Looked up before --quiet is added, and used again below to decide how strictly the other
    // lines are checked.
    const bool verbose = std::find(args.begin(), args.end(), "--verbose") != args.end();
    if (!verbose)
        args.push_back("--quiet"); // warnings survive it
    const run_result run = run_binary(args);
    // Stops here on failure, with the program's error text, because the comparisons below need the
    // output raster.
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<std::string> warnings;
    std::vector<std::string> others;
    // Each line goes to one of the two lists by its prefix, and keeps its order within it.
    for (const std::string &line : lines_of(run.err))
        (line.rfind("WARNING: ", 0) == 0 ? warnings : others).push_back(line);
    std::vector<std::string> expected;
    for (const std::string &warning : c.warnings)
        expected.push_back("WARNING: " + with_path(warning, input));
    // Comparing the vectors whole catches a missing, an extra and a reordered warning; a case with
    // no warnings demands that there are none.
    EXPECT_EQ(warnings, expected);
    if (!verbose) {
        // A quiet run may say nothing beyond its warnings except lines that begin with this text.
        for (const std::string &line : others)
            EXPECT_EQ(line.rfind("Flow direction format ", 0), 0u) << line;
    }
    // Here a complete line must match, but its place does not matter, and a verbose run may print
    // other lines as well.
    for (const std::string &message : c.messages)
        EXPECT_NE(std::find(others.begin(), others.end(), message), others.end()) << message;

    const grid out = read_grid(output);
    EXPECT_EQ(out.unit_type, c.unit_type);
    // The input is read again through GDAL and decoded by the reference in this file, so the
    // expected lengths do not depend on how the program read it.
    expect_same_cells(out, expected_lengths(read_grid(input), c.decoded));
}

// Read as degrees (its largest value is the nodata 255 it does not
// declare), every value of a power2 grid is a fraction, without a direction:
// no output, and the way out.
TEST(Diagnostics, GridWithoutDirectionsIsRefusedWithTheCause) {
    scratch_directory dir;
    // The first call only builds the function; the second, with the directory, makes the copy and
    // returns its path.
    const std::string input = real_without_nodata(examples + "/mega_divide_d8_power2.tif")(dir);
    const std::string output = dir.file("out.tif");
    // No format= is given, so the encoding is settled by format=auto.
    const run_result run = run_binary({"input=" + input, "output=" + output});
    EXPECT_EQ(run.status, 1);
    // Searched for within the output, not compared with all of it, so other lines may come before
    // or after. The final line break is part of the text, which pins the end of the message.
    EXPECT_NE(run.err.find(with_path(
                  "ERROR: Flow direction raster <%s> holds no directions in the degree encoding "
                  "(settled by format=auto): 1900800 of 1900800 non-null cells (100.00%) hold no "
                  "direction (most: 4 (331196 cells), 1 (256596 cells), 16 (254327 cells), 2 "
                  "(223790 cells), 8 (202390 cells), and others), where a grid of flow directions "
                  "gives one to nearly every cell. No output is written. The raster declares no "
                  "nodata value, and 169824 cells hold 255: if it marks cells without data, "
                  "declare it with gdal_edit.py -a_nodata 255 %s and run again. Every other value "
                  "is a direction of format=power2 or format=whitebox.\n",
                  input)),
              std::string::npos)
        << run.err;
    // A refused run must not leave a file behind, not even an incomplete one that could be taken
    // for a result.
    EXPECT_FALSE(std::filesystem::exists(output));
}

// The last argument names each test after its case in place of an index, so a single case can be
// picked with a filter and keeps its name when others are inserted.
INSTANTIATE_TEST_SUITE_P(Cases, Diagnostics, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<diagnostic_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
