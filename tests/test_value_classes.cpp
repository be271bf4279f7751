// End-to-end runs of the binary on values that are not directions of the
// encoding in force, one table per kind of grid: what each class of value
// becomes (outlet, null, below -1, a direction by absolute value or low
// byte), the warning that counts it, and the same cells at every thread count.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include "grid_files.h"
#include "run_binary.h"

namespace {

const float nan = std::nanf("");

// An integer ESRI ASCII grid of 10 m cells in UTM zone 46N with no nodata
// value: every value reaches the reader as it stands.
void write_undeclared_grid(const std::string &path, int rows, int cols,
                           const std::vector<long long> &values) {
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32646), OGRERR_NONE);
    utm.morphToESRI();
    char *wkt = nullptr;
    ASSERT_EQ(utm.exportToWkt(&wkt), OGRERR_NONE);
    std::ofstream(std::filesystem::path(path).replace_extension(".prj")) << wkt << "\n";
    CPLFree(wkt);
    std::ofstream out(path);
    out << "ncols " << cols << "\nnrows " << rows
        << "\nxllcorner 500000\nyllcorner 2800000\ncellsize 10\n";
    for (int row = 0; row < rows; row++) {
        for (int col = 0; col < cols; col++)
            out << (col ? " " : "") << values[static_cast<size_t>(row) * cols + col];
        out << "\n";
    }
}

struct classes_run {
    std::vector<float> cells;     // the output at one thread
    std::vector<std::string> err; // the warnings, without their prefix
};

// Runs the binary at 1, 3 and all threads, expects the same cells from each,
// and returns the first run's cells and warnings.
classes_run run_at_thread_counts(const scratch_directory &dir, const std::string &input,
                                 const std::vector<std::string> &options) {
    classes_run result;
    std::vector<float_raster> outputs;
    for (const char *threads : {"1", "3", "0"}) {
        const std::string output = dir.file(std::string("out_") + threads + ".tif");
        std::vector<std::string> args = {"input=" + input, "output=" + output, "--quiet",
                                         "--overwrite", std::string("nprocs=") + threads};
        args.insert(args.end(), options.begin(), options.end());
        const run_result run = run_binary(args);
        EXPECT_EQ(run.status, 0) << run.err;
        if (run.status != 0)
            return result;
        if (outputs.empty())
            for (const std::string &line : lines_of(run.err))
                if (line.rfind("WARNING: ", 0) == 0)
                    result.err.push_back(line.substr(9));
        outputs.push_back(read_float_raster(output));
    }
    expect_identical_cells(outputs);
    result.cells = outputs.front().cells;
    return result;
}

void expect_cells(const std::vector<float> &cells, const std::vector<float> &expected) {
    ASSERT_EQ(cells.size(), expected.size());
    for (size_t i = 0; i < cells.size(); i++) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(cells[i])) << "cell " << i << ": " << cells[i];
        else
            EXPECT_FLOAT_EQ(cells[i], expected[i]) << "cell " << i;
    }
}

bool mentions(const std::vector<std::string> &warnings, const std::string &text) {
    for (const std::string &warning : warnings)
        if (warning.find(text) != std::string::npos)
            return true;
    return false;
}

// How the value v of a row [E, E, v] is read: the class phrase that its
// warning carries (empty: none), and what the third cell holds.
struct row_case {
    const char *format;
    long long value;
    float last; // the third cell: 20 where the flow of the two cells reaches it
    const char *phrase;
};

const char *const no_direction = "Without a direction, never routed: 1 cell.";
const char *const by_absolute = "Read as directions by their absolute value";
const char *const by_low_byte = "Read as the direction of their low eight bits";
const char *const zero_null = "holding 0, which the ";
const char *const none = "";

// The east value of each encoding; custom is SAGA's 0..7 (0 N, clockwise).
long long east_of(const std::string &format) {
    if (format == "45degree")
        return 8;
    if (format == "degree")
        return 360;
    if (format == "custom")
        return 2;
    return 1;
}

// clang-format off
const row_case row_cases[] = {
    // format      value      last       phrase
    {"power2",     -9999,     20.0f,     no_direction},  // 9999: low byte 15
    {"power2",     -32768,    -32769.0625f, no_direction}, // 32768: code byte 0, flow reaches it
    {"power2",     -1,        20.0f,     by_absolute},   // E, off the grid
    {"power2",     0,         nan,       zero_null},
    {"power2",     9,         20.0f,     no_direction},
    {"power2",     255,       20.0f,     no_direction},
    {"power2",     257,       20.0f,     by_low_byte},   // E, off the grid
    {"power2",     1000,      20.0f,     no_direction},
    {"power2",     65537,     20.0f,     no_direction},  // beyond the exact range
    {"45degree",   -9999,     20.0f,     no_direction},  // 2^-9991 underflows
    {"45degree",   -1,        20.0f,     by_absolute},   // NE, off the grid
    {"45degree",   0,         -257.0625f, no_direction}, // 256: code byte 0
    {"45degree",   9,         20.0f,     no_direction},  // 0.5
    {"45degree",   158,       20.0f,     no_direction},  // underflows to 0
    {"45degree",   255,       20.0f,     no_direction},
    {"45degree",   1000,      20.0f,     no_direction},
    {"taudem",     -9999,     20.0f,     no_direction},  // -9999 as it stands
    {"taudem",     -32768,    20.0f,     no_direction},
    {"taudem",     -1,        20.0f,     by_absolute},
    {"taudem",     0,         nan,       zero_null},
    {"taudem",     9,         20.0f,     no_direction},
    {"taudem",     255,       20.0f,     no_direction},
    {"taudem",     257,       20.0f,     by_low_byte},
    {"taudem",     1000,      20.0f,     no_direction},
    {"degree",     -9999,     20.0f,     no_direction},  // underflows
    {"degree",     -1,        20.0f,     no_direction},  // a fraction
    {"degree",     0,         -257.0625f, no_direction},
    {"degree",     3,         20.0f,     no_direction},
    {"degree",     7,         20.0f,     no_direction},
    {"degree",     255,       20.0f,     no_direction},
    {"degree",     1000,      20.0f,     no_direction},
    {"degree",     8000,      20.0f,     no_direction},  // underflows
    {"degree",     -90,       20.0f,     by_absolute},   // N, off the grid
    {"custom",     -9999,     20.0f,     no_direction},
    {"custom",     -1,        20.0f,     by_absolute},   // NE, off the grid
    {"custom",     0,         20.0f,     none},          // SAGA's N
    {"custom",     9,         20.0f,     no_direction},
    {"custom",     255,       20.0f,     no_direction},
    {"custom",     1000,      20.0f,     no_direction},
};
// clang-format on

std::vector<std::string> format_options(const std::string &format) {
    std::vector<std::string> options = {"format=" + format};
    if (format == "custom")
        options.push_back("encoding=2,3,4,5,6,7,0,1");
    return options;
}

TEST(ValueClasses, EveryEncodingReadsEveryKindOfValueOneWay) {
    for (const row_case &c : row_cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.value));
        scratch_directory dir;
        const std::string input = dir.file("in.asc");
        const long long east = east_of(c.format);
        write_undeclared_grid(input, 1, 3, {east, east, c.value});
        const classes_run run = run_at_thread_counts(dir, input, format_options(c.format));
        expect_cells(run.cells, {0.0f, 10.0f, c.last});
        if (*c.phrase != '\0')
            EXPECT_TRUE(mentions(run.err, c.phrase)) << testing::PrintToString(run.err);
        else
            EXPECT_TRUE(run.err.empty()) << testing::PrintToString(run.err);
        // No cell is ever a length that no path has.
        EXPECT_TRUE(std::isnan(c.last) || c.last <= 20.0f);
    }
}

// With -o a direction is exactly one of the eight values: every other value,
// whether the module would read it by its absolute value, its low byte, or
// as null, is an outlet that the two cells drain into.
TEST(ValueClasses, OutletsFlagMakesEveryOtherValueAnOutlet) {
    for (const row_case &c : row_cases) {
        if (std::string(c.format) == "custom" && c.value == 0)
            continue; // SAGA's N, a direction
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.value));
        scratch_directory dir;
        const std::string input = dir.file("in.asc");
        const long long east = east_of(c.format);
        write_undeclared_grid(input, 1, 3, {east, east, c.value});
        std::vector<std::string> options = format_options(c.format);
        options.push_back("-o");
        const classes_run run = run_at_thread_counts(dir, input, options);
        expect_cells(run.cells, {0.0f, 10.0f, 20.0f});
        EXPECT_TRUE(mentions(run.err, "Without a direction (-o), each an outlet: 1 cell."))
            << testing::PrintToString(run.err);
    }
}

// Every cell of a 3 x 3 block drains into its centre, which holds `centre`.
std::vector<long long> into_centre(const long long codes[8], long long centre) {
    // codes: the values of SE, S, SW, E, W, NE, N, NW (the direction towards
    // the centre from each of the eight cells, in reading order).
    return {codes[0], codes[1], codes[2], codes[3], centre, codes[4], codes[5], codes[6], codes[7]};
}

const float diagonal = 14.142136f;

// A SAGA grid codes its outlets -1, which the module reads by the absolute
// value as 1 (NE): the centre and its NE neighbour then drain into each
// other. With -o the centre is the outlet it is.
TEST(ValueClasses, SagaOutletsAreOutletsWithTheFlag) {
    const long long saga[8] = {3, 4, 5, 2, 6, 1, 0, 7};
    scratch_directory dir;
    const std::string input = dir.file("saga.asc");
    write_undeclared_grid(input, 3, 3, into_centre(saga, -1));
    const std::vector<std::string> encoding = {"format=custom", "encoding=2,3,4,5,6,7,0,1"};

    const classes_run read_by_magnitude = run_at_thread_counts(dir, input, encoding);
    EXPECT_LT(read_by_magnitude.cells[2], -1.0f);
    EXPECT_LT(read_by_magnitude.cells[4], -1.0f);
    EXPECT_TRUE(mentions(read_by_magnitude.err, "2 on flow cycles"));
    EXPECT_TRUE(mentions(read_by_magnitude.err, "if it marks outlets or pits, give -o"));

    std::vector<std::string> with_flag = encoding;
    with_flag.push_back("-o");
    const classes_run outlets = run_at_thread_counts(dir, input, with_flag);
    expect_cells(outlets.cells, {0, 0, 0, 0, diagonal, 0, 0, 0, 0});
    EXPECT_EQ(outlets.err,
              (std::vector<std::string>{
                  "1 of 9 non-null cells (11.11%) of <" + input +
                      "> hold values that are not directions of the custom encoding (as named): "
                      "-1 (1 cell). Without a direction (-o), each an outlet: 1 cell. The raster "
                      "has no nodata value: if -1 marks cells without data, set it with "
                      "gdal_edit.py -a_nodata -1 " +
                      input + ".",
                  "Cells without a direction: 1, of which 1 are outlets holding the length of "
                  "the flow that reaches them (0 where none does) and 0 hold values below -1"}));
}

// Pits coded 0 in a powers-of-2 grid: null by the module's rule, with the
// count said; the basin's outlet with -o.
TEST(ValueClasses, ZeroPitsAreNullOrOutletsAndCountedAlike) {
    const long long power2[8] = {2, 4, 8, 1, 16, 128, 64, 32};
    scratch_directory dir;
    const std::string input = dir.file("pits.asc");
    write_undeclared_grid(input, 3, 3, into_centre(power2, 0));

    const classes_run as_null = run_at_thread_counts(dir, input, {"format=power2"});
    expect_cells(as_null.cells, {0, 0, 0, 0, nan, 0, 0, 0, 0});
    EXPECT_EQ(as_null.err,
              (std::vector<std::string>{
                  "Cells of <" + input +
                  "> holding 0, which the power2 encoding reads as null, count as null cells: 1 "
                  "cell. If 0 marks pits or outlets, -o reads them as outlets that get the length "
                  "of the flow reaching them"}));

    const classes_run as_outlet = run_at_thread_counts(dir, input, {"format=power2", "-o"});
    expect_cells(as_outlet.cells, {0, 0, 0, 0, diagonal, 0, 0, 0, 0});
}

// The counts of one run agree: the 0 read as null is a null cell in the
// reader's count and in the engine's.
TEST(ValueClasses, OneRunCountsEveryCellOnce) {
    scratch_directory dir;
    const std::string input = dir.file("in.asc");
    write_undeclared_grid(input, 1, 5, {1, 1, 0, 9, 1});
    const run_result run = run_binary(
        {"input=" + input, "output=" + dir.file("out.tif"), "format=power2", "--verbose"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("1 of 4 non-null cells (25.00%) of <" + input + "> hold values"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Cells: 1 null, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("count as null cells: 1 cell."), std::string::npos) << run.err;
}

// A raster of 32-bit cells without a nodata value: a cell of -2147483648 is
// the toolkit's integer null, read as null, and the run says so.
TEST(ValueClasses, IntegerNullWithoutNodataIsNamed) {
    scratch_directory dir;
    const std::string input = dir.file("int32.tif");
    {
        GDALAllRegister();
        GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDataset *dataset = driver->Create(input.c_str(), 3, 1, 1, GDT_Int32, nullptr);
        ASSERT_NE(dataset, nullptr);
        double transform[6] = {500000.0, 10.0, 0.0, 2800000.0, 0.0, -10.0};
        ASSERT_EQ(dataset->SetGeoTransform(transform), CE_None);
        int32_t values[3] = {1, 1, INT32_MIN};
        ASSERT_EQ(dataset->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 3, 1, values, 3, 1, GDT_Int32,
                                                      0, 0, nullptr),
                  CE_None);
        GDALClose(dataset);
    }
    const classes_run run = run_at_thread_counts(dir, input, {"format=power2"});
    expect_cells(run.cells, {0.0f, 10.0f, nan});
    EXPECT_TRUE(mentions(run.err, "holding -2147483648, the integer null, are read as null (the "
                                  "raster has no nodata value): 1 cell"))
        << testing::PrintToString(run.err);
}

// A degree value that is no direction (7, a fraction after conversion)
// receives flow from both sides and holds the longer of the two.
TEST(ValueClasses, FractionsAreOutletsThatFlowReaches) {
    scratch_directory dir;
    const std::string input = dir.file("in.asc");
    write_undeclared_grid(input, 1, 5, {360, 360, 7, 180, 180});
    const classes_run run = run_at_thread_counts(dir, input, {"format=degree"});
    expect_cells(run.cells, {0.0f, 10.0f, 20.0f, 10.0f, 0.0f});
}

} // namespace
