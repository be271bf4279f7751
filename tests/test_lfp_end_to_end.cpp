// uflen-lfp through its binary: hand-drawn paths with their attributes,
// every path of the bundled grids checked step by step against uflen's
// raster, the outlets' cases, lengths on the ellipsoid, thread counts, and
// the refusals and output safety of a vector output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "georeferenced_files.h"
#include "grid_files.h"
#include "run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Puts the path of the built uflen-lfp in front of the arguments. Cases that name their files
// without a directory pass {{}, dir.file("")} as options, so that the names resolve inside the
// scratch directory.
run_result run_lfp(const std::vector<std::string> &arguments, const run_options &options = {}) {
    std::vector<std::string> command = {UFLEN_LFP_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, options);
}

// The stream is a temporary that flushes and closes at the end of the statement, so the file is
// complete before a program is started on it. Binary mode writes the bytes unaltered.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The defaulted comparison is exact, without a tolerance. That suits the 10 m grids, whose centres
// such as 500005 are exact doubles.
struct point {
    double x;
    double y;
    bool operator==(const point &other) const = default;
};

// One feature of the output: every field as text (empty when null) and the
// vertices of its line.
struct path_feature {
    // Holds an entry for each field of the layer, so count() tells a field that is missing from
    // one that is null.
    std::map<std::string, std::string> text;
    // Null fields have no entry here: at() throws for them, and tests that expect a null look in
    // text instead.
    std::map<std::string, double> number;
    // Runs downstream, from the source at the front to the outlet at the back.
    std::vector<point> line;
    bool operator==(const path_feature &other) const = default;
};

// Copies every feature of the first layer out of the dataset, so nothing in the result refers to
// GDAL objects after the return. A file that cannot be opened records a failure and gives an empty
// list.
std::vector<path_feature> read_paths(const std::string &path) {
    GDALAllRegister();
    GDALDatasetUniquePtr dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // so compile in void functions alone. The check of dataset below ends the function by hand.
    EXPECT_TRUE(dataset) << path;
    std::vector<path_feature> features;
    if (!dataset)
        return features;
    OGRLayer *layer = dataset->GetLayer(0);
    // The loop owns each feature for one turn and destroys it afterwards, so names and strings
    // from it have to be copied before that.
    for (auto &feature : *layer) {
        path_feature read;
        for (int i = 0; i < feature->GetFieldCount(); i++) {
            const char *name = feature->GetFieldDefnRef(i)->GetNameRef();
            const bool known = feature->IsFieldSetAndNotNull(i);
            read.text[name] = known ? feature->GetFieldAsString(i) : "";
            if (known)
                read.number[name] = feature->GetFieldAsDouble(i);
        }
        const OGRGeometry *geometry = feature->GetGeometryRef();
        // wkbFlatten drops the Z and M variants of the type, so a plain line and one with heights
        // count alike. The expectation does not stop the function, hence the second null check
        // before the vertices are read.
        EXPECT_TRUE(geometry != nullptr &&
                    wkbFlatten(geometry->getGeometryType()) == wkbLineString);
        if (geometry != nullptr)
            for (const OGRPoint &vertex : *geometry->toLineString())
                read.line.push_back({vertex.getX(), vertex.getY()});
        features.push_back(read);
    }
    return features;
}

// The hand-drawn grid (power2, 10 m cells, lower left corner at 500000,
// 4000000): three sources in the top row, two side sources in each of the
// next rows, one channel down the middle column that leaves the grid at the
// bottom; the bottom corners are null.
//
//      SE   S   SW         0        0        0
//      E    S   W          0      L11        0
//      E    S   W          0      L21        0
//     null  S  null      null     L31      null
//
// The middle cell of row 1 has two upstream neighbours with the longest
// sum, NW and NE (both diagonal steps from a source): NW comes first in the
// scan order, so both paths start at the top left cell.
const std::vector<long> hand_codes = {2, 4, 8, 1, 4, 16, 1, 4, 16, -9999, 4, -9999};
// Same layout as hand_codes, four rows of three. Down the longest path the heights are 130, 100,
// 90 and 80, and the nulls lie in the same two corners.
const std::vector<long> hand_elevations = {130, 120, 125, 110,   100, 110,
                                           100, 90,  100, -9999, 80,  -9999};
const float diagonal = 14.142135620117188f; // sqrt(200) in single precision
// Written with the engine's offset of 1 and its order of additions, so that the single precision
// rounding matches. The result is about 14.1421; L21 and L31 add 10 each, for about 24.1421 and
// 34.1421.
const float L11 = (0.0f + 1.0f + diagonal) - 1.0f;
const float L21 = (L11 + 1.0f + 10.0f) - 1.0f;
const float L31 = (L21 + 1.0f + 10.0f) - 1.0f;

// Row 0 is the top row, so northings fall as rows grow: centre(3, 1) is 500015, 4000040 - 35 =
// 4000005.
point centre(int row, int col) { return {500000 + (col + 0.5) * 10, 4000040 - (row + 0.5) * 10}; }

// The points are the centres of cells (3, 1) and (1, 1). Paths come out in the order of the
// points, so "lower" is paths[0] and "upper" is paths[1].
std::string two_outlets_csv() { return "name,x,y\nlower,500015,4000005\nupper,500015,4000025\n"; }

TEST(LfpEndToEnd, HandDrawnGridGivesNestedPathsWithTheTieBrokenInScanOrder) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    // The upper outlet lies upstream of the lower on purpose: taken where
    // it is, not snapped.
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.asc"), "outlets=" + dir.file("outlets.csv"),
                 "output=" + dir.file("paths.gpkg"), "snap=0"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    // Fatal, because the lines below index both paths.
    ASSERT_EQ(paths.size(), 2u);

    const path_feature &lower = paths[0];
    EXPECT_EQ(lower.text.at("name"), "lower");
    // The field is a double that holds the single precision length unchanged, so exact equality is
    // right.
    EXPECT_EQ(lower.number.at("length"), static_cast<double>(L31));
    // Cells are counted with both ends: three steps join four cells.
    EXPECT_EQ(lower.number.at("cells"), 4);
    EXPECT_EQ(lower.line,
              (std::vector<point>{centre(0, 0), centre(1, 1), centre(2, 1), centre(3, 1)}));
    EXPECT_EQ(lower.number.at("source_x"), 500005);
    EXPECT_EQ(lower.number.at("source_y"), 4000035);
    EXPECT_EQ(lower.number.at("outlet_x"), 500015);
    EXPECT_EQ(lower.number.at("outlet_y"), 4000005);

    const path_feature &upper = paths[1];
    EXPECT_EQ(upper.text.at("name"), "upper");
    EXPECT_EQ(upper.number.at("length"), static_cast<double>(L11));
    EXPECT_EQ(upper.number.at("cells"), 2);
    EXPECT_EQ(upper.line, (std::vector<point>{centre(0, 0), centre(1, 1)}));
    EXPECT_EQ(upper.text.count("elev_src"), 0u) << "no elevation attributes without a raster";
    EXPECT_EQ(upper.text.count("snap_dist"), 0u) << "snap=0 writes the fields it always did";

    // The lengths are uflen's, bit for bit.
    ASSERT_EQ(
        run_binary({"input=" + dir.file("fdir.asc"), "output=" + dir.file("uflen.tif")}).status, 0);
    const float_raster lengths = read_float_raster(dir.file("uflen.tif"));
    // Cells are stored row by row with three to a row, so 3 * 3 + 1 is row 3, column 1, the
    // outlet.
    EXPECT_EQ(lengths.cells[3 * 3 + 1], L31);
    EXPECT_EQ(lengths.cells[1 * 3 + 1], L11);
}

TEST(LfpEndToEnd, ElevationsGiveTheSlopesAndTimesWorkedOutByHand) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    write_ascii_grid(dir.file("dem.asc"), 4, 3, hand_elevations);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.asc"), "outlets=" + dir.file("outlets.csv"),
                 "output=" + dir.file("paths.gpkg"), "elevation=" + dir.file("dem.asc"), "snap=0"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    ASSERT_EQ(paths.size(), 2u);
    // Lower path, L = 34.142136 m from 130 m down to 80 m: cells at 0, 10,
    // 20 and 34.142136 m from the outlet with 80, 90, 100 and 130 m. E10 at
    // 3.4142136 m: 80 + 10 * 0.34142136 = 83.414214; E85 at 29.020815 m:
    // 100 + 30 * 9.020815 / 14.142136 = 119.136039. Mean slope 50 / L =
    // 1.464466; 10-85 slope 35.721825 / 25.606602 = 1.395024; Kirpich
    // 0.0195 * L^0.77 * 1.464466^-0.385 = 0.255201 minutes.
    const path_feature &lower = paths[0];
    EXPECT_EQ(lower.number.at("elev_src"), 130);
    EXPECT_EQ(lower.number.at("elev_out"), 80);
    // The expected values carry ten decimals, which the tolerance of 1e-9 allows for.
    EXPECT_NEAR(lower.number.at("slope"), 1.4644660942, 1e-9);
    EXPECT_NEAR(lower.number.at("slope1085"), 1.3950240568, 1e-9);
    EXPECT_NEAR(lower.number.at("tc_kirpich"), 0.2552007220, 1e-9);
    // Upper path, L = 14.142136 m from 130 m to 100 m on one step: E10 =
    // 103, E85 = 125.5, both slopes 30 / L = 2.121320; Kirpich 0.112250.
    const path_feature &upper = paths[1];
    EXPECT_EQ(upper.number.at("elev_src"), 130);
    EXPECT_EQ(upper.number.at("elev_out"), 100);
    EXPECT_NEAR(upper.number.at("slope"), 2.1213203441, 1e-9);
    EXPECT_NEAR(upper.number.at("slope1085"), 2.1213203441, 1e-9);
    EXPECT_NEAR(upper.number.at("tc_kirpich"), 0.1122503621, 1e-9);
}

// The hand-drawn elevations as an Int32 GeoTIFF on the hand-drawn grid:
// stored as (elevation - 500) / 0.01 under a scale of 0.01 and an offset of
// 500, or as they are with a mask that makes every cell invalid.
void write_stored_elevations(const std::string &path, bool scaled, bool masked) {
    // Drivers have to be registered before GetDriverByName can find one.
    GDALAllRegister();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    // Create takes the width before the height: 3 columns by 4 rows.
    GDALDatasetUniquePtr dem(driver->Create(path.c_str(), 3, 4, 1, GDT_Int32, nullptr));
    // In a helper, ASSERT returns from the helper and not from the test that called it. A failure
    // is recorded here and the test goes on.
    ASSERT_TRUE(dem);
    const double transform[6] = {500000, 10, 0, 4000040, 0, -10};
    dem->SetGeoTransform(const_cast<double *>(transform));
    std::vector<int32_t> stored(hand_elevations.size());
    std::transform(hand_elevations.begin(), hand_elevations.end(), stored.begin(),
                   [&](long elevation) {
                       // An elevation of 130 is stored as (130 - 500) * 100 = -37000, and -37000 *
                       // 0.01 + 500 gives 130 back. The null marker is stored as it stands, since
                       // GDAL's nodata value refers to the raw values and not to the scaled ones.
                       return static_cast<int32_t>(
                           !scaled || elevation == -9999 ? elevation : (elevation - 500) * 100);
                   });
    GDALRasterBand *band = dem->GetRasterBand(1);
    band->SetNoDataValue(-9999);
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, 3, 4, stored.data(), 3, 4, GDT_Int32, 0, 0, nullptr),
              CE_None);
    // Scale and offset are metadata of the band: RasterIO above wrote the raw integers, and a
    // reader has to apply the two itself.
    if (scaled) {
        band->SetScale(0.01);
        band->SetOffset(500);
    }
    if (masked) {
        // GMF_PER_DATASET makes one mask for the whole dataset. Zero marks a cell as invalid, so
        // all 12 cells are masked out though ten of them hold real elevations.
        ASSERT_EQ(dem->CreateMaskBand(GMF_PER_DATASET), CE_None);
        std::vector<uint8_t> invalid(12, 0);
        ASSERT_EQ(band->GetMaskBand()->RasterIO(GF_Write, 0, 0, 3, 4, invalid.data(), 3, 4,
                                                GDT_Byte, 0, 0, nullptr),
                  CE_None);
    }
}

TEST(LfpEndToEnd, ElevationsStoredWithScaleAndOffsetGiveTheSameSlopes) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    write_ascii_grid(dir.file("dem.asc"), 4, 3, hand_elevations);
    write_stored_elevations(dir.file("scaled.tif"), true, false);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    // runs[0] comes from the plain ASCII raster and serves as the reference for runs[1], from the
    // scaled one.
    std::vector<std::vector<path_feature>> runs;
    for (const char *dem : {"dem.asc", "scaled.tif"}) {
        const run_result run = run_lfp(
            {"input=" + dir.file("fdir.asc"), "outlets=" + dir.file("outlets.csv"),
             "output=" + dir.file(std::string(dem) + ".gpkg"), "elevation=" + dir.file(dem)});
        ASSERT_EQ(run.status, 0) << run.err;
        runs.push_back(read_paths(dir.file(std::string(dem) + ".gpkg")));
    }
    ASSERT_EQ(runs[1].size(), 2u);
    EXPECT_EQ(runs[1][0].number.at("elev_src"), 130);
    EXPECT_EQ(runs[1][0].number.at("elev_out"), 80);
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, because the elevations of the scaled file
    // come through a multiplication by 0.01 that may round.
    for (size_t i = 0; i < runs[1].size(); i++)
        for (const char *field : {"slope", "slope1085", "tc_kirpich"})
            EXPECT_DOUBLE_EQ(runs[1][i].number.at(field), runs[0][i].number.at(field)) << field;
}

TEST(LfpEndToEnd, ElevationsUnderAnInvalidMaskAreNull) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    // Stored without scaling, so the mask alone can be what makes the elevations null.
    write_stored_elevations(dir.file("masked.tif"), false, true);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.asc"), "outlets=" + dir.file("outlets.csv"),
                 "output=" + dir.file("paths.gpkg"), "elevation=" + dir.file("masked.tif")});
    ASSERT_EQ(run.status, 0) << run.err;
    // Both paths are counted, as each of them runs over masked cells.
    EXPECT_NE(run.err.find("2 paths have a null elevation on their way"), std::string::npos)
        << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    ASSERT_EQ(paths.size(), 2u);
    // The lookup in text requires the fields to exist: they must be written as null, not left out.
    for (const char *field : {"elev_src", "elev_out", "slope", "tc_kirpich"})
        EXPECT_EQ(paths[0].text.at(field), "") << field;
}

// The hand-drawn grid and its elevations as GeoTIFFs in a system of the
// test's choice, the elevations in `unit`.
void write_georeferenced_pair(const scratch_directory &dir, const double *transform,
                              const std::string &crs, const char *unit) {
    // Copies, because the null cells are rewritten from the -9999 of the ASCII grids to the -32768
    // of the GeoTIFFs, while the shared constants stay as they are.
    std::vector<long> codes = hand_codes;
    std::vector<long> elevations = hand_elevations;
    for (std::vector<long> *values : {&codes, &elevations})
        for (long &value : *values)
            if (value == -9999)
                value = -32768;
    write_georeferenced_grid(dir.file("fdir.tif"), 4, 3, codes, transform, crs);
    write_georeferenced_grid(dir.file("dem.tif"), 4, 3, elevations, transform, crs);
    // The elevations are reopened for update to set the unit. The smart pointer closes the file on
    // return, which writes the change out before any program reads it.
    GDALDatasetUniquePtr dem(GDALDataset::Open(
        dir.file("dem.tif").c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(dem);
    dem->GetRasterBand(1)->SetUnitType(unit);
}

// A grid in TauDEM's encoding (largest value 7, 45degree to the largest
// value) with right-angle bends, which turned by 45 degrees cross: under
// auto its paths are those of format=taudem, the lengths computed or given.
TEST(LfpEndToEnd, AutoTakesTheReadingThatWins) {
    scratch_directory dir;
    std::vector<long> values;
    // Even rows alternate east and south, odd rows run east throughout. Each even row thus drains
    // into the odd row below it, and only the odd rows reach the east edge.
    for (int row = 0; row < 20; row++)
        for (int col = 0; col < 20; col++)
            values.push_back(row % 2 == 0 && col % 2 == 1 ? 7 : 1); // S or E
    write_ascii_grid(dir.file("fdir.asc"), 20, 20, values);
    const std::string input = "input=" + dir.file("fdir.asc");
    // The longest path of each pair of rows has 20 steps of 10 m: one east, one south, then 18
    // east along the odd row. min_length=100 is well below its 200 m.
    const run_result named = run_lfp({input, "outlets=all", "format=taudem", "min_length=100",
                                      "output=" + dir.file("named.gpkg")});
    ASSERT_EQ(named.status, 0) << named.err;
    const std::vector<path_feature> expected = read_paths(dir.file("named.gpkg"));
    ASSERT_EQ(expected.size(), 10u); // one outlet on the east edge for each pair of rows
    ASSERT_EQ(run_binary({input, "output=" + dir.file("uflen.tif"), "format=taudem"}).status, 0);
    // The empty string is the run that computes its own lengths; the second hands over uflen's
    // raster, which was made with the same encoding named.
    for (const std::string &length : {std::string(), "length=" + dir.file("uflen.tif")}) {
        SCOPED_TRACE(length);
        // Both turns write auto.gpkg, so the second needs --overwrite.
        std::vector<std::string> args = {input, "outlets=all", "min_length=100",
                                         "output=" + dir.file("auto.gpkg"), "--overwrite"};
        if (!length.empty())
            args.push_back(length);
        const run_result run = run_lfp(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("Flow direction format taken to be TauDEM's encoding"),
                  std::string::npos)
            << run.err;
        // Compares every field and vertex, not just the number of paths.
        EXPECT_EQ(read_paths(dir.file("auto.gpkg")), expected);
    }
}

TEST(LfpEndToEnd, ElevationsInFeetAreConvertedToMetres) {
    scratch_directory dir;
    // The hand-drawn grid's own geotransform with north up: the top left corner at 500000, 4000040
    // and a negative cell height.
    const double transform[6] = {500000, 10, 0, 4000040, 0, -10};
    write_georeferenced_pair(dir, transform, "EPSG:32633", "ft");
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.tif"), "outlets=all", "output=" + dir.file("paths.gpkg"),
                 "min_length=1", "elevation=" + dir.file("dem.tif")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    // outlets=all finds one outlet, the bottom of the channel, since every other cell that is not
    // null drains into it.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_DOUBLE_EQ(paths[0].number.at("elev_src"), 130 * 0.3048);
    EXPECT_DOUBLE_EQ(paths[0].number.at("elev_out"), 80 * 0.3048);
    // Lengths are in metres already, so the conversion of the heights alone scales the slope:
    // 1.464466 * 0.3048 is about 0.446369.
    EXPECT_NEAR(paths[0].number.at("slope"), 1.4644660942 * 0.3048, 1e-9);
}

TEST(LfpEndToEnd, LengthsInDegreesLeaveTheSlopesNullWithAWarning) {
    scratch_directory dir;
    // Cells of 0.01 degree. Without -m the lengths stay in degrees, about 0.034 for the whole
    // channel, which is why min_length is 0.001 here rather than the 1 of the test in feet.
    const double transform[6] = {10.0, 0.01, 0.0, 50.0, 0.0, -0.01};
    write_georeferenced_pair(dir, transform, "EPSG:4326", "m");
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.tif"), "outlets=all", "output=" + dir.file("paths.gpkg"),
                 "min_length=0.001", "elevation=" + dir.file("dem.tif")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("the slopes and times of concentration are left null"),
              std::string::npos)
        << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    ASSERT_EQ(paths.size(), 1u);
    // The elevations are known and written; what is missing is a length in metres to divide by, so
    // the fields that need one are null.
    EXPECT_EQ(paths[0].number.at("elev_src"), 130);
    EXPECT_EQ(paths[0].text.at("slope"), "");
    EXPECT_EQ(paths[0].text.at("tc_kirpich"), "");
}

TEST(LfpEndToEnd, AnOutletThatDoesNotDescendHasNoTimeOfConcentration) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    // Every cell has height 50, the corners that are null in the directions too, so no path falls.
    std::vector<long> flat(12, 50);
    write_ascii_grid(dir.file("dem.asc"), 4, 3, flat);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.asc"), "outlets=" + dir.file("outlets.csv"),
                 "output=" + dir.file("paths.gpkg"), "elevation=" + dir.file("dem.asc")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("2 paths do not descend"), std::string::npos) << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    ASSERT_EQ(paths.size(), 2u);
    // A slope of 0 is a value and is written. Kirpich's formula raises the slope to a negative
    // power, which has no finite result at 0, so the time is null.
    EXPECT_EQ(paths[0].number.at("slope"), 0);
    EXPECT_EQ(paths[0].text.at("tc_kirpich"), "");
}

// The cell of a point of a path on a raster's grid.
int cell_index(const float_raster &raster, const point &p) {
    const double *t = raster.geotransform;
    const int col = static_cast<int>(std::floor((p.x - t[0]) / t[1]));
    // t[5] is negative on a north-up raster, and so is the difference to the top edge: on the
    // hand-drawn grid a northing of 4000015 gives (4000015 - 4000040) / -10 = 2.5, row 2.
    const int row = static_cast<int>(std::floor((p.y - t[3]) / t[5]));
    EXPECT_TRUE(col >= 0 && col < raster.cols && row >= 0 && row < raster.rows);
    return row * raster.cols + col;
}

// Every path against uflen's raster: its source has length 0, each step
// downstream adds exactly the engine's step to 1 + length, and the path's
// length is the raster's value at its outlet, bit for bit.
void expect_paths_follow_the_raster(const std::vector<path_feature> &paths,
                                    const float_raster &lengths) {
    const double dx = std::fabs(lengths.geotransform[1]);
    const double dy = std::fabs(lengths.geotransform[5]);
    // The step that uflen counts without -m: the mean of the two cell sides, which is simply the
    // side on square cells. It is computed in double precision and rounded once, like the
    // diagonal.
    const float orthogonal = static_cast<float>((dx + dy) / 2.0);
    const float diagonal_step = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    for (const path_feature &path : paths) {
        // Guards front() and back(), which need at least one vertex.
        ASSERT_FALSE(path.line.empty());
        const int outlet = cell_index(lengths, path.line.back());
        EXPECT_EQ(path.number.at("length"), static_cast<double>(lengths.cells[outlet]));
        // A basin of one cell has no step to draw, so its line repeats the one vertex to have the
        // two points that a line needs. Its length is 0 and there are no steps to follow.
        if (path.line.size() == 2 && path.line[0] == path.line[1]) {
            EXPECT_EQ(lengths.cells[outlet], 0.0f);
            continue;
        }
        EXPECT_EQ(path.number.at("cells"), static_cast<double>(path.line.size()));
        // A source has nothing upstream, so it must hold 0. The step checks below would not show
        // this, as they compare neighbours alone.
        EXPECT_EQ(lengths.cells[cell_index(lengths, path.line.front())], 0.0f);
        for (size_t i = 1; i < path.line.size(); i++) {
            // Cells are numbered row by row, so dividing by the column count gives the row and the
            // remainder gives the column.
            const int up = cell_index(lengths, path.line[i - 1]);
            const int down = cell_index(lengths, path.line[i]);
            const int drow = down / lengths.cols - up / lengths.cols;
            const int dcol = down % lengths.cols - up % lengths.cols;
            // Consecutive vertices must be distinct neighbours: no step may skip a cell or stay
            // where it is.
            ASSERT_TRUE(std::abs(drow) <= 1 && std::abs(dcol) <= 1 && (drow || dcol));
            const float step = drow != 0 && dcol != 0 ? diagonal_step : orthogonal;
            // Repeats the engine's additions in their order in single precision, so exact equality
            // is expected even far downstream. Being fatal, it reports the first step that breaks
            // instead of all that follow it.
            ASSERT_EQ((lengths.cells[up] + 1.0f + step) - 1.0f, lengths.cells[down])
                << "step " << i << " of the path into " << path.number.at("outlet_x") << ", "
                << path.number.at("outlet_y");
        }
    }
}

struct bundled_grid {
    const char *name;
    std::string path;
    const char *format;
};

class LfpBundledGrid : public testing::TestWithParam<bundled_grid> {};

TEST_P(LfpBundledGrid, EveryPathFollowsTheRasterStepByStep) {
    scratch_directory dir;
    const bundled_grid &grid = GetParam();
    const std::string format = std::string("format=") + grid.format;
    // Both programs get the same format=, so they read the directions alike.
    ASSERT_EQ(run_binary({"input=" + grid.path, "output=" + dir.file("uflen.tif"), format}).status,
              0);
    const float_raster lengths = read_float_raster(dir.file("uflen.tif"));
    const run_result run = run_lfp({"input=" + grid.path, "outlets=all", format,
                                    "output=" + dir.file("paths.gpkg"), "min_length=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    // expect_paths_follow_the_raster passes on an empty list, so a minimum number of paths is
    // required first.
    ASSERT_GT(paths.size(), 10u);
    expect_paths_follow_the_raster(paths, lengths);

    // The same paths from uflen's raster, checked against it on the way.
    const run_result reused =
        run_lfp({"input=" + grid.path, "outlets=all", format, "output=" + dir.file("again.gpkg"),
                 "min_length=1", "length=" + dir.file("uflen.tif")});
    ASSERT_EQ(reused.status, 0) << reused.err;
    // All fields and vertices must agree with the run that computed its own lengths.
    EXPECT_EQ(read_paths(dir.file("again.gpkg")), paths);
}

// UFLEN_EXAMPLES and UFLEN_FIXTURES are joined to the file names as adjacent string literals, so
// the build has to define them as quoted strings. The first grid is read under auto, while the two
// TauDEM grids name their encoding.
INSTANTIATE_TEST_SUITE_P(
    Grids, LfpBundledGrid,
    testing::Values(bundled_grid{"mega_divide", UFLEN_EXAMPLES "/mega_divide_d8_power2.tif",
                                 "auto"},
                    bundled_grid{"gw", UFLEN_FIXTURES "/gw_d8_taudem.tif", "taudem"},
                    bundled_grid{"logan", UFLEN_FIXTURES "/logan_d8_taudem.tif", "taudem"}),
    [](const testing::TestParamInfo<bundled_grid> &param) {
        return std::string(param.param.name);
    });

TEST(LfpEndToEnd, AllOutletsAboveTheShortestLengthAreTheLongerOutletsOfAll) {
    scratch_directory dir;
    const std::string input = UFLEN_EXAMPLES "/mega_divide_d8_power2.tif";
    ASSERT_EQ(run_lfp({"input=" + input, "outlets=all", "output=" + dir.file("all.gpkg")}).status,
              0);
    ASSERT_EQ(run_lfp({"input=" + input, "outlets=all", "output=" + dir.file("long.gpkg"),
                       "min_length=2000"})
                  .status,
              0);
    std::vector<path_feature> expected;
    // The bound counts as inside: a length of exactly 2000 is expected to be kept.
    for (const path_feature &path : read_paths(dir.file("all.gpkg")))
        if (path.number.at("length") >= 2000)
            expected.push_back(path);
    const std::vector<path_feature> longer = read_paths(dir.file("long.gpkg"));
    // Keeps the comparison from passing on two empty lists.
    ASSERT_GT(longer.size(), 0u);
    // The ids of the outlets count the outlets of each run.
    std::vector<path_feature> got = longer;
    EXPECT_EQ(got.size(), expected.size());
    // Runs to the shorter of the two lists, as the size check above does not stop the test. The
    // lines alone are compared, because the ids differ between the runs.
    for (size_t i = 0; i < std::min(got.size(), expected.size()); i++)
        EXPECT_EQ(got[i].line, expected[i].line);
}

// exportToWkt allocates the text with GDAL's allocator; it is copied into a std::string before
// CPLFree releases it.
std::string wkt_of(int epsg) {
    OGRSpatialReference crs;
    crs.importFromEPSG(epsg);
    char *text = nullptr;
    crs.exportToWkt(&text);
    std::string wkt = text;
    CPLFree(text);
    return wkt;
}

// Writes points in longitude and latitude (EPSG:4326) as GeoJSON.
void write_lon_lat_points(const std::string &path, const std::vector<point> &points) {
    std::string text = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (size_t i = 0; i < points.size(); i++) {
        char coordinates[128];
        // Twelve decimals of a degree are about a ten-thousandth of a millimetre on the ground, so
        // the rounding cannot move one of the test's points into another cell.
        std::snprintf(coordinates, sizeof coordinates, "[%.12f,%.12f]", points[i].x, points[i].y);
        // The property "gauge" carries the index of the point, which lets a test tell from the
        // output which points were kept. The comma goes before each feature but the first.
        text += std::string(i ? "," : "") +
                "{\"type\":\"Feature\",\"properties\":{\"gauge\":" + std::to_string(i) +
                "},\"geometry\":{\"type\":\"Point\",\"coordinates\":" + coordinates + "}}";
    }
    write_text(path, text + "]}");
}

TEST(LfpEndToEnd, OutletsInAnotherSystemAreReprojectedAndOutletsOffTheGridSkipped) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    // The coordinate system of the ASCII grid comes from the .prj of the same name beside it.
    write_text(dir.file("fdir.prj"), wkt_of(32633));
    OGRSpatialReference utm;
    utm.importFromEPSG(32633);
    // EPSG:4326 is defined with latitude first. The traditional order makes both systems take x
    // before y, easting or longitude first, as the points here and GeoJSON have them.
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformation *to_lon_lat = OGRCreateCoordinateTransformation(&utm, &wgs84);
    ASSERT_NE(to_lon_lat, nullptr);
    // Feature 0 outside the grid, 1 on the null cell at the bottom left, 2
    // on the outlet (3 m off its centre), 3 on the nested outlet: each taken
    // at the cell that holds it (snap=0).
    std::vector<point> points = {{499000, 4000005}, centre(3, 0), {500018, 4000003}, centre(1, 1)};
    // Transform overwrites the coordinates in place, so afterwards points holds longitudes and
    // latitudes.
    for (point &p : points)
        ASSERT_TRUE(to_lon_lat->Transform(1, &p.x, &p.y));
    OGRCoordinateTransformation::DestroyCT(to_lon_lat);
    write_lon_lat_points(dir.file("gauges.geojson"), points);

    const run_result run =
        run_lfp({"input=" + dir.file("fdir.asc"), "outlets=" + dir.file("gauges.geojson"),
                 "output=" + dir.file("paths.gpkg"), "snap=0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Outlet 0 of <" + dir.file("gauges.geojson") +
                           "> lies outside the grid; skipped"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Outlet 1 of <" + dir.file("gauges.geojson") +
                           "> lies on a null cell; skipped"),
              std::string::npos)
        << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    ASSERT_EQ(paths.size(), 2u);
    // The two points that are kept stay in their order and bring their attribute along: gauges 2
    // and 3.
    EXPECT_EQ(paths[0].text.at("gauge"), "2");
    EXPECT_EQ(paths[0].number.at("length"), static_cast<double>(L31));
    EXPECT_EQ(paths[1].text.at("gauge"), "3");
    EXPECT_EQ(paths[1].number.at("length"), static_cast<double>(L11));
    // In the grid's system.
    GDALDatasetUniquePtr written(GDALDataset::Open(dir.file("paths.gpkg").c_str(), GDAL_OF_VECTOR,
                                                   nullptr, nullptr, nullptr));
    ASSERT_TRUE(written);
    ASSERT_NE(written->GetLayer(0)->GetSpatialRef(), nullptr);
    // The output must be in the grid's UTM system, although the outlets came in longitude and
    // latitude.
    EXPECT_TRUE(written->GetLayer(0)->GetSpatialRef()->IsSame(&utm));
}

// Grids for snapping, 10 m cells with the lower left corner at 500000,
// 4000000. "river": 220 rows, a river down column 1 (length 10 (row + 1)),
// column 0 draining into it, columns 2 to 4 draining east off the grid
// (lengths 0, 10, 20). "two_rivers": 5 rows, rivers down columns 0 and 4
// (length 10 (row + 1)) fed by the sources of columns 1 and 3, column 2 draining
// north off the grid.
struct snap_grid {
    int rows;
    int cols;
    // The power2 codes row by row from the top.
    std::vector<long> codes;
};

snap_grid river_grid() {
    snap_grid grid{220, 5, {}};
    // One row is east, south, then three times east. Row 0 already has length 10 in column 1, from
    // its neighbour in column 0.
    for (int row = 0; row < grid.rows; row++)
        grid.codes.insert(grid.codes.end(), {1, 4, 1, 1, 1});
    return grid;
}

snap_grid two_rivers_grid() {
    snap_grid grid{5, 5, {}};
    // One row is south, west, north, east, south: columns 1 and 3 feed the rivers on the two edges
    // and column 2 feeds neither.
    for (int row = 0; row < grid.rows; row++)
        grid.codes.insert(grid.codes.end(), {4, 16, 64, 1, 4});
    return grid;
}

// Like centre(), but the top edge follows from the number of rows: on the river's 220 rows, row
// 200 has the northing 4000000 + 2200 - 2005 = 4000195.
point centre_on(const snap_grid &grid, int row, int col) {
    return {500000 + (col + 0.5) * 10, 4000000 + grid.rows * 10 - (row + 0.5) * 10};
}

struct snap_case {
    const char *name;
    // A pointer to the builder, so each test makes its grid when it runs.
    snap_grid (*grid)();
    int row; // the cell that holds the gauge
    int col;
    std::vector<std::string> words; // snap= or none for the default
    int outlet_row;                 // the cell it is taken at
    int outlet_col;
    // The length expected at the cell where the gauge is taken, not at the one that holds it.
    double length;
    double moved;           // snap_dist; negative: no such field
    const char *warning;    // expected, or null for no warning about the gauge
    const char *no_warning; // a warning that must not be given, or null
};

void PrintTo(const snap_case &c, std::ostream *out) { *out << c.name; }

class LfpSnapping : public testing::TestWithParam<snap_case> {};

TEST_P(LfpSnapping, GaugeIsTakenWhereItMeetsTheRiverOfTheLargestLengthWithinTheDistance) {
    const snap_case &c = GetParam();
    const snap_grid grid = c.grid();
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), grid.rows, grid.cols, grid.codes);
    // The gauge 3 m east and 2 m south of its cell's centre: the distance
    // counts from the centre.
    const point at = centre_on(grid, c.row, c.col);
    write_text(dir.file("gauges.csv"),
               "gauge,x,y\ng," + std::to_string(at.x + 3) + "," + std::to_string(at.y - 2) + "\n");
    std::vector<std::string> arguments = {"input=" + dir.file("fdir.asc"),
                                          "outlets=" + dir.file("gauges.csv"),
                                          "output=" + dir.file("paths.gpkg"), "format=power2"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    const run_result run = run_lfp(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    ASSERT_EQ(paths.size(), 1u);
    const point outlet = centre_on(grid, c.outlet_row, c.outlet_col);
    EXPECT_EQ(paths[0].number.at("outlet_x"), outlet.x);
    EXPECT_EQ(paths[0].number.at("outlet_y"), outlet.y);
    EXPECT_EQ(paths[0].number.at("length"), c.length);
    // With snap=0 the field must be missing altogether; a null would still have an entry in text.
    if (c.moved < 0) {
        EXPECT_EQ(paths[0].text.count("snap_dist"), 0u);
    } else {
        // A value that is not null must be there before it is compared, as at() would throw
        // without one.
        ASSERT_EQ(paths[0].number.count("snap_dist"), 1u);
        EXPECT_DOUBLE_EQ(paths[0].number.at("snap_dist"), c.moved);
    }
    if (c.warning != nullptr) {
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        // The single point of the CSV is outlet 1, whereas the GeoJSON points above count from 0.
        // Of the coordinates the whole part of x is compared: column 4 has its centre at 500045,
        // so the text must go on with "500048, ".
        EXPECT_NE(run.err.find("Outlet 1 of <" + dir.file("gauges.csv") + "> at (" +
                               std::to_string(static_cast<int>(at.x + 3)) + ", "),
                  std::string::npos)
            << "the warning gives the gauge's coordinates: " << run.err;
    } else {
        // Where no warning is expected, no message may name the outlet.
        EXPECT_EQ(run.err.find("Outlet 1 of"), std::string::npos) << run.err;
    }
    if (c.no_warning != nullptr) {
        EXPECT_EQ(run.err.find(c.no_warning), std::string::npos) << run.err;
    }
}

// Cells are 10 m, so the default of 2 cells reaches 20 m. One column off the river the gauge moves
// 10 m without a word. Three columns off it stays, and its 20 is under 1 % of 2030, which is 20.3,
// so it is warned about; the cell of 2030 lies 2 rows and 3 columns away, sqrt(20^2 + 30^2) =
// 36.0555. With snap=40 the river, 30 m away, is in reach and the move is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, LfpSnapping,
    testing::Values(
        // On the river: kept, though the largest length within two cells
        // lies two cells downstream.
        snap_case{"on_the_river", river_grid, 200, 1, {}, 200, 1, 2010, 0, nullptr, nullptr},
        snap_case{"on_the_river_within_a_larger_snap",
                  river_grid,
                  200,
                  1,
                  {"snap=40"},
                  200,
                  1,
                  2010,
                  0,
                  nullptr,
                  nullptr},
        // Across to the river, not downstream along it.
        snap_case{
            "one_cell_off_the_river", river_grid, 200, 2, {}, 200, 1, 2010, 10, nullptr, nullptr},
        // Out of reach of the default: kept, and warned about.
        snap_case{"three_cells_off_the_river",
                  river_grid,
                  200,
                  4,
                  {},
                  200,
                  4,
                  20,
                  0,
                  "is taken at a cell of upstream flow length 20, under 1 % of the 2030 of the "
                  "cell centred at (500015, 4000175), 36.0555 from the point's cell",
                  "moved"},
        snap_case{"three_cells_off_within_a_larger_snap",
                  river_grid,
                  200,
                  4,
                  {"snap=40"},
                  200,
                  1,
                  2010,
                  30,
                  "moved 30 (0 rows, 3 columns) onto the river of the largest upstream flow "
                  "length within snap=40, at its cell centred at (500015, 4000195)",
                  "off the river"},
        snap_case{"snap_zero_keeps_the_cell_and_the_fields",
                  river_grid,
                  200,
                  2,
                  {"snap=0"},
                  200,
                  2,
                  0,
                  -1,
                  nullptr,
                  nullptr},
        // Of two cells of the largest length, the nearer.
        snap_case{"equal_lengths_the_nearest",
                  two_rivers_grid,
                  4,
                  1,
                  {"snap=30"},
                  4,
                  0,
                  50,
                  10,
                  nullptr,
                  nullptr},
        // At the same distance, the first row by row.
        snap_case{"equal_lengths_and_distances_the_first_row_by_row",
                  two_rivers_grid,
                  4,
                  2,
                  {"snap=20"},
                  4,
                  0,
                  50,
                  20,
                  "moved 20 (0 rows, 2 columns)",
                  nullptr}),
    [](const testing::TestParamInfo<snap_case> &param) { return std::string(param.param.name); });

TEST(LfpEndToEnd, PointsWithoutACoordinateSystemAreTakenInTheGridsSaidOnce) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    // The grid gets a coordinate system and the CSV none, which is the difference that the message
    // is about.
    write_text(dir.file("fdir.prj"), wkt_of(32633));
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.asc"), "outlets=" + dir.file("outlets.csv"),
                 "output=" + dir.file("paths.gpkg"), "snap=0"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string said = "state no coordinate system (a CSV's is read from a .prj beside "
                             "it): their points are taken in the grid's system";
    const size_t first = run.err.find(said);
    ASSERT_NE(first, std::string::npos) << run.err;
    // The search goes on one character after the first hit; a second one would mean that the
    // message came for each point rather than for the layer.
    EXPECT_EQ(run.err.find(said, first + 1), std::string::npos) << "said once: " << run.err;
    EXPECT_EQ(read_paths(dir.file("paths.gpkg")).size(), 2u);
}

TEST(LfpEndToEnd, GeographicGridWithMetresHasTheLengthsOfUflen) {
    scratch_directory dir;
    std::vector<long> codes = hand_codes;
    for (long &code : codes)
        if (code == -9999)
            code = -32768;
    const double transform[6] = {10.0, 0.01, 0.0, 50.0, 0.0, -0.01};
    write_georeferenced_grid(dir.file("fdir.tif"), 4, 3, codes, transform, "EPSG:4326");
    // uflen's raster of the same grid with -m is the reference for the length of the path.
    ASSERT_EQ(run_binary({"input=" + dir.file("fdir.tif"), "output=" + dir.file("uflen.tif"), "-m",
                          "format=power2"})
                  .status,
              0);
    const run_result run =
        run_lfp({"input=" + dir.file("fdir.tif"), "outlets=all", "-m", "format=power2",
                 "output=" + dir.file("paths.gpkg"), "min_length=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const float_raster lengths = read_float_raster(dir.file("uflen.tif"));
    const std::vector<path_feature> paths = read_paths(dir.file("paths.gpkg"));
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].number.at("length"), static_cast<double>(lengths.cells[3 * 3 + 1]));
    // Three steps of about a kilometre, one of them diagonal.
    EXPECT_GT(paths[0].number.at("length"), 3000);
    EXPECT_EQ(paths[0].line.size(), 4u);
    // The centre of the top left cell: half a cell, 0.005 degrees, east of 10 and south of 50.
    EXPECT_EQ(paths[0].line.front(), (point{10.005, 49.995}));
}

TEST(LfpEndToEnd, OutputIsTheSameAtEveryThreadCount) {
    scratch_directory dir;
    const std::string input = UFLEN_EXAMPLES "/mega_divide_d8_power2.tif";
    std::vector<std::string> outputs;
    for (const char *threads : {"1", "3", "0"}) {
        // One name in a directory of its own: GeoJSON stores the layer's name.
        fs::create_directory(dir.file(threads));
        const std::string output = dir.file(std::string(threads) + "/paths.geojson");
        const run_result run = run_lfp({"input=" + input, "outlets=all", "output=" + output,
                                        std::string("nprocs=") + threads});
        ASSERT_EQ(run.status, 0) << run.err;
        outputs.push_back(file_bytes(output));
    }
    // Without this bound three empty files would count as equal outputs.
    ASSERT_GT(outputs[0].size(), 1000u);
    // EXPECT_TRUE on the comparison keeps a failure from printing both files in full.
    EXPECT_TRUE(outputs[1] == outputs[0]) << "3 threads differ from 1";
    EXPECT_TRUE(outputs[2] == outputs[0]) << "all threads differ from 1";
}

// Refusals and the safety of the output: each case runs in a directory with
// the hand-drawn grid "fdir.asc", its outlets "outlets.csv" and an earlier
// output "old.gpkg"; every file but those the case may write is left as it
// was, and no private directory stays behind.
struct refusal_case {
    const char *name;
    // Adds what the case needs to the directory and returns the arguments. It runs before the
    // first snapshot, so the files it makes count as earlier files that must survive.
    std::function<std::vector<std::string>(const scratch_directory &)> prepare;
    // Some cases succeed on purpose, with status 0, to check that nothing but the listed outputs
    // changes.
    int status;
    // A part of standard error; successful runs are recognised by "Total elapsed time".
    const char *message;
    // Names, relative to the directory, that the run may create, change or remove. All others are
    // compared byte for byte.
    std::set<std::string> outputs = {};
    bool before_any_work = false; // refused before the lengths are computed
    // Set where the refusal depends on the permissions of a directory, which do not hold back
    // root.
    bool needs_permission_checks = false;
    std::set<std::string> absent = {}; // files that must not exist after the run
};

void PrintTo(const refusal_case &c, std::ostream *out) { *out << c.name; }

// The names are relative, so the command has to run inside the scratch directory. The words in
// more go last.
std::vector<std::string> with_output(const std::string &output,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"input=fdir.asc", "outlets=outlets.csv",
                                          "output=" + output};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

std::map<std::string, std::string> snapshot(const scratch_directory &dir) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir.file(""))) {
        const std::string name = fs::relative(entry.path(), dir.file("")).string();
        // Regular files are read whole, and everything else is recorded by name with a fixed mark.
        // A pipe falls under the second kind and is not opened, since reading one without a writer
        // would block the test. A link to a file is followed and gives the content of its target.
        files[name] = entry.is_regular_file() ? file_bytes(entry.path().string()) : "<dir>";
    }
    return files;
}

// The hand-drawn grid as an Int16 GeoTIFF on its own grid, for names
// that GDAL gives a GeoTIFF (GTIFF_DIR:1:NAME).
void write_hand_drawn_tiff(const std::string &path, const std::vector<long> &values) {
    // A copy, so that the nulls can be rewritten for Int16 storage without touching the shared
    // grids.
    std::vector<long> stored = values;
    for (long &value : stored)
        if (value == -9999)
            value = -32768;
    const double transform[6] = {500000, 10, 0, 4000040, 0, -10};
    write_georeferenced_grid(path, 4, 3, stored, transform, "");
}

// The two outlets of outlets.csv as a shapefile.
void write_outlet_shapefile(const std::string &path) {
    GDALAllRegister();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    // Width, height and number of bands are 0 because a vector dataset has none.
    GDALDatasetUniquePtr written(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(written);
    OGRLayer *layer = written->CreateLayer("gauges", nullptr, wkbPoint, nullptr);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefn field("name", OFTString);
    ASSERT_EQ(layer->CreateField(&field), OGRERR_NONE);
    for (const auto &[name, y] : {std::pair{"lower", 4000005.0}, std::pair{"upper", 4000025.0}}) {
        // The feature takes its schema from the layer, so the field has to exist before the first
        // feature is made.
        OGRFeature feature(layer->GetLayerDefn());
        feature.SetField("name", name);
        OGRPoint at(500015, y);
        feature.SetGeometry(&at);
        ASSERT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
    }
}

class LfpRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(LfpRefusal, LeavesEveryOtherFileAsItWas) {
    const refusal_case &c = GetParam();
    if (c.needs_permission_checks && geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory: the permission check cannot be seen";
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    // Makes the earlier output with a real run, which also shows that the plain arguments work
    // before a case changes them.
    ASSERT_EQ(run_lfp(with_output("old.gpkg"), {{}, dir.file("")}).status, 0);
    // The case's own files are made here, before the snapshot; the other way round they would be
    // reported as new files.
    const std::vector<std::string> arguments = c.prepare(dir);
    const std::map<std::string, std::string> before = snapshot(dir);
    const run_result run = run_lfp(arguments, {{}, dir.file("")});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // This line announces the computation of the lengths, so its absence shows that the refusal
    // came first.
    if (c.before_any_work) {
        EXPECT_EQ(run.err.find("Calculating upstream flow length"), std::string::npos) << run.err;
    }
    const std::map<std::string, std::string> after = snapshot(dir);
    // First direction: each file that exists now must either be listed by the case or have been
    // there with the same bytes.
    for (const auto &[name, bytes] : after) {
        EXPECT_NE(name.rfind(".uflen-lfp-", 0), 0u) << "a private directory stayed: " << name;
        if (c.outputs.count(name) == 0) {
            // Fatal, as at() on the next line would throw for a name that was not there before.
            ASSERT_EQ(before.count(name), 1u) << "new file " << name;
            EXPECT_EQ(before.at(name), bytes) << "changed " << name;
        }
    }
    // The other direction finds files that the run removed, which the loop above cannot see.
    for (const auto &[name, bytes] : before) {
        if (c.outputs.count(name) == 0) {
            EXPECT_EQ(after.count(name), 1u) << "removed " << name;
        }
    }
    for (const std::string &name : c.absent)
        EXPECT_EQ(after.count(name), 0u) << "stayed: " << name;
}

// Adds a layer of one point to a vector dataset, as another program would.
void add_layer(const std::string &path, const char *layer) {
    GDALAllRegister();
    // Opened for update; the dataset closes when the function returns, which completes the new
    // layer before the test goes on.
    GDALDatasetUniquePtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE,
                                                   nullptr, nullptr, nullptr));
    ASSERT_TRUE(dataset) << path;
    OGRLayer *added = dataset->CreateLayer(layer, nullptr, wkbPoint, nullptr);
    ASSERT_NE(added, nullptr);
    OGRFeature feature(added->GetLayerDefn());
    OGRPoint vertex(500015, 4000005);
    feature.SetGeometry(&vertex);
    ASSERT_EQ(added->CreateFeature(&feature), OGRERR_NONE);
}

// The hand-drawn grid in UTM zone 33N, "utm.asc" with its "utm.prj".
void write_utm_grid(const scratch_directory &dir) {
    write_ascii_grid(dir.file("utm.asc"), 4, 3, hand_codes);
    write_text(dir.file("utm.prj"), wkt_of(32633));
}

// The trailing members are given by position: outputs, before_any_work, needs_permission_checks,
// absent. A case that ends after its message allows no change to any file and does not check how
// early the refusal came.
INSTANTIATE_TEST_SUITE_P(
    Cases, LfpRefusal,
    testing::Values(
        refusal_case{"existing_output_without_overwrite",
                     [](const scratch_directory &) { return with_output("old.gpkg"); },
                     1,
                     "Vector dataset <old.gpkg> already exists; use --overwrite to replace it",
                     {},
                     true},
        refusal_case{
            "existing_output_with_overwrite",
            [](const scratch_directory &) { return with_output("old.gpkg", {"--overwrite"}); },
            0,
            "Total elapsed time",
            {"old.gpkg"}},
        refusal_case{"output_is_the_input",
                     [](const scratch_directory &) {
                         return std::vector<std::string>{"input=fdir.asc", "outlets=outlets.csv",
                                                         "output=fdir.asc", "--overwrite"};
                     },
                     1,
                     "Output vector dataset <fdir.asc> is the input <fdir.asc>",
                     {},
                     true},
        refusal_case{
            "output_is_the_outlets",
            [](const scratch_directory &) { return with_output("outlets.csv", {"--overwrite"}); },
            1,
            "Output vector dataset <outlets.csv> is the input <outlets.csv>",
            {},
            true},
        // A file of an input under another name: by identity, not by name.
        refusal_case{"output_replaces_a_vrts_source",
                     [](const scratch_directory &dir) {
                         // The virtual raster reads fdir.asc as its source, so the run uses that
                         // file though its command line names v.vrt as the input.
                         write_text(dir.file("v.vrt"),
                                    "<VRTDataset rasterXSize=\"3\" rasterYSize=\"4\"><GeoTransform>"
                                    "500000,10,0,4000040,0,-10</GeoTransform><VRTRasterBand "
                                    "dataType=\"Int32\" band=\"1\"><NoDataValue>-9999"
                                    "</NoDataValue><SimpleSource><SourceFilename "
                                    "relativeToVRT=\"1\">fdir.asc</SourceFilename></SimpleSource>"
                                    "</VRTRasterBand></VRTDataset>");
                         // output_format=GPKG settles the driver, so the .asc extension is not
                         // what the refusal is about.
                         return std::vector<std::string>{"input=v.vrt", "outlets=outlets.csv",
                                                         "output=fdir.asc", "output_format=GPKG",
                                                         "--overwrite"};
                     },
                     1,
                     "Output vector dataset <fdir.asc> would replace <./fdir.asc>, a file of the "
                     "input raster <v.vrt>",
                     {},
                     true},
        refusal_case{"output_replaces_the_directions_by_an_alias",
                     [](const scratch_directory &dir) {
                         // GTIFF_DIR:1: is GDAL's way to name the first image in a TIFF file.
                         // Input and output are thus spelled differently but are one file.
                         write_hand_drawn_tiff(dir.file("fd.tif"), hand_codes);
                         return std::vector<std::string>{"input=GTIFF_DIR:1:fd.tif",
                                                         "outlets=outlets.csv", "output=fd.tif",
                                                         "output_format=GPKG", "--overwrite"};
                     },
                     1,
                     "Output vector dataset <fd.tif> would replace <./fd.tif>, a file of the "
                     "input raster <GTIFF_DIR:1:fd.tif>",
                     {},
                     true},
        refusal_case{"output_replaces_the_elevations_by_an_alias",
                     [](const scratch_directory &dir) {
                         // The same alias for the elevations, which are an input as much as the
                         // directions are.
                         write_hand_drawn_tiff(dir.file("dem.tif"), hand_elevations);
                         return with_output("dem.tif", {"elevation=GTIFF_DIR:1:dem.tif",
                                                        "output_format=GPKG", "--overwrite"});
                     },
                     1,
                     "Output vector dataset <dem.tif> would replace <./dem.tif>, a file of the "
                     "input raster <GTIFF_DIR:1:dem.tif>",
                     {},
                     true},
        refusal_case{
            "output_replaces_the_lengths_read_as_a_subfile",
            [](const scratch_directory &dir) {
                // Makes a real length raster of the same directions, so that the clash with the
                // output is what is left to refuse.
                run_binary({"input=" + dir.file("fdir.asc"), "output=" + dir.file("len.tif")});
                // /vsisubfile/ is GDAL's view of a range of bytes, written as offset_size,file.
                // From 0 over the whole size it is the file itself under another name. The size is
                // known only at run time, so the expected message stops before it.
                const std::string subfile = "/vsisubfile/0_" +
                                            std::to_string(fs::file_size(dir.file("len.tif"))) +
                                            ",len.tif";
                return with_output("len.tif",
                                   {"length=" + subfile, "output_format=GPKG", "--overwrite"});
            },
            1,
            "Output vector dataset <len.tif> would replace <./len.tif>, a file of the "
            "input raster </vsisubfile/0_",
            {},
            true},
        refusal_case{"output_replaces_the_outlets_by_a_drivers_prefix",
                     [](const scratch_directory &) {
                         // The CSV: prefix names the driver and is not part of the file's name, so
                         // the text of outlets= differs from that of output= though both mean one
                         // file.
                         return std::vector<std::string>{
                             "input=fdir.asc", "outlets=CSV:outlets.csv", "output=outlets.csv",
                             "output_format=GeoJSON", "--overwrite"};
                     },
                     1,
                     "Output vector dataset <outlets.csv> would replace <./outlets.csv>, a file of "
                     "the input vector dataset <CSV:outlets.csv>",
                     {},
                     true},
        refusal_case{"output_replaces_a_shapefile_of_a_directory_of_outlets",
                     [](const scratch_directory &dir) {
                         // OGR can open a directory as a dataset with a layer for each shapefile
                         // in it. The output is one of these files.
                         fs::create_directory(dir.file("g"));
                         write_outlet_shapefile(dir.file("g/gauges.shp"));
                         // The expected message ends at "gauges.", which leaves open which of the
                         // shapefile's files it names.
                         return std::vector<std::string>{"input=fdir.asc", "outlets=g",
                                                         "output=g/gauges.shp", "--overwrite"};
                     },
                     1,
                     "Output vector dataset <g/gauges.shp> would replace <g/gauges.",
                     {},
                     true},
        refusal_case{"output_replaces_a_companion_of_the_outlet_shapefile",
                     [](const scratch_directory &dir) {
                         // A shapefile keeps its attributes in a .dbf of the same name. The
                         // outlets are given as gauges.shp, so the output hits a file that no
                         // argument names as an input.
                         write_outlet_shapefile(dir.file("gauges.shp"));
                         return std::vector<std::string>{"input=fdir.asc", "outlets=gauges.shp",
                                                         "output=gauges.dbf",
                                                         "output_format=GeoJSON", "--overwrite"};
                     },
                     1,
                     "Output vector dataset <gauges.dbf> would replace <./gauges.dbf>, a file of "
                     "the input vector dataset <gauges.shp>",
                     {},
                     true},
        refusal_case{"output_directory_missing",
                     [](const scratch_directory &) { return with_output("missing/p.gpkg"); },
                     1,
                     "Unable to create vector dataset <missing/p.gpkg>: directory <missing> "
                     "does not exist",
                     {},
                     true},
        refusal_case{"output_directory_not_writable",
                     [](const scratch_directory &dir) {
                         fs::create_directory(dir.file("locked"));
                         // Reading and entering stay allowed to the owner, so the snapshots can
                         // still list the directory; writing is what is taken away.
                         fs::permissions(dir.file("locked"),
                                         fs::perms::owner_read | fs::perms::owner_exec);
                         return with_output("locked/p.gpkg");
                     },
                     1,
                     "directory <locked> is not writable",
                     {},
                     true,
                     true},
        refusal_case{"output_extension_without_a_driver",
                     [](const scratch_directory &) { return with_output("p.nosuchformat"); },
                     1,
                     "no OGR driver writes files with the extension .nosuchformat",
                     {},
                     true},
        refusal_case{"output_format_that_is_no_vector_driver",
                     [](const scratch_directory &) {
                         // GTiff is a known GDAL driver, but one for rasters, so the name alone
                         // does not make it fit for the paths.
                         return with_output("p.gpkg", {"output_format=GTiff"});
                     },
                     1,
                     "GTiff is no OGR driver that creates vector datasets",
                     {},
                     true},
        refusal_case{"output_format_over_the_extension",
                     [](const scratch_directory &) {
                         // Here output_format chooses the driver, and the file keeps the name
                         // p.data.
                         return with_output("p.data", {"output_format=GeoJSON"});
                     },
                     0,
                     "Total elapsed time",
                     {"p.data"}},
        refusal_case{"shapefile_beside_another_datasets_table",
                     [](const scratch_directory &dir) {
                         // p.dbf would be the table of p.shp, but there is no p.shp, so it cannot
                         // be the rest of an earlier shapefile.
                         write_text(dir.file("p.dbf"), "another dataset's table");
                         return with_output("p.shp");
                     },
                     1,
                     "belongs to another dataset and is never replaced",
                     {},
                     true},
        refusal_case{"shapefile_written_whole",
                     [](const scratch_directory &) { return with_output("p.shp"); },
                     0,
                     "Total elapsed time",
                     {"p.shp", "p.shx", "p.dbf", "p.prj", "p.cpg"}},
        refusal_case{"shapefile_beside_another_datasets_code_page",
                     [](const scratch_directory &dir) {
                         // Read as the new table's encoding, it would garble its texts.
                         write_text(dir.file("p.cpg"), "1251");
                         return with_output("p.shp");
                     },
                     1,
                     "would read it as part of the new dataset",
                     {},
                     true},
        refusal_case{"shapefile_beside_a_planted_coordinate_system",
                     [](const scratch_directory &dir) {
                         // The grid has none: OGR would read this one as the layer's.
                         write_text(dir.file("p.prj"), wkt_of(32633));
                         return with_output("p.shp");
                     },
                     1,
                     "<./p.prj> exists, and OGR would read it as part of the new dataset",
                     {},
                     true},
        refusal_case{"shapefile_beside_a_planted_coordinate_system_in_upper_case",
                     [](const scratch_directory &dir) {
                         // The extension in capitals has to be found as well; where file names
                         // tell case apart, p.PRJ and p.prj are two names.
                         write_text(dir.file("p.PRJ"), wkt_of(32633));
                         return with_output("p.shp");
                     },
                     1,
                     "<./p.PRJ> exists, and OGR would read it as part of the new dataset",
                     {},
                     true},
        refusal_case{"shapefile_beside_a_linked_coordinate_system",
                     [](const scratch_directory &dir) {
                         // utm.prj holds a real coordinate system, which the output would meet
                         // through a link whose target is relative to the directory.
                         write_utm_grid(dir);
                         fs::create_symlink("utm.prj", dir.file("p.prj"));
                         return with_output("p.shp");
                     },
                     1,
                     "<./p.prj> exists, and OGR would read it as part of the new dataset",
                     {},
                     true},
        refusal_case{"shapefile_overwrite_of_an_earlier_one_with_a_link_as_its_system",
                     [](const scratch_directory &dir) {
                         // This run makes a whole shapefile, without a .prj because the grid
                         // states no coordinate system. The link put there afterwards is therefore
                         // not part of the earlier output, and --overwrite does not cover it.
                         run_lfp(with_output("p.shp"), {{}, dir.file("")});
                         write_utm_grid(dir);
                         fs::create_symlink("utm.prj", dir.file("p.prj"));
                         return with_output("p.shp", {"--overwrite"});
                     },
                     1,
                     "<./p.prj> exists, and OGR would read it as part of the new dataset",
                     {},
                     true},
        refusal_case{"shapefile_overwrite_removes_the_stale_coordinate_system",
                     [](const scratch_directory &dir) {
                         // Gives the first run a grid in UTM, so that the shapefile it writes
                         // comes with a .prj.
                         write_utm_grid(dir);
                         // The run under test then reads fdir.asc, which has no coordinate system,
                         // so the .prj of this run must be gone afterwards. Left in place, it
                         // would give the new paths a system that they do not have.
                         run_lfp({"input=utm.asc", "outlets=outlets.csv", "output=p.shp"},
                                 {{}, dir.file("")});
                         return with_output("p.shp", {"--overwrite"});
                     },
                     0,
                     "Total elapsed time",
                     {"p.shp", "p.shx", "p.dbf", "p.prj"},
                     false,
                     false,
                     {"p.prj"}},
        refusal_case{"geopackage_beside_a_planted_write_ahead_log",
                     [](const scratch_directory &dir) {
                         // SQLite pairs a log with its database by name, the database's name plus
                         // "-wal". The text is no real log; the run must refuse because the name
                         // exists.
                         write_text(dir.file("p.gpkg-wal"), "another user's pages");
                         return with_output("p.gpkg");
                     },
                     1,
                     "<./p.gpkg-wal> exists, and SQLite would play it into the new file",
                     {},
                     true},
        refusal_case{"geopackage_beside_a_planted_journal",
                     [](const scratch_directory &dir) {
                         // SQLite takes a rollback journal beside a database as the sign of an
                         // interrupted write and may roll it back into the database at the next
                         // open.
                         write_text(dir.file("p.gpkg-journal"), "a hot journal");
                         return with_output("p.gpkg");
                     },
                     1,
                     "<./p.gpkg-journal> exists, and SQLite would play it into the new file",
                     {},
                     true},
        refusal_case{"sqlite_beside_a_planted_log_index",
                     [](const scratch_directory &dir) {
                         // The "-shm" file is the shared index of a write-ahead log. This case
                         // also covers the .sqlite extension.
                         write_text(dir.file("p.sqlite-shm"), "an index of another log");
                         return with_output("p.sqlite");
                     },
                     1,
                     "<./p.sqlite-shm> exists, and SQLite would play it into the new file",
                     {},
                     true},
        refusal_case{"overwrite_of_a_geopackage_with_its_log_beside_it",
                     [](const scratch_directory &dir) {
                         // Here the log lies beside an earlier file that --overwrite would
                         // replace. It is refused all the same, since the new file under that name
                         // would inherit the log.
                         write_text(dir.file("old.gpkg-wal"), "pages of the earlier file");
                         write_text(dir.file("old.gpkg-shm"), "their index");
                         return with_output("old.gpkg", {"--overwrite"});
                     },
                     1,
                     "<./old.gpkg-wal> exists, and SQLite would play it into the new file",
                     {},
                     true},
        refusal_case{"overwrite_of_a_geopackage_with_other_layers",
                     [](const scratch_directory &dir) {
                         // Two further layers, so that the message has to list both.
                         add_layer(dir.file("old.gpkg"), "gauges");
                         add_layer(dir.file("old.gpkg"), "roads");
                         return with_output("old.gpkg", {"--overwrite"});
                     },
                     1,
                     "Unable to replace vector dataset <old.gpkg>: it holds other layers "
                     "(gauges, roads), which would be lost with it; give -l",
                     {},
                     true},
        refusal_case{"only_the_paths_layer_replaced",
                     [](const scratch_directory &dir) {
                         // With -l a further layer is no reason to refuse, so the run may write
                         // old.gpkg. What becomes of the layers is checked in a test of its own
                         // further down.
                         add_layer(dir.file("old.gpkg"), "gauges");
                         return with_output("old.gpkg", {"--overwrite", "-l"});
                     },
                     0,
                     "Total elapsed time",
                     {"old.gpkg"}},
        refusal_case{"only_the_layer_of_a_shapefile",
                     [](const scratch_directory &) {
                         // p.shp does not exist yet: the refusal comes from what the driver can
                         // do, not from a file in the way.
                         return with_output("p.shp", {"--overwrite", "-l"});
                     },
                     1,
                     "the OGR driver ESRI Shapefile keeps one layer a file",
                     {},
                     true},
        refusal_case{"output_in_vector_tiles",
                     [](const scratch_directory &) { return with_output("p.mbtiles"); },
                     1,
                     "writes vector tiles, which move the paths' vertices onto the tiles' grid",
                     {},
                     true},
        refusal_case{"output_format_that_drops_the_lines",
                     [](const scratch_directory &) { return with_output("p.csv"); },
                     1,
                     "keeps no geometry",
                     {},
                     true},
        refusal_case{"outlet_field_named_like_an_attribute",
                     [](const scratch_directory &dir) {
                         // "length" is one of the fields that the program itself writes for each
                         // path.
                         write_text(dir.file("named.csv"), "length,x,y\n1,500015,4000005\n");
                         return std::vector<std::string>{"input=fdir.asc", "outlets=named.csv",
                                                         "output=p.gpkg"};
                     },
                     1,
                     "The outlets have a field <length>",
                     {},
                     true},
        refusal_case{
            "outlets_all_off_the_grid",
            [](const scratch_directory &dir) {
                // Longitude and latitude, read in the grid's system.
                write_text(dir.file("lonlat.csv"), "x,y\n15.25,36.5\n15.5,36.125\n");
                // The span in the message is the smallest and largest x and y of the two points;
                // the grid's is 3 columns and 4 rows of 10 m from its lower left corner.
                return std::vector<std::string>{"input=fdir.asc", "outlets=lonlat.csv",
                                                "output=p.gpkg"};
            },
            1,
            "None of the 2 points of outlets <lonlat.csv> lies on the grid: the points "
            "span x 15.25 to 15.5, y 36.125 to 36.5 (in the grid's system), the grid x "
            "500000 to 500030, y 4000000 to 4000040. The layer states no coordinate system",
            {},
            true},
        // A pipe read as the outlets would block the run.
        refusal_case{"outlets_a_pipe",
                     [](const scratch_directory &dir) {
                         // Nothing writes to the pipe, so opening it for reading would wait
                         // without end. The refusal must come from the kind of file, before it is
                         // opened.
                         mkfifo(dir.file("pipe.csv").c_str(), 0644);
                         return std::vector<std::string>{"input=fdir.asc", "outlets=pipe.csv",
                                                         "output=p.gpkg"};
                     },
                     1,
                     "Unable to open outlets <pipe.csv> as a vector dataset: pipe.csv is not a "
                     "regular file (a pipe, device or socket)",
                     {},
                     true},
        refusal_case{"outlets_a_pipe_behind_a_drivers_prefix",
                     [](const scratch_directory &dir) {
                         // The same pipe behind a prefix: the name has to be taken out of
                         // CSV:pipe.csv before the file can be looked at.
                         mkfifo(dir.file("pipe.csv").c_str(), 0644);
                         return std::vector<std::string>{"input=fdir.asc", "outlets=CSV:pipe.csv",
                                                         "output=p.gpkg"};
                     },
                     1,
                     "Unable to open outlets <CSV:pipe.csv> as a vector dataset: pipe.csv is not "
                     "a regular file",
                     {},
                     true},
        refusal_case{"pipe_planted_as_the_outlets_prj",
                     [](const scratch_directory &dir) {
                         // No argument names outlets.prj. It counts because a CSV's coordinate
                         // system is read from a .prj beside it.
                         mkfifo(dir.file("outlets.prj").c_str(), 0644);
                         return with_output("p.gpkg");
                     },
                     1,
                     "outlets.prj is not a regular file",
                     {},
                     true},
        refusal_case{"pipe_in_a_directory_of_outlets",
                     [](const scratch_directory &dir) {
                         fs::create_directory(dir.file("gauges"));
                         // The outlets are a directory here, so the files inside it have to be
                         // examined as well.
                         mkfifo(dir.file("gauges/g.dbf").c_str(), 0644);
                         return std::vector<std::string>{"input=fdir.asc", "outlets=gauges",
                                                         "output=p.gpkg"};
                     },
                     1,
                     "gauges/g.dbf is not a regular file",
                     {},
                     true},
        refusal_case{"outlet_field_named_like_the_geometry_column",
                     [](const scratch_directory &dir) {
                         // "geom" is the usual name of a GeoPackage's geometry column, so an
                         // attribute of that name would collide with it.
                         write_text(dir.file("named.csv"), "geom,x,y\n1,500015,4000005\n");
                         return std::vector<std::string>{"input=fdir.asc", "outlets=named.csv",
                                                         "output=p.gpkg"};
                     },
                     1,
                     "The outlets have a field <geom>, the name of a column that vector dataset "
                     "<p.gpkg> keeps",
                     {},
                     true},
        refusal_case{"outlet_fields_that_differ_only_in_case",
                     [](const scratch_directory &dir) {
                         // SQLite compares column names without regard to case, so these two would
                         // be one column.
                         write_text(dir.file("named.csv"), "Name,name,x,y\na,b,500015,4000005\n");
                         return std::vector<std::string>{"input=fdir.asc", "outlets=named.csv",
                                                         "output=p.gpkg"};
                     },
                     1,
                     "The outlets have fields <Name> and <name>, which vector dataset <p.gpkg> "
                     "cannot tell apart",
                     {},
                     true},
        refusal_case{"outlets_unreadable",
                     [](const scratch_directory &dir) {
                         // The extension is that of a GeoPackage but the content is plain text, so
                         // the file exists and still cannot be opened as a dataset.
                         write_text(dir.file("broken.gpkg"), "not a dataset");
                         return std::vector<std::string>{"input=fdir.asc", "outlets=broken.gpkg",
                                                         "output=p.gpkg"};
                     },
                     1,
                     "Unable to open outlets <broken.gpkg> as a vector dataset",
                     {},
                     true},
        refusal_case{"elevation_on_another_grid",
                     [](const scratch_directory &dir) {
                         // Three rows against the four of the directions.
                         write_ascii_grid(dir.file("dem.asc"), 3, 3, std::vector<long>(9, 1));
                         return with_output("p.gpkg", {"elevation=dem.asc"});
                     },
                     1,
                     "Raster <dem.asc> is not on the grid of the current region",
                     {},
                     true},
        refusal_case{
            "length_raster_that_does_not_match",
            [](const scratch_directory &dir) {
                // The lengths of other directions on the same grid.
                std::vector<long> other = hand_codes;
                // The top left source now flows east instead of south-east, so cell (1, 1) is
                // reached by two steps of 10 with a length of 20, not 14.14. Both rasters lie on
                // one grid, and the values alone give the mismatch away.
                other[0] = 1;
                write_ascii_grid(dir.file("other.asc"), 4, 3, other);
                run_binary({"input=" + dir.file("other.asc"), "output=" + dir.file("other.tif")});
                return with_output("p.gpkg", {"length=other.tif"});
            },
            1,
            "Length raster <other.tif> does not hold the upstream flow lengths of "
            "<fdir.asc>"},
        refusal_case{"floating_point_input_with_lengths_given",
                     [](const scratch_directory &dir) {
                         // One cell of twelve holds 0.5, which is no direction code in any
                         // encoding of whole numbers; the message has to give its place and value.
                         write_text(dir.file("real.asc"),
                                    "ncols 3\nnrows 4\nxllcorner 500000\nyllcorner 4000000\n"
                                    "cellsize 10\n0.5 1 1\n1 1 1\n1 1 1\n1 1 1\n");
                         // old.gpkg is no length raster either. The expected message is about the
                         // directions, so these have to be checked first.
                         return std::vector<std::string>{"input=real.asc", "outlets=all",
                                                         "output=p.gpkg", "length=old.gpkg"};
                     },
                     1,
                     "Flow direction raster <real.asc> holds values that are not whole numbers in "
                     "1 of its non-null cells, the first at row 0, column 0 (0.5)",
                     {},
                     true},
        refusal_case{
            "custom_format_without_encoding",
            [](const scratch_directory &) { return with_output("p.gpkg", {"format=custom"}); },
            1,
            "Custom format requires <encoding>",
            {},
            true}),
    [](const testing::TestParamInfo<refusal_case> &param) {
        return std::string(param.param.name);
    });

// The formats whose drivers write files of their own beside the dataset, or
// under other names, or only when closed.
INSTANTIATE_TEST_SUITE_P(
    Formats, LfpRefusal,
    testing::Values(
        refusal_case{"geopackage_layer_named_as_sqlite_reserves",
                     [](const scratch_directory &) { return with_output("sqlite_x.gpkg"); },
                     1,
                     "SQLite reserves the names that begin with \"sqlite_\"",
                     {},
                     true},
        refusal_case{"sqlite_layer_named_as_sqlite_reserves_in_capitals",
                     [](const scratch_directory &) { return with_output("SQLITE_x.sqlite"); },
                     1,
                     "SQLite reserves the names that begin with \"sqlite_\"",
                     {},
                     true},
        refusal_case{"kml_written_by_the_driver_of_its_extension",
                     [](const scratch_directory &) { return with_output("p.kml"); },
                     0,
                     "Total elapsed time",
                     {"p.kml"}},
        refusal_case{"shapefile_of_an_extension_in_capitals",
                     [](const scratch_directory &) { return with_output("P.SHP"); },
                     1,
                     "its driver writes P.dbf, P.shp, P.shx, not <P.SHP>",
                     {},
                     true},
        refusal_case{"file_geodatabase_written_as_a_directory",
                     [](const scratch_directory &) { return with_output("p.gdb"); },
                     1,
                     "the OGR driver OpenFileGDB writes a directory",
                     {},
                     true},
        refusal_case{"gml_written_with_its_schema",
                     [](const scratch_directory &) { return with_output("p.gml"); },
                     0,
                     "Total elapsed time",
                     {"p.gml", "p.xsd"}},
        refusal_case{"gml_beside_a_planted_class_file",
                     [](const scratch_directory &dir) {
                         // Read before the schema, it would name the layer's fields.
                         write_text(dir.file("p.gfs"), "<GMLFeatureClassList/>");
                         return with_output("p.gml");
                     },
                     1,
                     "<./p.gfs> exists, and OGR would read it as part of the new dataset",
                     {},
                     true},
        refusal_case{"gml_beside_a_planted_schema",
                     [](const scratch_directory &dir) {
                         // There is no p.gml, so the schema cannot be left from an earlier output
                         // of this name and must not be replaced.
                         write_text(dir.file("p.xsd"), "<xs:schema/>");
                         return with_output("p.gml");
                     },
                     1,
                     "its format writes <./p.xsd> beside it, which exists with no dataset",
                     {},
                     true},
        refusal_case{"gml_overwrite_removes_the_class_file_a_reader_left",
                     [](const scratch_directory &dir) {
                         // The first run writes p.gml with its p.xsd, and the .gfs is then added
                         // as a reader of GML would leave it. Under --overwrite the class file has
                         // to go, or it would describe the new file by the old one's fields; hence
                         // p.gfs is listed both as allowed to change and as absent afterwards.
                         run_lfp(with_output("p.gml"), {{}, dir.file("")});
                         write_text(dir.file("p.gfs"), "<GMLFeatureClassList/>");
                         return with_output("p.gml", {"--overwrite"});
                     },
                     0,
                     "Total elapsed time",
                     {"p.gml", "p.xsd", "p.gfs"},
                     false,
                     false,
                     {"p.gfs"}}),
    [](const testing::TestParamInfo<refusal_case> &param) {
        return std::string(param.param.name);
    });

// Waits up to a minute for a child to stop or end; its wait status, or -1.
int wait_for_change(pid_t child) {
    // A steady clock does not jump when the system's time is set, so the limit is a real minute.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        int status = 0;
        // WUNTRACED makes waitpid report a child that has stopped as well as one that has ended,
        // and WNOHANG makes it return at once so that the time limit can be checked.
        if (waitpid(child, &status, WUNTRACED | WNOHANG) == child)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Past the limit the child is killed, which works on a stopped process too, and reaped so that
    // no zombie is left. The callers test for -1 before they decode the status.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

TEST(LfpEndToEnd, RunEndedBySignalBeforeItsCommitLeavesTheEarlierOutputAlone) {
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    ASSERT_EQ(run_lfp(with_output("old.gpkg"), {{}, dir.file("")}).status, 0);
    // Holds the bytes of the earlier output for the comparison at the end.
    const std::map<std::string, std::string> before = snapshot(dir);

    // Stopped by KORVANE_PAUSE_AT=commit with the new paths complete in its
    // private directory, then ended from outside.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // From here the child must not return into the test. It either becomes the program or leaves
    // through _exit, which runs no exit handlers and flushes no buffers inherited from the test
    // process.
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // execl returns only if it failed. The status 127 then ends the child, and the parent sees
        // an exit where it expects a stop.
        if (chdir(dir.file("").c_str()) == 0 && setenv("KORVANE_PAUSE_AT", "commit", 1) == 0)
            execl(UFLEN_LFP_BINARY, UFLEN_LFP_BINARY, "input=fdir.asc", "outlets=outlets.csv",
                  "output=old.gpkg", "--overwrite", static_cast<char *>(nullptr));
        _exit(127);
    }
    const int stopped = wait_for_change(child);
    // A child that ended instead of stopping fails the test here, before any signal is sent to it.
    ASSERT_TRUE(stopped != -1 && WIFSTOPPED(stopped)) << "the run did not stop at its commit";
    // Looked for while the run is stopped, the one moment at which the test can be sure that the
    // private directory should exist.
    bool private_directory = false;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.file("")))
        private_directory |= entry.path().filename().string().rfind(".uflen-lfp-", 0) == 0;
    EXPECT_TRUE(private_directory) << "the paths are written in a private directory";
    // SIGTERM is sent while the process is stopped and takes effect once SIGCONT lets it run, so
    // the run ends before it can commit.
    kill(child, SIGTERM);
    kill(child, SIGCONT);
    const int ended = wait_for_change(child);
    // The run must end by the signal itself and not with an exit status, so that its caller can
    // see that it was terminated.
    ASSERT_TRUE(ended != -1 && WIFSIGNALED(ended) && WTERMSIG(ended) == SIGTERM);
    // The comparison covers the whole directory: old.gpkg unchanged, no new file, and the private
    // directory gone.
    EXPECT_EQ(snapshot(dir), before) << "the earlier output changed or files stayed behind";
}

TEST(LfpEndToEnd, HelpAndManualPageDescribeTheModule) {
    const run_result help = run_lfp({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("outlets="), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Kirpich"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("snap=float"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("(default: 2 cells)"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("of equal lengths the nearest, then the first row by row"),
              std::string::npos)
        << help.out;
    const run_result page = run_lfp({"--man-page"});
    EXPECT_EQ(page.status, 0);
    // A match at position 0: the page must begin with its .TH line.
    EXPECT_EQ(page.out.rfind(".TH UFLEN-LFP 1", 0), 0u) << page.out.substr(0, 200);
    EXPECT_NE(page.out.find("tc_kirpich"), std::string::npos);
    EXPECT_NE(page.out.find("snap_dist"), std::string::npos);
    EXPECT_NE(page.out.find("(default: 2 cells)"), std::string::npos);
}

} // namespace

namespace {

// An elevation raster on the grid but in another coordinate system is
// refused before any work, as a length raster is.
TEST(LfpEndToEnd, ElevationInAnotherSystemIsRefused) {
    scratch_directory dir;
    GDALAllRegister();
    {
        // The datasets live in a block of their own so that both are closed, and the copy is
        // written to disk, before the program opens it.
        GDALDatasetUniquePtr source(GDALDataset::Open(UFLEN_FIXTURES "/gw_d8_taudem.tif",
                                                      GDAL_OF_RASTER | GDAL_OF_READONLY));
        ASSERT_TRUE(source);
        GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        // The copy has the same cells and geotransform as the directions, so the coordinate system
        // is the one thing left to differ.
        GDALDatasetUniquePtr copy(driver->CreateCopy(dir.file("dem.tif").c_str(), source.get(),
                                                     FALSE, nullptr, nullptr, nullptr));
        ASSERT_TRUE(copy);
        OGRSpatialReference wgs84;
        ASSERT_EQ(wgs84.importFromEPSG(4326), OGRERR_NONE);
        // SetSpatialRef replaces the stated system and moves no cell; nothing is reprojected.
        ASSERT_EQ(copy->SetSpatialRef(&wgs84), CE_None);
    }
    const run_result run =
        run_lfp({"input=" + std::string(UFLEN_FIXTURES) + "/gw_d8_taudem.tif", "format=taudem",
                 "outlets=all", "min_length=20000", "elevation=" + dir.file("dem.tif"),
                 "output=" + dir.file("paths.gpkg")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Elevation raster <" + dir.file("dem.tif") +
                           "> is not in the coordinate system of the flow directions"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Calculating upstream flow length"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.file("paths.gpkg")));
}

} // namespace

namespace {

// The directory of the hand-drawn grid with its outlets and an earlier
// output "old.gpkg".
void write_hand_drawn_run(const scratch_directory &dir) {
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    ASSERT_EQ(run_lfp(with_output("old.gpkg"), {{}, dir.file("")}).status, 0);
}

std::vector<std::string> layer_names(const std::string &path) {
    GDALDatasetUniquePtr dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    std::vector<std::string> names;
    // A dataset that did not open ends the loop at once and gives an empty list.
    for (int i = 0; dataset && i < dataset->GetLayerCount(); i++)
        names.emplace_back(dataset->GetLayer(i)->GetName());
    // Sorted, so that expectations do not depend on the order in which the layers were added.
    std::sort(names.begin(), names.end());
    return names;
}

// With -l only the paths' layer of an earlier GeoPackage is written anew:
// the other layers stay as they were.
TEST(LfpEndToEnd, OnlyThePathsLayerIsReplacedAndTheOtherLayersStay) {
    scratch_directory dir;
    write_hand_drawn_run(dir);
    add_layer(dir.file("old.gpkg"), "gauges");
    // One outlet instead of the two of the earlier run, so a count of 1 below shows that the layer
    // was written anew, neither kept nor appended to.
    write_text(dir.file("one.csv"), "name,x,y\nlower,500015,4000005\n");
    const run_result run =
        run_lfp({"input=fdir.asc", "outlets=one.csv", "output=old.gpkg", "--overwrite", "-l"},
                {{}, dir.file("")});
    ASSERT_EQ(run.status, 0) << run.err;
    // The paths' layer is called after its file, "old" from old.gpkg.
    EXPECT_EQ(layer_names(dir.file("old.gpkg")), (std::vector<std::string>{"gauges", "old"}));
    GDALDatasetUniquePtr dataset(GDALDataset::Open(dir.file("old.gpkg").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->GetLayerByName("gauges")->GetFeatureCount(), 1);
    OGRLayer *paths = dataset->GetLayerByName("old");
    ASSERT_NE(paths, nullptr);
    ASSERT_EQ(paths->GetFeatureCount(), 1);
    // GetNextFeature hands the feature over to the caller, so the unique_ptr has to delete it.
    const std::unique_ptr<OGRFeature> path(paths->GetNextFeature());
    EXPECT_STREQ(path->GetFieldAsString("name"), "lower");
}

// With -l the earlier GeoPackage is copied and the copy committed in its
// place; without it the file is replaced whole once it holds no other
// layer. A layer that another program adds meanwhile would be lost either
// way, so the commit is refused and the file stays as that program left it.
TEST(LfpEndToEnd, GeoPackageReplacedOnlyWhileNoOtherProgramWroteIt) {
    struct written_meanwhile {
        std::vector<std::string> earlier_layers; // added before the run
        const char *layer_only;                  // "-l" or "--quiet"
    };
    // The two ways of replacing the file. The second passes --quiet because the command below has
    // a place for one word, and this one leaves the file to be replaced whole.
    for (const written_meanwhile &c :
         {written_meanwhile{{"gauges"}, "-l"}, written_meanwhile{{}, "--quiet"}}) {
        SCOPED_TRACE(c.layer_only);
        scratch_directory dir;
        write_hand_drawn_run(dir);
        // Without -l other layers would be a reason to refuse at the start, so the second case
        // adds none.
        for (const std::string &layer : c.earlier_layers)
            add_layer(dir.file("old.gpkg"), layer.c_str());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // KORVANE_PAUSE_AT=commit makes the run stop itself once its paths are complete, which
            // gives a fixed moment for the other program's write.
            if (chdir(dir.file("").c_str()) == 0 && setenv("KORVANE_PAUSE_AT", "commit", 1) == 0)
                execl(UFLEN_LFP_BINARY, UFLEN_LFP_BINARY, "input=fdir.asc", "outlets=outlets.csv",
                      "output=old.gpkg", "--overwrite", c.layer_only, static_cast<char *>(nullptr));
            _exit(127);
        }
        const int stopped = wait_for_change(child);
        ASSERT_TRUE(stopped != -1 && WIFSTOPPED(stopped)) << "the run did not stop at its commit";
        // The test plays the other program: it writes to old.gpkg while the run is stopped between
        // its preparation and its commit.
        add_layer(dir.file("old.gpkg"), "edited_meanwhile");
        kill(child, SIGCONT);
        const int ended = wait_for_change(child);
        ASSERT_TRUE(ended != -1 && WIFEXITED(ended));
        // A normal exit with status 1 is wanted: the run has to notice the change after it goes
        // on, and refuse.
        EXPECT_EQ(WEXITSTATUS(ended), 1);
        std::vector<std::string> expected = c.earlier_layers;
        // The first case ends with edited_meanwhile, gauges and old, the second with
        // edited_meanwhile and old.
        expected.insert(expected.end(), {"edited_meanwhile", "old"});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(layer_names(dir.file("old.gpkg")), expected);
        // The refused run has to clear away its private directory as well.
        for (const fs::directory_entry &entry : fs::directory_iterator(dir.file("")))
            EXPECT_NE(entry.path().filename().string().rfind(".uflen-lfp-", 0), 0u);
    }
}
// so the commit is refused and the file stays as the other program left it.
TEST(LfpEndToEnd, LayerReplacedOnlyWhileNoOtherProgramWroteTheFile) {
    scratch_directory dir;
    write_hand_drawn_run(dir);
    add_layer(dir.file("old.gpkg"), "gauges");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (chdir(dir.file("").c_str()) == 0 && setenv("KORVANE_PAUSE_AT", "commit", 1) == 0)
            execl(UFLEN_LFP_BINARY, UFLEN_LFP_BINARY, "input=fdir.asc", "outlets=outlets.csv",
                  "output=old.gpkg", "--overwrite", "-l", static_cast<char *>(nullptr));
        _exit(127);
    }
    const int stopped = wait_for_change(child);
    ASSERT_TRUE(stopped != -1 && WIFSTOPPED(stopped)) << "the run did not stop at its commit";
    // The layer is added after the run has made its copy of the file, so committing that copy
    // would drop it.
    add_layer(dir.file("old.gpkg"), "edited_meanwhile");
    kill(child, SIGCONT);
    const int ended = wait_for_change(child);
    ASSERT_TRUE(ended != -1 && WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 1);
    // All three layers are there: the other program's write is not lost, and the earlier paths
    // stay too.
    EXPECT_EQ(layer_names(dir.file("old.gpkg")),
              (std::vector<std::string>{"edited_meanwhile", "gauges", "old"}));
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.file("")))
        EXPECT_NE(entry.path().filename().string().rfind(".uflen-lfp-", 0), 0u);
    // The refusal holds for that one moment. The same command started afresh begins from the file
    // with the new layer, succeeds and keeps it.
    const run_result again =
        run_lfp({"input=fdir.asc", "outlets=outlets.csv", "output=old.gpkg", "--overwrite", "-l"},
                {{}, dir.file("")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(layer_names(dir.file("old.gpkg")),
              (std::vector<std::string>{"edited_meanwhile", "gauges", "old"}));
}

// The earlier GeoPackage is open in WAL mode, as a viewer keeps it, while
// --overwrite would replace it: refused while its log is beside it (the log
// would be played into the new file), done once the viewer closed it.
TEST(LfpEndToEnd, OverwriteOfAGeoPackageOpenInWalModeWaitsForItsClose) {
    scratch_directory dir;
    write_hand_drawn_run(dir);
    GDALAllRegister();
    // Set around the opening alone: it makes this process open the file in WAL mode, and later
    // opens go back to the default. The program under test is another process and does not see the
    // option.
    CPLSetConfigOption("OGR_SQLITE_JOURNAL", "WAL");
    // The outer unique_ptr lets the test close the viewer's connection at a chosen point, with
    // viewer.reset() below.
    auto viewer = std::make_unique<GDALDatasetUniquePtr>(GDALDataset::Open(
        dir.file("old.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr));
    CPLSetConfigOption("OGR_SQLITE_JOURNAL", nullptr);
    ASSERT_TRUE(*viewer);
    (*viewer)->ExecuteSQL("UPDATE old SET name = 'edited'", nullptr, nullptr);
    // The update above went into the log, so the "-wal" file must be there while the connection is
    // open.
    ASSERT_TRUE(fs::exists(dir.file("old.gpkg-wal")));
    const run_result refused =
        run_lfp(with_output("old.gpkg", {"--overwrite"}), {{}, dir.file("")});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("old.gpkg-wal> exists, and SQLite would play it into the new file"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Calculating upstream flow length"), std::string::npos);
    // Closing the last connection moves the log's pages into the database and deletes the log,
    // which is what the second run needs.
    viewer.reset();
    ASSERT_FALSE(fs::exists(dir.file("old.gpkg-wal")));
    const run_result run = run_lfp(with_output("old.gpkg", {"--overwrite"}), {{}, dir.file("")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("old.gpkg"));
    ASSERT_EQ(paths.size(), 2u);
    // The viewer had set the names to 'edited'; "lower" shows that the file was replaced and that
    // no page of the old log came back.
    EXPECT_EQ(paths[0].text.at("name"), "lower");
}

// Outputs written line by line, on a full disk or past a file-size limit:
// the run fails, the earlier output stays as it was and nothing is left.
struct full_disk_case {
    const char *output;
    bool small_file_system; // a 192 KiB tmpfs, else a file-size limit
};

void PrintTo(const full_disk_case &c, std::ostream *out) {
    *out << c.output << (c.small_file_system ? " on a small file system" : " past ulimit -f");
}

class LfpFullDisk : public testing::TestWithParam<full_disk_case> {};

TEST_P(LfpFullDisk, FailsAndLeavesTheEarlierOutput) {
    const full_disk_case &c = GetParam();
    scratch_directory dir;
    // 200 rows flowing east: 200 paths of 200 cells, some megabytes as text.
    write_ascii_grid(dir.file("fdir.asc"), 200, 200, std::vector<long>(200 * 200, 1));
    // A directory of its own for the output, over which a small file system can be mounted without
    // covering the input.
    fs::create_directory(dir.file("out"));
    // The conditions are evaluated in this order, so the mount is tried only in the cases that ask
    // for it and only as root. A mount that fails skips the test.
    if (c.small_file_system &&
        (geteuid() != 0 || mount("tmpfs", dir.file("out").c_str(), "tmpfs", 0, "size=192k") != 0))
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    const std::string output = std::string("out/") + c.output;
    // Any bytes will do as the earlier output, since they are only compared. Written after the
    // mount, the file lies on the small file system itself.
    write_text(dir.file(output), "the earlier output");
    const std::map<std::string, std::string> before = snapshot(dir);
    const std::string command = std::string(UFLEN_LFP_BINARY) +
                                " input=fdir.asc outlets=all output=" + output + " --overwrite";
    // ulimit is built into the shell and its limit is inherited by the program, which is why the
    // command goes through /bin/sh. exec replaces the shell, so the status that comes back is the
    // program's own.
    const run_result run =
        run_command({"/bin/sh", "-c",
                     c.small_file_system ? "exec " + command : "ulimit -f 256 && exec " + command},
                    {{}, dir.file("")});
    // Taken before the unmount, after which the files on the small file system would be out of
    // sight.
    const std::map<std::string, std::string> after = snapshot(dir);
    if (c.small_file_system)
        umount(dir.file("out").c_str());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ERROR: "), std::string::npos) << run.err;
    // Equal maps mean that the earlier output is unchanged and that neither part of a new one nor
    // a temporary file is left.
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LfpFullDisk,
    testing::Values(full_disk_case{"p.geojsonl", false}, full_disk_case{"p.geojsons", false},
                    full_disk_case{"p.gml", false}, full_disk_case{"p.jml", false},
                    full_disk_case{"p.geojsonl", true}, full_disk_case{"p.gml", true},
                    full_disk_case{"p.jml", true}),
    [](const testing::TestParamInfo<full_disk_case> &param) {
        // A dot is not allowed in a test's name. The ending tells apart the formats that occur
        // under both limits.
        std::string name = param.param.output;
        std::replace(name.begin(), name.end(), '.', '_');
        return name + (param.param.small_file_system ? "_tmpfs" : "_ulimit");
    });

// A signal that arrives once the output is committed: the output is
// complete, and the run ends as it would have, with status 0.
TEST(LfpEndToEnd, SignalJustAfterTheCommitEndsTheRunWithSuccess) {
    scratch_directory dir;
    write_hand_drawn_run(dir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // Stops the run after its commit instead of before it, with the output already in place.
        if (chdir(dir.file("").c_str()) == 0 && setenv("KORVANE_PAUSE_AT", "committed", 1) == 0)
            execl(UFLEN_LFP_BINARY, UFLEN_LFP_BINARY, "input=fdir.asc", "outlets=outlets.csv",
                  "output=new.gpkg", static_cast<char *>(nullptr));
        _exit(127);
    }
    const int stopped = wait_for_change(child);
    ASSERT_TRUE(stopped != -1 && WIFSTOPPED(stopped)) << "the run did not stop after its commit";
    // Seen while the process is stopped: the dataset already has its final name.
    EXPECT_TRUE(fs::exists(dir.file("new.gpkg")));
    kill(child, SIGTERM);
    kill(child, SIGCONT);
    const int ended = wait_for_change(child);
    // The SIGTERM sent above must no longer end the process. An end by the signal would tell a
    // caller that the run had failed although its output is complete.
    ASSERT_TRUE(ended != -1 && WIFEXITED(ended)) << "ended by the signal";
    EXPECT_EQ(WEXITSTATUS(ended), 0);
    EXPECT_EQ(read_paths(dir.file("new.gpkg")).size(), 2u);
}

// A grid of one-cell basins: a checkerboard of cells that flow east into a
// null cell, each an outlet of its own, more of them than one batch of
// paths holds. (A grid of cells without a direction is refused: it holds
// no directions.) They are written in row order, with a warning about their
// number.
TEST(LfpEndToEnd, ManyOutletsOfOneCellBasinsAreWrittenInOrderWithAWarning) {
    scratch_directory dir;
    // Half of the cells are outlets, 460 * 230 = 105800, which is above the 100000 of the warning.
    const int rows = 460;
    const int cols = 460;
    // All null at first; the loop below sets every second cell.
    std::vector<long> values(static_cast<size_t>(rows) * cols, -9999);
    // Even rows start at column 0 and odd rows at column 1, so the neighbours of each cell to the
    // east, west, north and south are null or off the grid.
    for (int r = 0; r < rows; r++)
        for (int c = r % 2; c < cols; c += 2)
            values[static_cast<size_t>(r) * cols + c] = 1; // E, into a null cell
    write_ascii_grid(dir.file("fdir.asc"), rows, cols, values);
    const run_result run =
        run_lfp({"input=fdir.asc", "outlets=all", "output=p.gpkg", "format=power2", "-o"},
                {{}, dir.file("")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("WARNING: outlets=all gives more than 100000 paths"), std::string::npos)
        << run.err;
    const std::vector<path_feature> paths = read_paths(dir.file("p.gpkg"));
    const int per_row = cols / 2;
    ASSERT_EQ(paths.size(), static_cast<size_t>(rows * per_row));
    // Every 997th path is checked. 997 shares no factor with the 230 paths of a row, so the
    // samples fall on changing columns.
    for (size_t i = 0; i < paths.size(); i += 997) {
        // The number of a path gives its cell, since the paths are in row order: 997 is 4 * 230 +
        // 77, so row 4 and column 2 * 77 + 0 = 154.
        const int row = static_cast<int>(i) / per_row;
        const int col = 2 * (static_cast<int>(i) % per_row) + row % 2;
        const point expected = {500000 + (col + 0.5) * 10, 4000000 + rows * 10 - (row + 0.5) * 10};
        // As with every basin of one cell, the line is the cell's centre twice.
        EXPECT_EQ(paths[i].line, (std::vector<point>{expected, expected})) << "path " << i;
    }
}

} // namespace

namespace {

// Another user plants a write-ahead log under the name that SQLite would
// pair with the output, in a shared directory with the sticky bit: the run
// is refused before any work, and his file stays his.
TEST(LfpEndToEnd, WriteAheadLogPlantedByAnotherUserIsRefusedBeforeAnyWork) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a second user (the attacker) needs root to switch to";
    scratch_directory dir;
    // Others need the right to pass through the scratch directory to reach the shared one within
    // it; they do not get the right to list it.
    fs::permissions(dir.file(""),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(dir.file("shared"));
    // With the sticky bit anyone may create files here, but only a file's owner, the directory's
    // owner or root may remove them.
    fs::permissions(dir.file("shared"), fs::perms::all | fs::perms::sticky_bit);
    write_ascii_grid(dir.file("shared/fdir.asc"), 4, 3, hand_codes);
    write_text(dir.file("shared/outlets.csv"), two_outlets_csv());
    // An id that no account uses.
    uid_t attacker = 54321;
    // The same number serves as user and as group, so neither may belong to an account.
    while (getpwuid(attacker) != nullptr || getgrgid(attacker) != nullptr)
        ++attacker;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const gid_t group = attacker;
        // The order is needed: groups and group id are changed while the child is still root,
        // since after setresuid it has no right to. Setting the real, effective and saved ids
        // together leaves no way back.
        if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 ||
            setresuid(attacker, attacker, attacker) != 0)
            _exit(2);
        // O_EXCL makes the creation fail if the file is already there, so on success it is new and
        // belongs to the other user.
        const int fd =
            open(dir.file("shared/paths.gpkg-wal").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        // Status 0 stands for a file written in full, which the parent checks before it runs the
        // program.
        _exit(fd >= 0 && write(fd, "pages", 5) == 5 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacker could not plant";
    // The program itself runs as root, whom the permissions would not stop, so the refusal has to
    // come from the file's being there.
    const run_result run = run_lfp({"input=fdir.asc", "outlets=outlets.csv", "output=paths.gpkg"},
                                   {{}, dir.file("shared")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("paths.gpkg-wal> exists, and SQLite would play it into the new file"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Calculating upstream flow length"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.file("shared/paths.gpkg")));
    // The other user's file keeps its content.
    EXPECT_EQ(file_bytes(dir.file("shared/paths.gpkg-wal")), "pages");
}

} // namespace

namespace {

// A file that would become part of the output, planted while the run waits
// at its commit with the paths complete: the commit is refused, the file
// stays and no output is left.
struct planted_at_commit_case {
    const char *output;
    // A name in the same directory that a reader of the output's format would take as belonging to
    // the output.
    const char *planted;
    const char *message;
};

void PrintTo(const planted_at_commit_case &c, std::ostream *out) { *out << c.planted; }

class LfpPlantedAtTheCommit : public testing::TestWithParam<planted_at_commit_case> {};

TEST_P(LfpPlantedAtTheCommit, StopsTheCommit) {
    const planted_at_commit_case &c = GetParam();
    scratch_directory dir;
    write_ascii_grid(dir.file("fdir.asc"), 4, 3, hand_codes);
    write_text(dir.file("outlets.csv"), two_outlets_csv());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Standard error goes to a file, because the message comes after the stop and the test
        // reads it once the run has ended.
        const int errors = open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(errors, STDERR_FILENO);
        const std::string output = std::string("output=") + c.output;
        if (chdir(dir.file("").c_str()) == 0 && setenv("KORVANE_PAUSE_AT", "commit", 1) == 0)
            execl(UFLEN_LFP_BINARY, UFLEN_LFP_BINARY, "input=fdir.asc", "outlets=outlets.csv",
                  output.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const int stopped = wait_for_change(child);
    ASSERT_TRUE(stopped != -1 && WIFSTOPPED(stopped)) << "the run did not stop at its commit";
    // No such file was there when the run started; this one appears while the finished paths wait
    // for their commit.
    write_text(dir.file(c.planted), "planted");
    kill(child, SIGCONT);
    const int ended = wait_for_change(child);
    ASSERT_TRUE(ended != -1 && WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 1);
    const std::string errors = file_bytes(dir.file("err.txt"));
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    // The commit must not take place in part: nothing may exist under the output's name.
    EXPECT_FALSE(fs::exists(dir.file(c.output)));
    // The planted file is intact: the run neither removed it nor wrote a companion of its own,
    // such as the p.xsd of a GML file, over it.
    EXPECT_EQ(file_bytes(dir.file(c.planted)), "planted");
}

// The cases cover the log and the journal of SQLite, the coordinate system of a shapefile, and the
// class file and schema of GML. Outputs occur more than once, so the tests are named after the
// planted file.
INSTANTIATE_TEST_SUITE_P(
    Files, LfpPlantedAtTheCommit,
    testing::Values(
        planted_at_commit_case{"p.gpkg", "p.gpkg-wal", "SQLite would play it into the new file"},
        planted_at_commit_case{"p.gpkg", "p.gpkg-journal",
                               "SQLite would play it into the new file"},
        planted_at_commit_case{"p.shp", "p.prj", "OGR would read it as part of the new dataset"},
        planted_at_commit_case{"p.gml", "p.gfs", "OGR would read it as part of the new dataset"},
        planted_at_commit_case{"p.gml", "p.xsd", "which exists with no dataset <p.gml> before"}),
    [](const testing::TestParamInfo<planted_at_commit_case> &param) {
        std::string name = param.param.planted;
        std::replace(name.begin(), name.end(), '.', '_');
        // "p.gpkg-wal" holds a hyphen as well as a dot, and GoogleTest accepts neither in a name.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
