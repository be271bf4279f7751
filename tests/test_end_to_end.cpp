// End-to-end runs of the built binary on real raster files: every encoding,
// nulls and unresolved cells in the output, the messages of a full run, the
// output's georeferencing, title and history, the reader's refusals, and
// results that do not depend on the thread count.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grid_files.h"
#include "run_binary.h"

namespace {

using cells_t = std::vector<long>;

// The input values of the canonical codes E, SE, S, SW, W, NW, N, NE in
// each encoding.
struct encoding {
    // Passed as format= on the command line, and also the label of the trace when a case fails.
    const char *format;
    // Null except for custom; run_args adds an encoding= argument only when this is set.
    const char *text; // the encoding option, for custom
    // Slot k holds the value for canonical code 2^k: slot 0 is E (1), slot 3 is SW (8), slot 7 is
    // NE (128). A new encoding must list its values in this clockwise order, or encode will write
    // wrong directions.
    long values[8];
};

// clang-format off
const encoding encodings[] = {
    {"power2", nullptr, {1, 2, 4, 8, 16, 32, 64, 128}},
    {"45degree", nullptr, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"degree", nullptr, {360, 315, 270, 225, 180, 135, 90, 45}},
    {"taudem", nullptr, {1, 8, 7, 6, 5, 4, 3, 2}},
    {"custom", "10,20,30,40,50,60,70,80", {10, 20, 30, 40, 50, 60, 70, 80}},
};
// clang-format on

enum : long { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128, NUL = 0 };
// Given to write_ascii_grid as the grid's null value; it is negative so that it cannot coincide
// with a direction value of the encodings above.
constexpr long nodata = -9999;

// Writes canonical codes in the given encoding (NUL as nodata).
cells_t encode(const encoding &enc, const cells_t &codes) {
    // One value per code in the same row-major order, so the result fits the same rows and columns
    // as the codes.
    cells_t values;
    for (long code : codes) {
        if (code == NUL) {
            values.push_back(nodata);
            continue;
        }
        // The base 2 logarithm of a single-bit code is its slot in values: SW = 8 gives 3, which
        // is 225 in degree and 6 in taudem. Each code must be NUL or one of the eight directions;
        // a value such as 361 would give 8, one past the last slot.
        const int index = static_cast<int>(std::log2(static_cast<double>(code)));
        values.push_back(enc.values[index]);
    }
    return values;
}

std::vector<std::string> run_args(const std::string &input, const std::string &output,
                                  const encoding &enc, const std::string &format) {
    // The format is a separate parameter rather than taken from enc, so a caller decides what the
    // binary is told about the values in the file.
    std::vector<std::string> args = {"input=" + input, "output=" + output, "format=" + format};
    if (enc.text)
        args.push_back(std::string("encoding=") + enc.text);
    return args;
}

// Lengths as the engine forms them: resolved values carry +1 until the end.
const float ortho = 30.0f;
// Worked out in double and rounded to float once, about 42.426407 for 30 by 30 cells.
const float diagonal = static_cast<float>(std::sqrt(30.0 * 30.0 + 30.0 * 30.0));
// Float addition rounds, so the result can depend on the order of the steps. The expected values
// repeat the additions with the offset of 1 in place, because expect_lengths allows no tolerance.
const float centre = (1.0f + diagonal) - 1.0f;
const float below_centre = ((1.0f + diagonal) + ortho) - 1.0f;

// A cell's length is the longest way into it from upstream. In the third grid, the cell in row 0,
// column 1 gets 30 from its west neighbour but 30 + 30 = 60 by way of the two cells of the second
// row, so 60 is expected; its own flow ends at the null cell to the east.
struct grid_case {
    const char *name;
    int rows;
    int cols;
    // Canonical codes, row by row; encode turns them into the values of the encoding under test.
    cells_t codes;
    // In the same order as codes and with as many entries.
    std::vector<float> lengths; // NaN for null
};

// NaN is unequal even to itself, so this entry can only be recognised with isnan, never with ==.
const float null_length = std::nanf("");

// clang-format off
const grid_case grid_cases[] = {
    {"seven into the centre, centre south", 3, 3,
     {SE, S, SW, E, S, W, NE, S, NW},
     {0, 0, 0, 0, centre, 0, 0, below_centre, 0}},
    {"seven into the centre, centre north", 3, 3,
     {SE, N, SW, E, N, W, NE, N, NW},
     {0, below_centre, 0, 0, centre, 0, 0, 0, 0}},
    {"nulls and a cell pointing into one", 2, 3,
     {E, E, NUL, NUL, N, W},
     {0, ((1.0f + ortho) + ortho) - 1.0f, null_length, null_length, ortho, 0}},
};
// clang-format on

void expect_lengths(const float_raster &out, const std::vector<float> &lengths) {
    // A different size ends this helper before the loop could index past the shorter vector. A
    // fatal assertion leaves only the helper, and the calling test carries on.
    ASSERT_EQ(out.cells.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); i++) {
        if (std::isnan(lengths[i])) {
            EXPECT_TRUE(std::isnan(out.cells[i])) << "cell " << i << " holds " << out.cells[i];
        } else {
            // Exact equality on purpose: a change in the order or precision of the engine's
            // additions should show up here, even in the last bit.
            EXPECT_EQ(out.cells[i], lengths[i]) << "cell " << i;
        }
    }
}

// Fifteen runs, five encodings by three grids. The expected lengths belong to the grid alone, so
// an encoding that is decoded wrongly shows as a wrong length.
TEST(EndToEnd, EveryEncodingGivesTheSameLengths) {
    scratch_directory dir;
    for (const encoding &enc : encodings)
        for (const grid_case &grid : grid_cases) {
            SCOPED_TRACE(std::string(enc.format) + ": " + grid.name);
            const std::string input = dir.file("in.asc");
            const std::string output = dir.file("out.tif");
            // The same output name serves each run, so the old file goes first; otherwise a run
            // that wrote nothing could pass on the result of the one before.
            std::filesystem::remove(output);
            write_ascii_grid(input, grid.rows, grid.cols, encode(enc, grid.codes), nodata, 30, 30);
            const run_result run = run_binary(run_args(input, output, enc, enc.format));
            ASSERT_EQ(run.status, 0) << run.err;
            expect_lengths(read_float_raster(output), grid.lengths);
        }
}

TEST(EndToEnd, AutoDetectionReadsThreeEncodings) {
    scratch_directory dir;
    const grid_case &grid = grid_cases[0];
    // This grid's largest values are 128 in power2, 8 in 45degree and 360 in degree, and each
    // leads to a different guess. In taudem its largest would be 8 as well, the same as 45degree,
    // so that encoding has to be named.
    for (const encoding &enc : {encodings[0], encodings[1], encodings[2]}) {
        SCOPED_TRACE(enc.format);
        const std::string input = dir.file("in.asc");
        const std::string output = dir.file(std::string(enc.format) + ".tif");
        write_ascii_grid(input, grid.rows, grid.cols, encode(enc, grid.codes), nodata, 30, 30);
        const run_result run = run_binary({"input=" + input, "output=" + output});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("Flow direction format assumed to be"), std::string::npos);
        expect_lengths(read_float_raster(output), grid.lengths);
    }
}

// One grid maximum and the complete message line it must lead to.
struct bound_case {
    long maximum;
    const char *message;
};

TEST(EndToEnd, DetectionBounds) {
    // The closing newline matters: without it the degree message would also be found inside this
    // longer one, and a wrong guess of 45degree would pass as degree.
    const char *by45 = "Flow direction format assumed to be degrees CCW from East divided by 45\n";
    const char *power2 = "Flow direction format assumed to be powers of 2 CW from East\n";
    const char *degree = "Flow direction format assumed to be degrees CCW from East\n";
    // clang-format off
    const bound_case cases[] = {{8, by45},     {9, power2},  {128, power2},
                                // clang-format on
                                {129, degree},
                                {360, degree}};
    scratch_directory dir;
    // The cases sit on both sides of each limit: 8 is the last maximum read as 45degree, 9 to 128
    // give power2, and 129 upwards gives degree. Only the size counts, as 9 is itself no power of
    // 2.
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.maximum);
        const std::string input = dir.file("in.asc");
        const std::string output = dir.file("out" + std::to_string(c.maximum) + ".tif");
        // The first cell holds a direction of the encoding detected (1 E,
        // or 45 NE in degree): a grid without one is refused.
        write_ascii_grid(input, 1, 2, {c.maximum <= 128 ? 1 : 45, c.maximum});
        const run_result run = run_binary({"input=" + input, "output=" + output});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(EndToEnd, NamedFormatIgnoresTheMaximum) {
    scratch_directory dir;
    const std::string input = dir.file("in.asc");
    const std::string output = dir.file("out.tif");
    // Unnamed, a maximum of 361 would be above 128 and make the grid degree; format=power2 has to
    // win over that. The expected 0 in the last cell shows that the middle cell passes nothing on.
    write_ascii_grid(input, 1, 3, {E, 361, E});
    const run_result run = run_binary({"input=" + input, "output=" + output, "format=power2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("assumed"), std::string::npos) << run.err;
    // 361 has the code byte 105, no direction: it is resolved from the west
    // and acts as an outlet.
    expect_lengths(read_float_raster(output), {0, 10, 0});
}

// An unresolved cell is written as minus its power2 code, minus the bits of the neighbours still
// draining into it over 256, minus 1. The second cell drains west (16) and waits for its west
// neighbour (16): -16 - 16/256 - 1 = -17.0625. Lengths are 0 or more, so the two cannot be
// confused.
TEST(EndToEnd, UnresolvedCellsAreWrittenBelowMinusOne) {
    scratch_directory dir;
    const std::string input = dir.file("in.asc");
    const std::string output = dir.file("out.tif");
    // A two-cell cycle in the first row; 45degree's 0 has no direction (256)
    // and receives from its west neighbour in the second row.
    write_ascii_grid(input, 2, 3, {8, 4, nodata, 8, 0, nodata});
    const run_result run = run_binary({"input=" + input, "output=" + output, "format=45degree"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The fourth cell has nothing upstream and resolves to 0, although the cell it drains into
    // stays unresolved.
    const float_raster out = read_float_raster(output);
    EXPECT_EQ(out.cells[0], -1.00390625f - 1.0f); // drains east, receives from the east
    EXPECT_EQ(out.cells[1], -16.0625f - 1.0f);    // drains west, receives from the west
    EXPECT_TRUE(std::isnan(out.cells[2]));
    EXPECT_EQ(out.cells[3], 0.0f);
    EXPECT_EQ(out.cells[4], -256.0625f - 1.0f); // no direction, receives from W
    EXPECT_TRUE(std::isnan(out.cells[5]));
}

TEST(EndToEnd, MessagesOfAFullRunInOrder) {
    scratch_directory dir;
    const std::string input = dir.file("in.asc");
    const std::string output = dir.file("out.tif");
    // Canonical codes are the power2 values themselves, so this grid needs no encode.
    write_ascii_grid(input, 3, 3, grid_cases[0].codes, nodata, 30, 30);
    const run_result run = run_binary({"input=" + input, "output=" + output, "nprocs=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    // All messages go to standard error; standard output stays empty.
    EXPECT_EQ(run.out, "");

    // The only capturing group in the expected patterns, which is how the loop tells timing lines
    // from others. The optional minus sign lets a negative time match, so that the check on its
    // value reports it.
    const std::string seconds = "(-?[0-9]+\\.[0-9]{6}) seconds";
    const std::vector<std::string> expected = {
        "Serial computing\\.\\.\\.",
        "Reading flow direction raster <" + input + ">\\.\\.\\.",
        "Flow direction format assumed to be powers of 2 CW from East",
        "Input time for flow direction: " + seconds,
        // Nine cells cannot tell power2 from its turn.
        "WARNING: The directions of flow direction raster <" + input +
            "> fit both the power2 encoding assumed from the largest value and WhiteboxTools' "
            "encoding \\(powers of 2 clockwise from NE\\): read in them, 0 and 1 blocks of 2x2 "
            "cells hold diagonal flows that cross, and a reading wins only with at most 1/100 "
            "of the other's, which must reach 1 per 1000 non-null cells and 10 in all\\. Name "
            "the encoding: format=power2 or format=whitebox\\.",
        "WARNING: Raster <" + input +
            "> has a geotransform but no coordinate system: lengths are in the units of its "
            "geotransform, and the output names no unit",
        "Number of cells: 9",
        "Calculating upstream flow length\\.\\.\\.",
        "Computation time for upstream flow length: " + seconds,
        "Writing upstream flow length raster <" + output + ">\\.\\.\\.",
        "Output time for upstream flow length: " + seconds,
        "Total elapsed time: " + seconds,
    };
    // Lines are taken one by one against the patterns, so a missing, extra or swapped message
    // fails, not just a misspelt one.
    std::istringstream lines(run.err);
    std::string line;
    double stages = 0;
    for (const std::string &pattern : expected) {
        ASSERT_TRUE(std::getline(lines, line)) << "missing: " << pattern;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, std::regex(pattern)))
            << "line \"" << line << "\" does not match " << pattern;
        // Entry 0 is the whole line and entry 1 the captured seconds; a pattern without the group
        // gives a size of 1.
        if (match.size() == 2) {
            const double value = std::stod(match[1]);
            EXPECT_GE(value, 0.0) << line;
            // True only if the pattern starts with Total. That line comes last, so stages already
            // holds the input, computation and output times.
            if (pattern.rfind("Total", 0) == 0) {
                // The four times are printed to six decimals, so each may be off by up to 1e-6 and
                // the sum of the stages may come out slightly above the total; 4e-6 covers that.
                EXPECT_GE(value + 4e-6, stages) << "the total covers the three stages";
            } else {
                stages += value;
            }
        }
    }
    EXPECT_FALSE(std::getline(lines, line)) << "unexpected: " << line;
}

// A grid that keeps two threads busy (32 rows of 16384 cells) says it uses
// them; a smaller one says the one thread it uses, after the count it was
// held to, and never a count it does not use.
TEST(EndToEnd, ParallelRunSaysSo) {
    scratch_directory dir;
    const std::string input = dir.file("in.asc");
    // Each row runs east and off the grid. With 32 * 16384 = 524288 cells there is enough work for
    // both threads.
    write_ascii_grid(input, 32, 16384, std::vector<long>(32 * 16384, E));
    const run_result run =
        run_binary({"input=" + input, "output=" + dir.file("out.tif"), "nprocs=2"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Searching backwards from position 0 can match only at the very start, so this demands that
    // the thread message is the first output.
    EXPECT_EQ(run.err.rfind("Parallel computing using 2 threads...\n", 0), 0u) << run.err;
    // Replaces the large grid under the same name; the first run has finished with it by now.
    write_ascii_grid(input, 1, 2, {E, E});
    const run_result small =
        run_binary({"input=" + input, "output=" + dir.file("small.tif"), "nprocs=2"});
    ASSERT_EQ(small.status, 0) << small.err;
    EXPECT_EQ(small.err.rfind("A grid of 2 cells keeps 1 of the 2 threads busy: using 1\n"
                              "Serial computing...\n",
                              0),
              0u)
        << small.err;
}

TEST(EndToEnd, QuietRunPrintsOnlyTheDetectedFormat) {
    scratch_directory dir;
    const std::string input = dir.file("in.asc");
    // In 45degree (E 8, S 6): ten right-angle bends east then south, which
    // turned by one step would be crossing diagonal flows, so the encoding
    // settled is also the plausible one and nothing is said about it.
    cells_t values;
    // Even columns hold E and odd ones S, so the row starts and ends with E. The largest value is
    // 8, which is what makes detection settle on 45degree.
    for (int col = 0; col < 21; col++)
        values.push_back(col % 2 == 0 ? 8 : 6);
    values.insert(values.end(), 21, 8);
    write_ascii_grid(input, 2, 21, values);
    const run_result run =
        run_binary({"input=" + input, "output=" + dir.file("out.tif"), "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The whole of standard error is compared: --quiet drops the thread, progress and timing lines
    // but keeps the detected format and the warning about the missing coordinate system.
    EXPECT_EQ(run.err, "Flow direction format assumed to be degrees CCW from East divided by 45\n"
                       "WARNING: Raster <" +
                           input +
                           "> has a geotransform but no coordinate system: lengths are in the "
                           "units of its geotransform, and the output names no unit\n");
}

TEST(EndToEnd, OutputKeepsGeoreferencingAndCarriesTitleAndHistory) {
    scratch_directory dir;
    const std::string input = std::string(UFLEN_EXAMPLES) + "/mega_divide_d8_power2.tif";
    const std::string output = dir.file("uflen.tif");
    const run_result run = run_binary({"input=" + input, "output=" + output});
    ASSERT_EQ(run.status, 0) << run.err;

    const float_raster in = read_float_raster(input);
    const float_raster out = read_float_raster(output);
    EXPECT_EQ(out.rows, in.rows);
    EXPECT_EQ(out.cols, in.cols);
    // The six coefficients must come through unchanged, so they are compared without tolerance.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(out.geotransform[i], in.geotransform[i]) << i;
    EXPECT_EQ(out.projection, in.projection);
    // The declared null value is NaN, so it needs isnan; comparing it with == would fail even when
    // it is right.
    EXPECT_TRUE(out.has_nodata && std::isnan(out.nodata));

    EXPECT_EQ(out.band_description, "Upstream flow length");
    EXPECT_EQ(out.metadata.at("TITLE"), "Upstream flow length");
    EXPECT_EQ(out.metadata.at("HISTORY_KIND"), "raster");
    EXPECT_NE(out.metadata.at("HISTORY_COMMAND").find("input=" + input), std::string::npos);
    EXPECT_FALSE(out.metadata.at("HISTORY_DATE").empty());
    EXPECT_FALSE(out.metadata.at("HISTORY_CREATOR").empty());

    // Nulls exactly where the input is null; every other cell a length.
    size_t nulls = 0;
    for (size_t i = 0; i < in.cells.size(); i++) {
        // This input marks its nulls with 255, which as a float is exact and can be compared
        // directly.
        const bool input_null = in.cells[i] == 255.0f;
        EXPECT_EQ(std::isnan(out.cells[i]), input_null) << "cell " << i;
        if (input_null) {
            nulls++;
        } else {
            // Also rules out unresolved cells, which would be -2 or less, and NaN, which fails the
            // comparison. It is fatal, so a broken result stops at its first bad cell.
            ASSERT_GE(out.cells[i], 0.0f) << "cell " << i;
        }
    }
    // Without a null in the input, the check that nulls match would have proved nothing.
    EXPECT_GT(nulls, 0u);
}

TEST(EndToEnd, TwoEncodingsOfRealDirectionsGiveIdenticalLengths) {
    scratch_directory dir;
    const std::string examples = UFLEN_EXAMPLES;
    const std::string power2 = dir.file("power2.tif");
    const std::string taudem = dir.file("taudem.tif");
    // Both runs name their format, so detection plays no part in the comparison.
    ASSERT_EQ(run_binary({"input=" + examples + "/mega_divide_d8_power2.tif", "output=" + power2,
                          "format=power2"})
                  .status,
              0);
    ASSERT_EQ(run_binary({"input=" + examples + "/mega_divide_d8_taudem.tif", "output=" + taudem,
                          "format=taudem"})
                  .status,
              0);
    const float_raster a = read_float_raster(power2);
    const float_raster b = read_float_raster(taudem);
    // Must come before the memcmp, which reads as many bytes from b as a has.
    ASSERT_EQ(a.cells.size(), b.cells.size());
    // Comparing bytes lets null cells count as equal when their NaN bits agree, where == would
    // reject each of them.
    EXPECT_EQ(std::memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(float)), 0);
}

TEST(EndToEnd, SameResultForEveryThreadCount) {
    scratch_directory dir;
    const std::string input = std::string(UFLEN_FIXTURES) + "/gw_d8_taudem.tif";
    // Every run's result is kept, as the comparison needs them all together at the end.
    std::vector<float_raster> outputs;
    for (const char *threads : {"1", "2", "0"}) {
        // A separate file for each thread count, so no run can be judged by another's output.
        const std::string output = dir.file(std::string("out") + threads + ".tif");
        const run_result run = run_binary({"input=" + input, "output=" + output, "format=taudem",
                                           std::string("nprocs=") + threads});
        ASSERT_EQ(run.status, 0) << run.err;
        outputs.push_back(read_float_raster(output));
    }
    expect_identical_cells(outputs);
}

} // namespace
