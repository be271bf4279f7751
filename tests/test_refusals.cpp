// Every run of the binary that must refuse, or that must touch nothing but
// its output, as one table: the exit status, the message, nothing on
// standard output, and every file of the directory the run works in (an
// earlier output "out.tif" among them) as it was, but for the names the run
// may write. Refused command lines also show the usage; refusals before any
// work neither read the input nor report the threads.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include "fault_files.h"
#include "gdal_dataset.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;

using preparation = std::function<std::vector<std::string>(const scratch_directory &)>;

// The table names the fields with designated initializers, which must follow this order. Name,
// prepare, status and message are given in each entry; the other fields state exceptions and
// default to the strict reading, in which no file may change.
struct run_case {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    // Writes the case's files into the run's directory (which holds the input
    // "in.tif" and an earlier output "out.tif") and gives the arguments.
    preparation prepare;
    // Run adds GDAL_PAM_ENABLED=YES to these unless the case sets that variable itself.
    std::vector<std::string> environment = {}; // NAME=VALUE entries for the run
    // A status of 0 also makes Run open the output and check its size and title.
    int status;
    const char *message;                  // a part of standard error
    std::set<std::string> outputs = {};   // the names the run may create, replace or remove
    bool before_any_work = false;         // refused before the input is read or threads reported
    bool needs_root = false;              // creating a device
    bool shows_usage = false;             // a refused command line: the usage follows
    bool needs_permission_checks = false; // root writes anywhere: skipped as root
    const char *needs_driver = nullptr;   // a GDAL driver that builds may lack: skipped without
};

void PrintTo(const run_case &c, std::ostream *out) { *out << c.name; }

// The output has to be the second argument: Run takes the name of a successful run's file from
// arguments[1]. Preparations that build their own list for a successful run must keep to the same
// order.
std::vector<std::string> write_to(const std::string &output, bool overwrite = true) {
    std::vector<std::string> arguments = {"input=in.tif", "output=" + output};
    if (overwrite)
        arguments.emplace_back("--overwrite");
    return arguments;
}

// A preparation that writes nothing more.
preparation plain(const std::string &output) {
    // The name is captured by value, because the returned function is kept in the table and called
    // long after this call has returned.
    return [output](const scratch_directory &) { return write_to(output); };
}

// A command line alone, refused before it names any file.
preparation words(const std::vector<std::string> &given) {
    // The words are passed on as given and nothing is written. The directory still holds in.tif
    // and out.tif, so a case may name those.
    return [given](const scratch_directory &) { return given; };
}

// Aims at the existing out.tif and allows it to be replaced. If a refused run had already removed
// or emptied the earlier output, the snapshots would differ.
std::vector<std::string> read_into_earlier_output(const std::string &input) {
    return {"input=" + input, "output=out.tif", "--overwrite"};
}

// A GeoTIFF of the given size in which no block is written: its file holds
// only the directory, whatever the grid's size.
void write_sparse_geotiff(const std::string &path, int rows, int cols) {
    GDALAllRegister();
    // SPARSE_OK leaves unwritten tiles out of the file. A grid of 10^6 by 10^6 cells has 977 x 977
    // = 954529 tiles of 1024 cells a side, of which just the table of offsets and sizes is stored.
    const char *options[] = {"TILED=YES",        "BLOCKXSIZE=1024", "BLOCKYSIZE=1024",
                             "COMPRESS=DEFLATE", "SPARSE_OK=TRUE",  nullptr};
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset *dataset =
        driver->Create(path.c_str(), cols, rows, 1, GDT_Byte, const_cast<char **>(options));
    // ASSERT returns from this function alone, which is possible because it returns void. The
    // preparation that called it goes on, and the case is already marked as failed.
    ASSERT_NE(dataset, nullptr) << path;
    // North-up cells of size 1 with the upper left corner at (0, rows), so the lower edge lies at
    // y = 0.
    double transform[6] = {0.0, 1.0, 0.0, static_cast<double>(rows), 0.0, -1.0};
    dataset->SetGeoTransform(transform);
    // The directory reaches the disk when the dataset is closed, so this must happen before the
    // run opens the file.
    GDALClose(GDALDataset::ToHandle(dataset));
}

// A PCI raster "survey.raw" with its header "survey.aux", of one byte cell.
void write_pci_raster(const std::string &path) {
    GDALAllRegister();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("PAux");
    ASSERT_NE(driver, nullptr);
    GDALDataset *dataset = driver->Create(path.c_str(), 1, 1, 1, GDT_Byte, nullptr);
    ASSERT_NE(dataset, nullptr) << path;
    GDALClose(GDALDataset::ToHandle(dataset));
}

// A shapefile of one line in UTM zone 33 north: "STEM.shp" with its .shx,
// .dbf and the projection "STEM.prj".
void write_shapefile(const std::string &path) {
    GDALAllRegister();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    // No size, no bands and an unknown cell type are how GDAL is asked for a vector dataset.
    GDALDataset *dataset = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(dataset, nullptr) << path;
    OGRSpatialReference utm;
    utm.importFromEPSG(32633);
    // The layer bears the stem of the file, roads, and the reference system given here is what
    // makes the driver write the .prj that the refusal is about.
    OGRLayer *layer = dataset->CreateLayer("roads", &utm, wkbLineString, nullptr);
    ASSERT_NE(layer, nullptr);
    // The feature takes its fields from the layer, so the layer has to exist first.
    OGRFeature feature(layer->GetLayerDefn());
    OGRLineString line;
    line.addPoint(500000, 4000000);
    line.addPoint(500100, 4000100);
    feature.SetGeometry(&line);
    EXPECT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
    // Closing completes the .shp and its companion files, so the snapshot taken afterwards sees
    // their final contents.
    GDALClose(GDALDataset::ToHandle(dataset));
}

// An ESRI ASCII grid "in.asc" of one row, the input of the refusals of its values.
preparation one_row_grid(const std::vector<long> &values, const std::vector<std::string> &options) {
    // Both lists are captured by value, for the function runs long after its maker has returned.
    // The row is as wide as the list of values, and new.tif does not exist beforehand, so any
    // output left by a refused run is an extra file in the second snapshot.
    return [values, options](const scratch_directory &dir) {
        write_ascii_grid(dir.file("in.asc"), 1, static_cast<int>(values.size()), values);
        std::vector<std::string> arguments = {"input=in.asc", "output=new.tif"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
    };
}

// All creation options travel in one variable, separated by blanks, as in COMPRESS=LERC
// MAX_Z_ERROR=0.00001. The case that joins them with a comma expects a refusal.
std::vector<std::string> with_options(const char *options) {
    return {std::string("KORVANE_CREATE_OPTIONS=") + options};
}

// The longest file name a directory takes, and one byte more.
const std::string longest_name = std::string(251, 'x') + ".tif";
// 252 letters and the four of .tif make 256 bytes, one above the limit of 255 that longest_name
// meets exactly.
const std::string too_long_name = std::string(252, 'x') + ".tif";

// Each entry runs in a directory of its own, so the order has no effect and an entry can be added
// anywhere. An entry without outputs demands that the directory be exactly as before, with not
// even a leftover temporary file in it.
const run_case run_cases[] = {
    // Command lines that the parser refuses, each naming the offending word.
    {.name = "unknown_option",
     .prepare = words({"input=a.tif", "output=b.tif", "colour=red"}),
     .status = 1,
     .message = "<colour>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "word_without_equals",
     .prepare = words({"input=a.tif", "output=b.tif", "fast"}),
     .status = 1,
     .message = "<fast>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "option_given_twice",
     .prepare = words({"input=a.tif", "output=b.tif", "input=c.tif"}),
     .status = 1,
     .message = "<input=c.tif>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "input_missing_from_the_command_line",
     .prepare = words({"output=b.tif"}),
     .status = 1,
     .message = "Required option <input>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "output_missing_from_the_command_line",
     .prepare = words({"input=a.tif"}),
     .status = 1,
     .message = "Required option <output>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "only_a_format",
     .prepare = words({"format=power2"}),
     .status = 1,
     .message = "Required option <input>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "empty_value",
     .prepare = words({"input=", "output=b.tif"}),
     .status = 1,
     .message = "<input=>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "format_not_allowed",
     .prepare = words({"input=a.tif", "output=b.tif", "format=foo"}),
     .status = 1,
     .message = "<foo>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "nprocs_not_an_integer",
     .prepare = words({"input=a.tif", "output=b.tif", "nprocs=x"}),
     .status = 1,
     .message = "<x>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "nprocs_beyond_the_integers",
     .prepare = words({"input=a.tif", "output=b.tif", "nprocs=99999999999"}),
     .status = 1,
     .message = "<99999999999>",
     .before_any_work = true,
     .shows_usage = true},
    {.name = "unknown_flag",
     .prepare = words({"input=a.tif", "output=b.tif", "--foo"}),
     .status = 1,
     .message = "<--foo>",
     .before_any_work = true,
     .shows_usage = true},
    // Refusals of the input's values and of the encoding.
    {.name = "undetectable_format",
     .prepare = one_row_grid({1, 361}, {}),
     .status = 1,
     .message =
         "ERROR: Unable to detect format of input direction map <in.asc>: its largest value is "
         "361, and format=auto reads a largest value of at most 8 as 45degree, 9 to 128 as power2 "
         "and 129 to 360 as degree. It looks like elevations (a DEM) or a flow accumulation grid, "
         "not flow directions: derive the directions first; other encodings need format=taudem, "
         "format=saga, format=whitebox or format=custom with encoding=\n"},
    {.name = "elevations_given_as_directions",
     .prepare = one_row_grid({412, 800, 655}, {"format=auto"}),
     .status = 1,
     .message = "ERROR: Unable to detect format of input direction map <in.asc>: its largest value "
                "is 800, "
                "and format=auto reads"},
    {.name = "floating_point_input",
     .prepare =
         [](const scratch_directory &dir) {
             // No nodata line is written, so both cells count as data. The first holds a fraction,
             // and the message must name row 0, column 0.
             write_text(dir.file("in.asc"),
                        "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n0.5 1\n");
             return std::vector<std::string>{"input=in.asc", "output=new.tif"};
         },
     .status = 1,
     .message =
         "ERROR: Flow direction raster <in.asc> holds values that are not whole numbers in 1 "
         "of its non-null cells, the first at row 0, column 0 (0.5): it looks like "
         "elevations (a DEM), not flow directions, which are whole numbers. Derive the "
         "directions from the DEM first\n"},
    // Counted whatever the format, with the first in row order; no advice
    // to convert the cells (which would truncate them, and a NaN nodata).
    {.name = "fractional_values_counted_with_the_first",
     .prepare =
         [](const scratch_directory &dir) {
             // The fractions are 0.5 at row 1, column 1 and 2.25 after it. The null at row 0,
             // column 1 is neither counted nor named.
             write_text(dir.file("in.asc"), "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\n"
                                            "cellsize 1\nNODATA_value -9999\n"
                                            "1 -9999 4\n8 0.5 2.25\n");
             return std::vector<std::string>{"input=in.asc", "output=new.tif", "format=custom",
                                             "encoding=1,2,4,8,16,32,64,40000"};
         },
     .status = 1,
     .message =
         "ERROR: Flow direction raster <in.asc> holds values that are not whole numbers in 2 "
         "of its non-null cells, the first at row 1, column 1 (0.5): it looks like "
         "elevations (a DEM)"},
    // Grids in which most cells hold no direction in the reading settled
    // give no output, with the likely cause.
    {.name = "power2_bytes_with_nodata_255_undeclared",
     .prepare =
         [](const scratch_directory &dir) {
             // Row 0 gives five cells of 255 and column 4 three more, the 8 of the message. In the
             // other twelve cells the index (4r + c) % 8 takes 4 to 7 twice and 0 to 3 once, hence
             // two cells each of 16, 32, 64 and 128. The maximum of 255 makes format=auto choose
             // degree, in which none of the values is a direction.
             write_geotiff(dir.file("bytes.tif"), 4, 5, GDT_Byte, [](int r, int c) {
                 return r == 0 || c == 4 ? 255.0
                                         : static_cast<double>(power2_codes[(4 * r + c) % 8]);
             });
             return std::vector<std::string>{"input=bytes.tif", "output=new.tif"};
         },
     .status = 1,
     .message = "ERROR: Flow direction raster <bytes.tif> holds no directions in the degree "
                "encoding (settled by format=auto): 20 of 20 non-null cells (100.00%) hold no "
                "direction (most: 255 (8 cells), 16 (2 cells), 32 (2 cells), 64 (2 cells), 128 (2 "
                "cells), and others), where a grid of flow directions gives one to nearly every "
                "cell. No output is written. "
                "The raster declares no nodata value, and 8 cells hold 255: if it marks cells "
                "without data, declare it with gdal_edit.py -a_nodata 255 bytes.tif and run "
                "again. Every other value is a direction of format=power2 or format=whitebox.\n"},
    {.name = "elevations_below_360_under_auto",
     .prepare =
         [](const scratch_directory &dir) {
             // The values run from 131 to 237, so format=auto settles on degree. All 48 are
             // distinct, and two are multiples of 45: 180 at row 2, column 5 and 225 at row 5,
             // column 3. That leaves the 46 values of the message.
             write_geotiff(dir.file("dem.tif"), 6, 8, GDT_Int16,
                           [](int r, int c) { return 131.0 + 17.0 * r + 3.0 * c; });
             return std::vector<std::string>{"input=dem.tif", "output=new.tif"};
         },
     .status = 1,
     .message = "No output is written. It holds 46 distinct values that are no directions: it "
                "looks like elevations (a DEM) or another grid that is not of flow directions. "
                "Derive the directions first.\n"},
    {.name = "degree_named_on_a_taudem_grid",
     .prepare = one_row_grid({1, 2, 3, 4, 5, 6, 7, 8, 1, 1}, {"format=degree"}),
     .status = 1,
     .message = "ERROR: Flow direction raster <in.asc> holds no directions in the degree encoding "
                "(as named): 10 of 10 non-null cells (100.00%) hold no direction (most: 1 (3 "
                "cells), 2 (1 cell), 3 (1 cell), 4 (1 cell), 5 (1 cell), and others), where a grid "
                "of flow directions gives one to nearly every cell. No output is written. Every "
                "value is a direction of format=45degree or format=taudem: format=degree is "
                "likely the wrong one.\n"},
    {.name = "invalid_encoding",
     .prepare = one_row_grid({1, 1}, {"format=custom", "encoding=1,2,3,4,5,6,7"}),
     .status = 1,
     .message =
         "ERROR: 1,2,3,4,5,6,7: Invalid direction encoding: eight integers separated by commas are "
         "needed (E, SE, S, SW, W, NW, N, NE), and only 7 could be read\n"},
    {.name = "encoding_of_three_values",
     .prepare = one_row_grid({1, 1}, {"format=custom", "encoding=1,2,3"}),
     .status = 1,
     .message = "ERROR: 1,2,3: Invalid direction encoding: eight integers separated by commas are "
                "needed (E, "
                "SE, S, SW, W, NW, N, NE), and only 3 could be read\n"},
    {.name = "encoding_with_a_word",
     .prepare = one_row_grid({1, 1}, {"format=custom", "encoding=1,2,4,8,east,32,64,128"}),
     .status = 1,
     .message =
         "ERROR: 1,2,4,8,east,32,64,128: Invalid direction encoding: eight integers separated by "
         "commas are needed (E, SE, S, SW, W, NW, N, NE), and only 4 could be read\n"},
    {.name = "custom_format_without_encoding",
     .prepare = one_row_grid({1, 1}, {"format=custom"}),
     .status = 1,
     .message = "ERROR: Custom format requires <encoding>",
     .before_any_work = true},
    // Inputs and outputs that the run refuses, losing nothing.
    {.name = "input_missing",
     .prepare = [](const scratch_directory &) { return read_into_earlier_output("missing.tif"); },
     .status = 1,
     .message =
         "ERROR: Unable to open raster <missing.tif>: missing.tif: No such file or directory"},
    {.name = "input_is_a_directory",
     .prepare =
         [](const scratch_directory &dir) {
             // A directory exists and can be opened by the system, so it needs a message other
             // than that for a missing file.
             fs::create_directory(dir.file("rasters"));
             return read_into_earlier_output("rasters");
         },
     .status = 1,
     .message = "ERROR: Unable to open raster <rasters>: it is a directory"},
    {.name = "input_is_a_text_file",
     .prepare =
         [](const scratch_directory &dir) {
             // The file exists and is readable but is no raster, so the text after the colon is
             // GDAL's own.
             write_text(dir.file("notes.txt"), "flow directions, see the attached raster\n");
             return read_into_earlier_output("notes.txt");
         },
     .status = 1,
     .message = "ERROR: Unable to open raster <notes.txt>: `notes.txt' not recognized"},
    {.name = "input_is_a_truncated_geotiff",
     .prepare =
         [](const scratch_directory &dir) {
             // 64 x 64 cells of four bytes in tiles of 16 x 16 make 16 tiles of 1024 bytes each,
             // uncompressed, so that cutting the file removes whole tiles.
             const std::string path = dir.file("cut.tif");
             write_geotiff(path, 64, 64, GDT_Int32,
                           [](int r, int c) { return power2_codes[(r * 3 + c) % 8]; },
                           {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
             // Three fifths of the file are kept. The expected message speaks of reading and not
             // of opening: the raster is recognized, and the run ends when cells turn out to be
             // missing.
             fs::resize_file(path, fs::file_size(path) * 3 / 5);
             return read_into_earlier_output("cut.tif");
         },
     .status = 1,
     .message = "ERROR: Unable to read raster <cut.tif>"},
    // Whole numbers in floating-point cells (SAGA's grids, masked arrays
    // written out) are read, NaN as null: a run, not a refusal.
    {.name = "input_of_float32_whole_numbers_and_nan",
     .prepare =
         [](const scratch_directory &dir) {
             // Power-of-two codes in Float32 cells with a single NaN at row 1, column 2. The case
             // expects status 0, so the grid keeps the 4 x 5 shape that Run checks.
             const std::string path = dir.file("float.tif");
             write_geotiff(path, 4, 5, GDT_Float32, [](int r, int c) {
                 return r == 1 && c == 2 ? std::nan("")
                                         : static_cast<double>(power2_codes[(r + 2 * c) % 8]);
             });
             // The file is reopened for update to declare NaN as its nodata value. The pointer
             // closes the dataset when the lambda returns, so the change is on disk before the run
             // starts.
             GDALDatasetUniquePtr dataset(GDALDataset::Open(
                 path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, nullptr, nullptr));
             dataset->GetRasterBand(1)->SetNoDataValue(std::nan(""));
             return std::vector<std::string>{"input=float.tif", "output=new.tif", "format=power2"};
         },
     .status = 0,
     .message = "Reading flow direction raster <float.tif>",
     .outputs = {"new.tif"}},
    {.name = "input_of_float32_elevations",
     .prepare =
         [](const scratch_directory &dir) {
             // Steps of 1 and 0.5 from 412.25 leave a fraction of .25 or .75 in each cell, so all
             // nine count and the first is row 0, column 0.
             write_geotiff(dir.file("float.tif"), 3, 3, GDT_Float32,
                           [](int r, int c) { return 412.25 + r - 0.5 * c; });
             return read_into_earlier_output("float.tif");
         },
     .status = 1,
     .message = "ERROR: Flow direction raster <float.tif> holds values that are not whole numbers "
                "in 9 of its non-null cells, the first at row 0, column 0 (412.25): it looks like "
                "elevations (a DEM)"},
    {.name = "input_of_uint32_above_the_cell_range",
     .prepare =
         [](const scratch_directory &dir) {
             // 3000000000 fits an unsigned 32-bit cell but lies above 2147483647, the largest
             // signed one. A plain conversion would turn it into another number, so the run must
             // name the cell and stop.
             write_geotiff(dir.file("big.tif"), 4, 5, GDT_UInt32,
                           [](int r, int c) { return r == 2 && c == 3 ? 3000000000.0 : 1.0; });
             return read_into_earlier_output("big.tif");
         },
     .status = 1,
     .message = "ERROR: Raster <big.tif> holds the value 3000000000 (row 2, column 3), which does "
                "not fit a "
                "32-bit integer cell"},
    {.name = "output_directory_missing",
     .prepare =
         [](const scratch_directory &dir) {
             write_small_input(dir.file("in.tif"));
             // The input is valid and the missing directory is the single obstacle. The run must
             // find it before reading and must not create the directory.
             return std::vector<std::string>{"input=in.tif", "output=missing/out.tif"};
         },
     .status = 1,
     .message =
         "ERROR: Unable to create raster <missing/out.tif>: directory <missing> does not exist",
     .before_any_work = true},
    {.name = "output_directory_not_writable",
     .prepare =
         [](const scratch_directory &dir) {
             write_small_input(dir.file("in.tif"));
             fs::create_directory(dir.file("locked"));
             // Read and execute without write: the directory can be entered and listed, but
             // nothing can be created in it. Run gives the rights back at the end.
             fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
             return std::vector<std::string>{"input=in.tif", "output=locked/out.tif"};
         },
     .status = 1,
     .message =
         "ERROR: Unable to create raster <locked/out.tif>: directory <locked> is not writable",
     .before_any_work = true,
     .needs_permission_checks = true},
    {.name = "output_parent_is_a_file",
     .prepare =
         [](const scratch_directory &dir) {
             write_small_input(dir.file("in.tif"));
             // The parent of the output is the input file itself. That needs its own message,
             // since something of that name does exist.
             return std::vector<std::string>{"input=in.tif", "output=in.tif/out.tif"};
         },
     .status = 1,
     .message = "ERROR: Unable to create raster <in.tif/out.tif>: <in.tif> is not a directory",
     .before_any_work = true},
    {.name = "output_is_the_input",
     .prepare =
         [](const scratch_directory &dir) {
             write_small_input(dir.file("in.tif"));
             // The two names differ as text but mean one file, so comparing the strings would not
             // find it. The overwrite flag is given so that the refusal cannot come from the
             // output's mere existence.
             return std::vector<std::string>{"input=in.tif", "output=./in.tif", "--overwrite"};
         },
     .status = 1,
     .message = "ERROR: Output raster <./in.tif> is the input raster <in.tif>",
     .before_any_work = true},
    {.name = "output_exists_without_overwrite",
     .prepare =
         [](const scratch_directory &dir) {
             write_small_input(dir.file("in.tif"));
             // A valid input and no overwrite flag, so that the earlier out.tif is the sole reason
             // to refuse.
             return std::vector<std::string>{"input=in.tif", "output=out.tif"};
         },
     .status = 1,
     .message = "ERROR: Raster <out.tif> already exists; use --overwrite to replace it",
     .before_any_work = true},
    {.name = "grid_too_large_as_vrt",
     .prepare =
         [](const scratch_directory &dir) {
             // 10^6 x 10^6 cells: a 4 TB grid, described in a few bytes.
             write_text(dir.file("huge.vrt"),
                        "<VRTDataset rasterXSize=\"1000000\" rasterYSize=\"1000000\">\n"
                        "  <GeoTransform>0, 1, 0, 1000000, 0, -1</GeoTransform>\n"
                        "  <VRTRasterBand dataType=\"Byte\" band=\"1\"/>\n"
                        "</VRTDataset>\n");
             // 10^12 cells at two bytes each give the 2000000000000 bytes of the message. The
             // expected text stops at "but only" because the free space that follows depends on
             // the machine.
             return read_into_earlier_output("huge.vrt");
         },
     .status = 1,
     .message = "ERROR: Flow direction raster <huge.vrt> of 1000000 rows and 1000000 columns is "
                "computed on tiles, whose files need at least 2000000000000 bytes of disk "
                "beside <out.tif>, but only "},
    {.name = "grid_too_large_as_sparse_geotiff",
     .prepare =
         [](const scratch_directory &dir) {
             // The same size as the VRT case, but in a real GeoTIFF, where the file's length again
             // says nothing of the size of the grid.
             write_sparse_geotiff(dir.file("sparse.tif"), 1000000, 1000000);
             return read_into_earlier_output("sparse.tif");
         },
     .status = 1,
     .message = "ERROR: Flow direction raster <sparse.tif> of 1000000 rows and 1000000 columns "
                "is computed on tiles, whose files need at least 2000000000000 bytes of disk "
                "beside <out.tif>, but only "},
    {.name = "output_is_the_input_by_its_own_name",
     .prepare = words({"input=in.tif", "output=in.tif", "--overwrite"}),
     .status = 1,
     .message = "ERROR: Output raster <in.tif> is the input raster <in.tif>",
     .before_any_work = true},
    {.name = "output_is_the_input_by_another_path",
     .prepare =
         [](const scratch_directory &dir) {
             // The directory has to exist, because the system resolves sub/../in.tif by walking
             // through sub.
             fs::create_directory(dir.file("sub"));
             return std::vector<std::string>{"input=in.tif", "output=sub/../in.tif", "--overwrite"};
         },
     .status = 1,
     .message = "ERROR: Output raster <sub/../in.tif> is the input raster <in.tif>",
     .before_any_work = true},
    {.name = "output_exists_with_overwrite",
     .prepare = plain("out.tif"),
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"out.tif"}},
    // What a run may replace, and the formats it refuses before any work.
    {.name = "old_output_is_a_vrt_naming_other_files",
     .prepare =
         [](const scratch_directory &dir) {
             // A bystander that has nothing to do with rasters. It is not among the outputs, so
             // losing it fails the case.
             write_text(dir.file("notes.txt"), "field notes\n");
             // The earlier out.tif is really a VRT whose sources are notes.txt and in.tif. A
             // removal that followed the dataset's list of files would take both with it; the run
             // may replace out.tif alone.
             write_text(dir.file("out.tif"),
                        "<VRTDataset rasterXSize=\"5\" rasterYSize=\"4\"><VRTRasterBand "
                        "dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename>" +
                            dir.file("notes.txt") +
                            "</SourceFilename></SimpleSource><SimpleSource><SourceFilename "
                            "relativeToVRT=\"1\">in.tif</SourceFilename></SimpleSource>"
                            "</VRTRasterBand></VRTDataset>");
             return write_to("out.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"out.tif"}},
    {.name = "output_is_a_link_to_a_file",
     .prepare =
         [](const scratch_directory &dir) {
             // The link gets a real raster behind it. Just link.tif is listed as an output, so
             // target.tif must stay byte for byte as it was.
             fs::copy_file(dir.file("out.tif"), dir.file("target.tif"));
             fs::create_symlink("target.tif", dir.file("link.tif"));
             // Run later requires the output to be a regular file without following links, so the
             // link itself has to be replaced, not the file it points to.
             return write_to("link.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"link.tif"}},
    {.name = "stale_sidecar_goes",
     .prepare =
         [](const scratch_directory &dir) {
             // GDAL would merge this file into the new raster and report the title "old", while
             // Run expects the title "Upstream flow length". The sidecar is listed as an output
             // because the run may remove it.
             write_text(dir.file("out.tif.aux.xml"), "<PAMDataset><Metadata><MDI key=\"TITLE\">old"
                                                     "</MDI></Metadata></PAMDataset>\n");
             return write_to("out.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"out.tif", "out.tif.aux.xml"}},
    {.name = "sidecar_that_is_a_link_is_refused",
     .prepare =
         [](const scratch_directory &dir) {
             write_text(dir.file("notes.txt"), "field notes\n");
             // The overview name of out.tif is a link to the notes. Even with the overwrite flag
             // nothing but a regular file is removed as a sidecar, so the run refuses and both the
             // link and its target stay.
             fs::create_symlink("notes.txt", dir.file("out.tif.ovr"));
             return write_to("out.tif");
         },
     .status = 1,
     .message = "out.tif.ovr>: it is not a regular file, which is never removed",
     .before_any_work = true},
    {.name = "stale_sidecar_without_overwrite_is_refused",
     .prepare =
         [](const scratch_directory &dir) {
             // There is no new.tif, so this sidecar cannot belong to a raster that the run
             // replaces. Compare stale_sidecar_goes, where the earlier out.tif makes its sidecar
             // removable.
             write_text(dir.file("new.tif.aux.xml"), "<PAMDataset></PAMDataset>\n");
             return write_to("new.tif", false);
         },
     .status = 1,
     .message =
         "ERROR: Unable to create raster <new.tif>: <./new.tif.aux.xml> exists, and GDAL would "
         "read "
         "it as part of the new raster; with no raster <new.tif> before, it is not a file that the "
         "run may remove",
     .before_any_work = true},
    {.name = "input_named_as_a_sidecar_of_the_output",
     .prepare =
         [](const scratch_directory &dir) {
             // The output name already holds a raster, so its overviews would count as stale and
             // be removed with it.
             fs::copy_file(dir.file("in.tif"), dir.file("x.tif"));
             // These supposed overviews are the input of the run. The refusal has to win over the
             // cleaning up of sidecars, or the input would be deleted.
             fs::copy_file(dir.file("in.tif"), dir.file("x.tif.ovr"));
             return std::vector<std::string>{"input=x.tif.ovr", "output=x.tif", "--overwrite"};
         },
     .status = 1,
     .message = "Output raster <x.tif> would replace <./x.tif.ovr>, a file of the input raster "
                "<x.tif.ovr>"},
    {.name = "input_that_a_multi_file_format_would_replace",
     .prepare =
         [](const scratch_directory &dir) {
             // An ERS raster consists of a header with the .ers extension and a data file of the
             // same name without it. Writing dem.ers therefore also writes dem, which is the input
             // here.
             write_text(dir.file("dem.ers"), "an earlier header");
             fs::copy_file(dir.file("in.tif"), dir.file("dem"));
             return std::vector<std::string>{"input=dem", "output=dem.ers", "--overwrite"};
         },
     .status = 1,
     .message = "Output raster <dem.ers> would replace <./dem>, a file of the input raster <dem>"},
    {.name = "input_under_a_gdal_name_of_the_output_file",
     .prepare =
         [](const scratch_directory &) {
             // GDAL's syntax for the first directory of in.tif. The input name is no path of the
             // file system, so the run has to find the file behind it before it can see that the
             // output is the same one.
             return std::vector<std::string>{"input=GTIFF_DIR:1:in.tif", "output=in.tif",
                                             "--overwrite"};
         },
     .status = 1,
     .message = "Output raster <in.tif> would replace <./in.tif>, a file of the input raster"},
    {.name = "input_through_a_virtual_file_system_on_the_output_file",
     .prepare =
         [](const scratch_directory &dir) {
             // The window has to cover the whole file, from byte 0 to its length, for GDAL to find
             // a complete GeoTIFF in it. The length is therefore measured and not written into the
             // case.
             const std::string size = std::to_string(fs::file_size(dir.file("in.tif")));
             return std::vector<std::string>{"input=/vsisubfile/0_" + size + ",in.tif",
                                             "output=in.tif", "--overwrite"};
         },
     .status = 1,
     .message = "Output raster <in.tif> would replace <./in.tif>, a file of the input raster "
                "</vsisubfile/"},
    {.name = "input_through_nested_vrts_on_the_output_file",
     .prepare =
         [](const scratch_directory &dir) {
             // Builds a VRT of 5 columns and 4 rows, the shape of the small input. The source is
             // relative to the VRT, so the same text works in whatever scratch directory the case
             // gets.
             const auto vrt_of = [](const std::string &source) {
                 return "<VRTDataset rasterXSize=\"5\" rasterYSize=\"4\"><VRTRasterBand "
                        "dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename "
                        "relativeToVRT=\"1\">" +
                        source + "</SourceFilename></SimpleSource></VRTRasterBand></VRTDataset>";
             };
             // The chain runs from outer.vrt through inner.vrt to in.tif. Looking just at the
             // sources of the input would find inner.vrt and miss the raster that is to be
             // replaced.
             write_text(dir.file("inner.vrt"), vrt_of("in.tif"));
             write_text(dir.file("outer.vrt"), vrt_of("inner.vrt"));
             return std::vector<std::string>{"input=outer.vrt", "output=in.tif", "--overwrite"};
         },
     .status = 1,
     .message =
         "Output raster <in.tif> would replace <./in.tif>, a file of the input raster <outer.vrt>"},
    {.name = "stale_sidecar_in_capitals_goes",
     .prepare =
         [](const scratch_directory &dir) {
             // The extension is in capitals. It still belongs to the earlier out.tif, so the run
             // may remove it together with that raster.
             fs::copy_file(dir.file("in.tif"), dir.file("out.tif.OVR"));
             return write_to("out.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"out.tif", "out.tif.OVR"}},
    {.name = "erdas_overviews_of_the_stem_without_an_earlier_raster",
     .prepare =
         [](const scratch_directory &dir) {
             // The text starts with the tag that marks an Erdas Imagine file, which is how an .aux
             // of this kind differs from the PCI header in the cases further down. With no new.tif
             // before, it belongs to something else and the run refuses.
             write_text(dir.file("new.aux"), "EHFA_HEADER_TAG overviews of an earlier raster");
             return write_to("new.tif", false);
         },
     .status = 1,
     .message = "<./new.aux> exists, and GDAL would read it as part of the new raster",
     .before_any_work = true},
    // Files beside the output, each by its exact name: another dataset's
    // are never removed, replaced or read into the new raster.
    {.name = "overviews_of_a_raster_named_in_another_case",
     .prepare =
         [](const scratch_directory &dir) {
             // On a file system that tells case apart, data.tif and DATA.tif are two rasters.
             fs::copy_file(dir.file("in.tif"), dir.file("data.tif"));
             fs::copy_file(dir.file("in.tif"), dir.file("data.tif.ovr"));
             // Just DATA.tif may appear. The overviews of data.tif must be neither removed as
             // stale nor taken for those of the new raster.
             return write_to("DATA.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"DATA.tif"}},
    {.name = "header_of_a_pci_raster_under_the_stem",
     .prepare =
         [](const scratch_directory &dir) {
             // Writes survey.raw and its header survey.aux. The header shares the stem of the
             // output but belongs to survey.raw, so the run goes ahead and leaves it unchanged.
             write_pci_raster(dir.file("survey.raw"));
             return write_to("survey.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"survey.tif"}},
    {.name = "header_of_a_pci_raster_beside_an_earlier_raster",
     .prepare =
         [](const scratch_directory &dir) {
             write_pci_raster(dir.file("survey.raw"));
             // Now an earlier survey.tif exists too, which would make a sidecar of its own
             // removable. The .aux still describes survey.raw and must stay.
             fs::copy_file(dir.file("out.tif"), dir.file("survey.tif"));
             return write_to("survey.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"survey.tif"}},
    {.name = "projection_of_a_shapefile_under_the_stem",
     .prepare =
         [](const scratch_directory &dir) {
             // The shapefile brings roads.prj with it, and an ASCII grid named roads.asc would
             // write its own projection under that very name. The overwrite flag given here covers
             // the output raster and not a file of another dataset.
             write_shapefile(dir.file("roads.shp"));
             return write_to("roads.asc");
         },
     .status = 1,
     .message =
         "ERROR: Unable to create raster <roads.asc>: its format writes <./roads.prj> beside it, "
         "which exists with no raster <roads.asc> before: it belongs to another dataset and is "
         "never "
         "replaced",
     .before_any_work = true},
    {.name = "leftover_world_file",
     .prepare =
         [](const scratch_directory &dir) {
             // A world file of six lines that would give the new raster a cell size and origin of
             // its own. There is no s2.tif before the run, so the file is kept and the run
             // refuses.
             write_text(dir.file("s2.tfw"), "2\n0\n0\n-2\n100\n200\n");
             return write_to("s2.tif", false);
         },
     .status = 1,
     .message = "ERROR: Unable to create raster <s2.tif>: <./s2.tfw> exists, and GDAL would read "
                "it as part "
                "of the new raster",
     .before_any_work = true},
    {.name = "leftover_world_file_in_capitals",
     .prepare =
         [](const scratch_directory &dir) {
             // The longer extension in capitals shows that the search covers both spellings. Here
             // the overwrite flag is given and changes nothing, as there is no earlier s2.tif.
             write_text(dir.file("s2.TIFW"), "2\n0\n0\n-2\n100\n200\n");
             return write_to("s2.tif");
         },
     .status = 1,
     .message = "<./s2.TIFW> exists, and GDAL would read it as part of the new raster",
     .before_any_work = true},
    {.name = "world_file_of_the_earlier_raster_goes",
     .prepare =
         [](const scratch_directory &dir) {
             // The same contents as the leftover world file, but beside an existing out.tif. It
             // counts as part of that raster and may go with it, so the run succeeds.
             write_text(dir.file("out.tfw"), "2\n0\n0\n-2\n100\n200\n");
             return write_to("out.tif");
         },
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"out.tif", "out.tfw"}},
    {.name = "world_file_that_any_raster_of_the_stem_reads",
     .prepare =
         [](const scratch_directory &dir) {
             // The .wld extension is not tied to one raster format, so even an existing out.tif
             // does not prove ownership, and the run refuses where it would have removed a .tfw.
             write_text(dir.file("out.wld"), "2\n0\n0\n-2\n100\n200\n");
             return write_to("out.tif");
         },
     .status = 1,
     .message = "<./out.wld> exists, and GDAL would read it as part of the new raster; any dataset "
                "of that "
                "stem may own a file of that name, so it is never removed",
     .before_any_work = true},
    {.name = "statistics_of_an_envi_raster",
     .prepare =
         [](const scratch_directory &dir) {
             // The environment selects ENVI, for which a .sta file of the same stem holds
             // statistics. With no earlier o.bin, it would be read as part of the new raster.
             write_text(dir.file("o.sta"), "statistics of another raster");
             return write_to("o.bin");
         },
     .environment = {"KORVANE_OUTPUT_FORMAT=ENVI"},
     .status = 1,
     .message = "<./o.sta> exists, and GDAL would read it as part of the new raster",
     .before_any_work = true},
    // An ASCII grid writes its coordinate system into "o.prj", known once the
    // input is opened.
    {.name = "extra_file_of_a_format_is_a_directory",
     .prepare =
         [](const scratch_directory &dir) {
             // UFLEN_EXAMPLES is a string literal set at compile time and joins the one after it.
             // The example has a coordinate system, so that an ASCII grid made from it needs a
             // .prj file.
             fs::copy_file(UFLEN_EXAMPLES "/mega_divide_d8_power2.tif", dir.file("utm.tif"));
             // A directory occupies that name. The entry does not set before_any_work, since the
             // need for the file is known after the input has been opened.
             fs::create_directory(dir.file("o.prj"));
             return std::vector<std::string>{"input=utm.tif", "output=o.asc"};
         },
     .status = 1,
     .message = "a directory of that name exists (a file that raster <o.asc> is written with)"},
    {.name = "half_precision_creation_option",
     .prepare = plain("o.tif"),
     .environment = with_options("NBITS=16"),
     .status = 1,
     .message = "KORVANE_CREATE_OPTIONS: NBITS=16 would change the values of cells; use a lossless "
                "compression",
     .before_any_work = true},
    {.name = "metadata_that_cannot_be_stored",
     .prepare = plain("o.asc"),
     .environment = {"GDAL_PAM_ENABLED=NO"},
     .status = 1,
     .message = "does not keep the title and history (metadata)",
     .before_any_work = true},
    {.name = "format_that_writes_a_directory",
     .prepare = plain("o.zarr"),
     .environment = {"KORVANE_OUTPUT_FORMAT=Zarr"},
     .status = 1,
     .message = "writes a directory, not a file",
     .before_any_work = true},
    {.name = "output_is_a_device",
     .prepare =
         [](const scratch_directory &dir) {
             // Device 1, 3 is the null device on Linux. Making it needs root, hence needs_root.
             // The lambda returns a value, so a failure is recorded with ADD_FAILURE, as ASSERT
             // would not compile here.
             if (mknod(dir.file("null.tif").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                 ADD_FAILURE() << "mknod: " << std::strerror(errno);
             return write_to("null.tif");
         },
     .status = 1,
     .message = "Unable to create raster <null.tif>: it exists and is not a regular file",
     .before_any_work = true,
     .needs_root = true},
    {.name = "output_is_a_pipe",
     .prepare =
         [](const scratch_directory &dir) {
             // Opening a pipe for reading or writing normally blocks until the other end is
             // opened. The run must judge it by its file type, or this case would hang and not
             // fail.
             mkfifo(dir.file("pipe.tif").c_str(), 0644);
             return write_to("pipe.tif");
         },
     .status = 1,
     .message = "Unable to create raster <pipe.tif>: it exists and is not a regular file",
     .before_any_work = true},
    {.name = "output_is_a_link_to_a_device",
     .prepare =
         [](const scratch_directory &dir) {
             // A link is judged by what it points to: one to a regular file is replaced, as
             // output_is_a_link_to_a_file shows, and one to a device is refused. No root is needed
             // for this variant.
             fs::create_symlink("/dev/null", dir.file("null.tif"));
             return write_to("null.tif");
         },
     .status = 1,
     .message = "Unable to create raster <null.tif>: it exists and is not a regular file",
     .before_any_work = true},
    {.name = "output_is_a_broken_link",
     .prepare =
         [](const scratch_directory &dir) {
             // The target does not exist, so there is no regular file behind the link. The
             // snapshot also catches a run that writes through the link and creates nowhere.tif.
             fs::create_symlink("nowhere.tif", dir.file("broken.tif"));
             return write_to("broken.tif");
         },
     .status = 1,
     .message = "Unable to create raster <broken.tif>: it exists and is not a regular file",
     .before_any_work = true},
    {.name = "output_name_of_the_longest_length",
     .prepare = plain(longest_name),
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {longest_name}},
    {.name = "output_name_too_long",
     .prepare = plain(too_long_name),
     .status = 1,
     .message = "its file name has 256 bytes, more than "
                "the 255",
     .before_any_work = true},
    {.name = "png_holds_no_single_precision_cells",
     .prepare = plain("o.png"),
     .status = 1,
     .message =
         "(GDAL driver PNG) cannot hold single-precision cells; write a GeoTIFF (.tif) instead",
     .before_any_work = true},
    {.name = "jpeg_holds_no_single_precision_cells",
     .prepare = plain("o.jpg"),
     .status = 1,
     .message = "(GDAL driver JPEG) cannot hold single-precision cells",
     .before_any_work = true},
    {.name = "gif_holds_no_single_precision_cells",
     .prepare = plain("o.gif"),
     .status = 1,
     .message = "(GDAL driver GIF) cannot hold single-precision cells",
     .before_any_work = true},
    {.name = "geopackage_keeps_no_nan_null",
     .prepare = plain("o.gpkg"),
     .status = 1,
     .message = "(GDAL driver GPKG) cannot mark null cells as NaN",
     .before_any_work = true},
    {.name = "vrt_cannot_be_written_row_by_row",
     .prepare = plain("o.vrt"),
     .status = 1,
     .message = "Unable to create raster <o.vrt> with the GDAL driver VRT",
     .before_any_work = true},
    {.name = "netcdf_takes_no_metadata_after_its_cells",
     .prepare = plain("o.nc"),
     .status = 1,
     .message = "(GDAL driver netCDF) cannot store metadata once its cells are written",
     .before_any_work = true},
    {.name = "saga_refuses_cells_that_are_not_square",
     .prepare =
         [](const scratch_directory &dir) {
             // The cell size of this example differs between x and y, which the SAGA format cannot
             // express. It is known after the input is opened, so the entry does not claim a
             // refusal before any work.
             fs::copy_file(UFLEN_EXAMPLES "/mega_divide_d8_power2.tif", dir.file("oblong.tif"));
             return std::vector<std::string>{"input=oblong.tif", "output=o.sdat"};
         },
     .status = 1,
     .message = "SAGA binary grids only support the same cellsize in x-y"},
    // Formats that would say otherwise than was written, and codecs that
    // change cells, refused before any work.
    {.name = "mff_loses_the_origin_and_cell_size",
     .prepare = plain("o.hdr"),
     .status = 1,
     .message = "(GDAL driver MFF) does not keep the origin and cell size (geotransform)",
     .before_any_work = true},
    {.name = "pds4_changes_the_georeferencing",
     .prepare = plain("o.xml"),
     .status = 1,
     .message = "(GDAL driver PDS4) does not keep the",
     .before_any_work = true},
    {.name = "ctable2_states_another_coordinate_system",
     .prepare = plain("o.tif"),
     .environment = {"KORVANE_OUTPUT_FORMAT=CTable2"},
     .status = 1,
     .message = "(GDAL driver CTable2) does not keep the coordinate system",
     .before_any_work = true},
    {.name = "ers_without_a_coordinate_system_it_can_read_back",
     .prepare =
         [](const scratch_directory &dir) {
             // The small input would not do: the ers_writes_a_header_and_a_data_file case below
             // succeeds with it. It takes an input with a coordinate system to bring about this
             // refusal.
             fs::copy_file(UFLEN_EXAMPLES "/mega_divide_d8_power2.tif", dir.file("utm.tif"));
             return std::vector<std::string>{"input=utm.tif", "output=o.ers"};
         },
     .status = 1,
     .message = "(GDAL driver ERS) does not keep the coordinate system"},
    {.name = "hdf4_loses_the_unit",
     .prepare = plain("o.hdf"),
     .environment = {"KORVANE_OUTPUT_FORMAT=HDF4Image"},
     .status = 1,
     .message = "(GDAL driver HDF4Image) does not keep the unit of the cells",
     .before_any_work = true,
     .needs_driver = "HDF4Image"},
    {.name = "lerc_with_an_error_above_zero",
     .prepare = plain("o.tif"),
     .environment = with_options("COMPRESS=LERC MAX_Z_ERROR=0.00001"),
     .status = 1,
     .message = "KORVANE_CREATE_OPTIONS: MAX_Z_ERROR=0.00001 would change the values of cells",
     .before_any_work = true},
    {.name = "lerc_without_an_error_is_lossless",
     .prepare = plain("o.tif"),
     .environment = with_options("COMPRESS=LERC_ZSTD MAX_Z_ERROR=0"),
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"o.tif"}},
    {.name = "discarded_low_bits",
     .prepare = plain("o.tif"),
     .environment = with_options("DISCARD_LSB=8"),
     .status = 1,
     .message = "KORVANE_CREATE_OPTIONS: DISCARD_LSB=8 would change the values of cells",
     .before_any_work = true},
    {.name = "creation_options_joined_by_a_comma",
     .prepare = plain("o.tif"),
     .environment = with_options("COMPRESS=LZW,TILED=YES"),
     .status = 1,
     .message = "KORVANE_CREATE_OPTIONS: creation options not valid for the GDAL driver GTiff",
     .before_any_work = true},
    {.name = "creation_option_without_a_value",
     .prepare = plain("o.tif"),
     .environment = with_options("TILED"),
     .status = 1,
     .message = "KORVANE_CREATE_OPTIONS: <TILED> is not a KEY=VALUE item",
     .before_any_work = true},
    {.name = "tile_width_the_driver_refuses",
     .prepare = plain("o.tif"),
     .environment = with_options("BLOCKXSIZE=7"),
     .status = 1,
     .message = "Unable to create raster <o.tif> with the GDAL driver GTiff",
     .before_any_work = true},
    {.name = "jpeg_compression",
     .prepare = plain("o.tif"),
     .environment = with_options("COMPRESS=JPEG"),
     .status = 1,
     .message = "KORVANE_CREATE_OPTIONS: COMPRESS=JPEG would change the values of cells",
     .before_any_work = true},
    {.name = "unknown_output_driver",
     .prepare = plain("o.tif"),
     .environment = {"KORVANE_OUTPUT_FORMAT=NoSuchDriver"},
     .status = 1,
     .message = "KORVANE_OUTPUT_FORMAT: GDAL has no driver named <NoSuchDriver>",
     .before_any_work = true},
    {.name = "output_driver_that_holds_no_floats",
     .prepare = plain("o.tif"),
     .environment = {"KORVANE_OUTPUT_FORMAT=PNG"},
     .status = 1,
     .message = "(GDAL driver PNG) cannot hold single-precision cells",
     .before_any_work = true},
    {.name = "ascii_grid_through_a_staging_copy",
     .prepare = plain("o.asc"),
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"o.asc", "o.asc.aux.xml", "o.prj"}},
    {.name = "ers_writes_a_header_and_a_data_file",
     .prepare = plain("o.ers"),
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"o.ers", "o", "o.ers.aux.xml"}},
    {.name = "cloud_optimized_geotiff",
     .prepare = plain("o.tif"),
     .environment = {"KORVANE_OUTPUT_FORMAT=COG"},
     .status = 0,
     .message = "Total elapsed time",
     .outputs = {"o.tif"}},
    {.name = "absurd_thread_count",
     .prepare =
         [](const scratch_directory &) {
             // A count far beyond the machine is no error: the run warns, takes fewer threads and
             // succeeds. The expected text ends before the number used, which differs between
             // machines.
             return std::vector<std::string>{"input=in.tif", "output=t.tif", "nprocs=100000"};
         },
     .status = 0,
     .message = "WARNING: 100000 threads asked for; using ",
     .outputs = {"t.tif"}},
    {.name = "largest_thread_count",
     .prepare =
         [](const scratch_directory &) {
             // The largest int still parses, unlike the 99999999999 refused earlier as no integer.
             // It also shows that no arithmetic on the count overflows into a failed run.
             return std::vector<std::string>{"input=in.tif", "output=t.tif", "nprocs=2147483647"};
         },
     .status = 0,
     .message = "WARNING: 2147483647 threads asked for; using ",
     .outputs = {"t.tif"}},
    {.name = "input_is_a_pipe",
     .prepare =
         [](const scratch_directory &dir) {
             // With no writer on the pipe, an ordinary open for reading would wait forever, so the
             // input's type has to be checked before it is opened.
             mkfifo(dir.file("pipe.tif").c_str(), 0644);
             return std::vector<std::string>{"input=pipe.tif", "output=o.tif"};
         },
     .status = 1,
     .message = "Unable to open raster <pipe.tif>: pipe.tif is not a regular file"},
    {.name = "input_is_a_pipe_behind_a_drivers_prefix",
     .prepare =
         [](const scratch_directory &dir) {
             // The prefix hides the path from a check of the plain input name. The message must
             // still name pipe.tif, the file behind the prefix.
             mkfifo(dir.file("pipe.tif").c_str(), 0644);
             return std::vector<std::string>{"input=GTIFF_DIR:1:pipe.tif", "output=o.tif"};
         },
     .status = 1,
     .message = "Unable to open raster <GTIFF_DIR:1:pipe.tif>: pipe.tif is not a regular file"},
    {.name = "pipe_planted_beside_the_input",
     .prepare =
         [](const scratch_directory &dir) {
             // The input itself is sound, but GDAL looks for this sidecar beside it and would open
             // it unasked. The check therefore has to include the companions of the input.
             mkfifo(dir.file("in.tif.aux.xml").c_str(), 0644);
             return std::vector<std::string>{"input=in.tif", "output=o.tif"};
         },
     .status = 1,
     .message = "Unable to open raster <in.tif>: ./in.tif.aux.xml is not a regular file"},
    {.name = "pipe_named_by_a_vrt_input",
     .prepare =
         [](const scratch_directory &dir) {
             // The pipe is reached through the VRT that is written next and not named on the
             // command line.
             mkfifo(dir.file("source.pipe").c_str(), 0644);
             // The VRT is an ordinary file that can be parsed, so the run can learn of its source
             // before any cell is read. The expected message stops at the bracket and leaves the
             // form of the path open.
             write_text(dir.file("v.vrt"),
                        "<VRTDataset rasterXSize=\"5\" rasterYSize=\"4\"><VRTRasterBand "
                        "dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename "
                        "relativeToVRT=\"1\">source.pipe</SourceFilename></SimpleSource>"
                        "</VRTRasterBand></VRTDataset>");
             return std::vector<std::string>{"input=v.vrt", "output=o.tif"};
         },
     .status = 1,
     .message = "Unable to open raster <v.vrt>: it reads <"},
    {.name = "raw_input_cut_short",
     .prepare =
         [](const scratch_directory &dir) {
             // 100 samples by 100 lines of one band in one-byte cells, from offset 0, need 10000
             // bytes.
             write_text(dir.file("cut.hdr"), "ENVI\nsamples = 100\nlines = 100\nbands = 1\n"
                                             "header offset = 0\nfile type = ENVI Standard\n"
                                             "data type = 1\ninterleave = bsq\nbyte order = 0\n");
             // Half of what the header promises. Raw formats have no index that would reveal the
             // gap, so the sizes have to be compared, or missing cells could pass for data.
             write_text(dir.file("cut.bin"), std::string(5000, '\x01'));
             return std::vector<std::string>{"input=cut.bin", "output=o.tif"};
         },
     .status = 1,
     .message =
         "Raster <cut.bin> is cut short: its data file <cut.bin> has 5000 bytes, but its header "
         "places cells up to byte 10000"},
    {.name = "grid_too_wide_to_index",
     .prepare =
         [](const scratch_directory &dir) {
             // One row of 2147483647 columns, twice the accepted 1073741824 (2^30) less one. The
             // limit applies to each side on its own, however few cells the grid has in total.
             write_text(
                 dir.file("wide.vrt"),
                 "<VRTDataset rasterXSize=\"2147483647\" rasterYSize=\"1\"><GeoTransform>0, 1, "
                 "0, 1, 0, -1</GeoTransform><VRTRasterBand dataType=\"Byte\" band=\"1\"/>"
                 "</VRTDataset>");
             return std::vector<std::string>{"input=wide.vrt", "output=o.tif"};
         },
     .status = 1,
     .message = "Raster <wide.vrt> has 1 rows and 2147483647 columns; at most 1073741824 of each"},
};

class Run : public testing::TestWithParam<run_case> {};

// Fills a new directory, takes a snapshot, runs the binary in it and compares. Each entry is held
// to the same checks, and a successful one must also leave a readable raster.
TEST_P(Run, ExitsWithItsMessageAndTouchesNothingButItsOutput) {
    const run_case &row = GetParam();
    // The three skips stand before anything is prepared, because the preparations themselves would
    // fail without the rights or the driver.
    if (row.needs_root && geteuid() != 0)
        GTEST_SKIP() << "creating a device needs root";
    // The opposite of the check above: root can write into the locked directory, so the run would
    // succeed and the refusal could not be seen.
    if (row.needs_permission_checks && geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root from writing";
    // Drivers have to be registered before one is looked up by name, or each lookup would give
    // null and skip the case.
    GDALAllRegister();
    if (row.needs_driver != nullptr &&
        GetGDALDriverManager()->GetDriverByName(row.needs_driver) == nullptr)
        GTEST_SKIP() << "this GDAL has no driver " << row.needs_driver;
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    // The earlier output is a valid raster with a known pattern, so a change of a single cell
    // alters the file.
    write_geotiff(dir.file("out.tif"), 4, 5, GDT_Float32,
                  [](int r, int c) { return r * 10.0 + c; });
    // The preparation runs before the snapshot, so the files it writes, and any changes to in.tif
    // or out.tif, belong to the state that must be kept.
    const std::vector<std::string> arguments = row.prepare(dir);
    const tree_snapshot before = snapshot(dir.file(""));

    std::vector<std::string> environment = row.environment;
    // The setting decides whether GDAL writes .aux.xml files. Fixing it keeps the caller's
    // environment from changing which files appear, except in the case that turns it off itself.
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string &e) { return e.starts_with("GDAL_PAM_ENABLED="); }))
        environment.emplace_back("GDAL_PAM_ENABLED=YES");
    // The scratch directory is the working directory of the run, which lets the table use short
    // relative names and expect them in the messages.
    const run_result run =
        run_binary(arguments, {.environment = environment, .directory = dir.file("")});
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    // Messages go to standard error, and standard output stays empty for successful runs too.
    EXPECT_EQ(run.out, "");
    if (row.before_any_work) {
        // This is the line that a run prints when it starts on its input, as the Float32 case of
        // whole numbers expects. Its absence shows that the refusal came first.
        EXPECT_EQ(run.err.find("Reading flow direction raster"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("computing"), std::string::npos) << run.err;
    }
    if (row.shows_usage) {
        EXPECT_NE(run.err.find("ERROR: "), std::string::npos) << run.err;
        // The usage has to come in addition to the error, which the line before checks.
        EXPECT_NE(run.err.find("Usage: uflen input=name"), std::string::npos) << run.err;
    }
    // Names in outputs may be created, replaced or removed. A difference in any other file fails
    // the case.
    expect_only_outputs_changed(before, snapshot(dir.file("")), row.outputs);
    // Without the write permission the directory would be hard to clean up for a user who is not
    // root. This comes after the second snapshot, which thus sees the directory as the run left
    // it.
    if (row.needs_permission_checks)
        fs::permissions(dir.file("locked"), fs::perms::owner_all);
    if (row.status == 0) {
        // Relies on the output being the second argument, as write_to and the hand-written lists
        // of the successful cases have it.
        const std::string output = arguments[1].substr(std::string("output=").size());
        // symlink_status does not follow links, so an output that is still a link fails here even
        // when it points to a good raster.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file(output)))) << output;
        const float_raster written = read_float_raster(dir.file(output));
        // The inputs of the successful cases all have 4 rows and 5 columns. A new one of another
        // shape would need its own test.
        EXPECT_EQ(written.rows, 4);
        EXPECT_EQ(written.cols, 5);
        // A missing title makes at() throw, which GoogleTest reports as a failure of this case.
        EXPECT_EQ(written.metadata.at("TITLE"), "Upstream flow length");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Run, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<run_case> &param) {
                             return std::string(param.param.name);
                         });

// NaN is the null of floating-point cells: without a nodata value it marks
// the null cells all the same, with no warning about unmarked nulls.
TEST(FloatInput, NanCellsWithoutANodataValueAreNullSilently) {
    scratch_directory dir;
    // No nodata value is declared afterwards, which is the one difference from the Float32 input
    // in the table above.
    write_geotiff(dir.file("float.tif"), 4, 5, GDT_Float32, [](int r, int c) {
        return r == 1 && c == 2 ? std::nan("") : static_cast<double>(power2_codes[(r + 2 * c) % 8]);
    });
    const run_result run = run_binary({"input=float.tif", "output=new.tif", "format=power2"},
                                      {.environment = {}, .directory = dir.file("")});
    ASSERT_EQ(run.status, 0) << run.err;
    // Two words of the warning are enough to notice it. Success alone would not, since a run with
    // a warning also ends with status 0.
    EXPECT_EQ(run.err.find("integer null"), std::string::npos) << run.err;
    const float_raster written = read_float_raster(dir.file("new.tif"));
    // Index 1 * 5 + 2 is row 1, column 2, the NaN of the input. The cell after this one, row 0,
    // column 0, guards against an output that is null throughout.
    EXPECT_TRUE(std::isnan(written.cells[1 * 5 + 2]));
    EXPECT_FALSE(std::isnan(written.cells[0]));
}

// Grids large enough that the read runs on several threads (a megabyte of
// the file per thread, tiles of 256 x 256 cells in four block columns).
constexpr int parallel_rows = 1024;
// 800 columns need four tiles of 256, the last of them with 800 - 768 = 32 columns of data. With
// four tile rows that makes 16 tiles, the right-hand ones partly filled.
constexpr int parallel_cols = 800;
const std::vector<std::string> parallel_tiles = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256",
                                                 "COMPRESS=DEFLATE"};

// The progress of the read, as the lines KORVANE_PROGRESS=lines asks for: the
// first pass from 0 to 100, never going back, with steps between.
void expect_read_progress(const std::string &err) {
    std::vector<int> percents;
    // Each search starts one character after the last hit, so it finds the next occurrence and
    // ends when there is none.
    for (size_t at = err.find("PROGRESS "); at != std::string::npos;
         at = err.find("PROGRESS ", at + 1)) {
        // The offset 9 is the length of "PROGRESS " with its blank. atoi stops at the first
        // character that is not a digit.
        percents.push_back(std::atoi(err.c_str() + at + 9));
        // Later passes start again from 0, so reading on past the first 100 would break the check
        // that the numbers never fall.
        if (percents.back() == 100)
            break;
    }
    // Three numbers are needed for a step between the first and the last. ASSERT also keeps
    // front() and back() from being called on an empty list.
    ASSERT_GE(percents.size(), 3u) << err;
    EXPECT_EQ(percents.front(), 0) << err;
    EXPECT_EQ(percents.back(), 100) << err;
    // Equal neighbours are accepted; a step back is not.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << err;
}

// NaN cells of a floating-point raster are null at every thread count: the
// lengths are those of the same directions stored as bytes with a nodata
// value, bit for bit, and the read shows its progress.
TEST(FloatInput, NanCellsNullAtEveryThreadCount) {
    scratch_directory dir;
    // The -1 is a mark inside the test and is not stored: each writer below replaces it with its
    // own null. The rule makes about one cell in 23 null, row 0, column 0 being the first. The
    // integer divisions by 5 and 7 break up the pattern of codes, so that the tiles do not simply
    // repeat.
    const auto code = [](int r, int c) -> double {
        if ((r * 31 + c * 17) % 23 == 0)
            return -1.0;
        return static_cast<double>(power2_codes[(r * 7 + c * 3 + (r / 5) * (c / 7)) % 8]);
    };
    write_geotiff(
        dir.file("float.tif"), parallel_rows, parallel_cols, GDT_Float32,
        [&](int r, int c) { return code(r, c) < 0 ? std::nan("") : code(r, c); }, parallel_tiles);
    // The same grid as bytes. NaN cannot be stored in them, so 255 stands for the null cells, a
    // value that is none of the codes.
    write_geotiff(
        dir.file("bytes.tif"), parallel_rows, parallel_cols, GDT_Byte,
        [&](int r, int c) { return code(r, c) < 0 ? 255.0 : code(r, c); }, parallel_tiles);
    {
        const dataset_ptr bytes(
            GDALDataset::Open(dir.file("bytes.tif").c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        ASSERT_NE(bytes, nullptr);
        // The runs below name no format, so it is detected from the largest value. With 255
        // declared as nodata that is 128 and gives power2; left undeclared, 255 would lead to
        // degree. The braces close the dataset, and so write the change, before the run.
        bytes->GetRasterBand(1)->SetNoDataValue(255.0);
    }
    // A lambda called at once lets the result be const. It returns a value, so it can use just
    // EXPECT and not ASSERT. One thread on the byte raster gives the reference for both runs that
    // follow.
    const float_raster expected = [&] {
        const run_result run = run_binary({"input=bytes.tif", "output=bytes_out.tif", "nprocs=1"},
                                          {.environment = {}, .directory = dir.file("")});
        EXPECT_EQ(run.status, 0) << run.err;
        return read_float_raster(dir.file("bytes_out.tif"));
    }();
    for (const char *threads : {"nprocs=1", "nprocs=3"}) {
        SCOPED_TRACE(threads);
        // The overwrite flag is needed from the second turn on, when out.tif of the first is
        // already there.
        const run_result run =
            run_binary({"input=float.tif", "output=out.tif", threads, "--overwrite"},
                       {.environment = {"KORVANE_PROGRESS=lines"}, .directory = dir.file("")});
        ASSERT_EQ(run.status, 0) << run.err;
        expect_read_progress(run.err);
        const float_raster written = read_float_raster(dir.file("out.tif"));
        // Has to hold before memcmp, which reads as many bytes from both buffers as the expected
        // raster has.
        ASSERT_EQ(written.cells.size(), expected.cells.size());
        // Comparing values would fail at the null cells, since NaN is not equal to NaN. Comparing
        // bytes accepts them and also demands the same bit pattern of each null.
        EXPECT_EQ(std::memcmp(written.cells.data(), expected.cells.data(),
                              expected.cells.size() * sizeof(float)),
                  0);
    }
}

// The first of two refused cells named is the first in row order, though
// its tile comes after the other's, at every thread count; fractions are all
// counted.
TEST(FloatInput, FirstRefusedCellInRowOrderAtEveryThreadCount) {
    scratch_directory dir;
    // Makes the cell function for a given odd value. The inner lambda copies the value, as the
    // parameter is gone once this call returns.
    const auto marked = [](double value) {
        return [value](int r, int c) {
            // Row 5, column 700 comes first in row order, at index 4700 against 240010. It lies in
            // the third tile column, while row 300, column 10 lies in the first, so a scan by tile
            // columns meets the later cell first.
            return (r == 300 && c == 10) || (r == 5 && c == 700) ? value : 1.0;
        };
    };
    write_geotiff(dir.file("fractions.tif"), parallel_rows, parallel_cols, GDT_Float32, marked(2.5),
                  parallel_tiles);
    // The same two cells, now with a value that no signed 32-bit cell can hold.
    write_geotiff(dir.file("big.tif"), parallel_rows, parallel_cols, GDT_UInt32,
                  marked(3000000000.0), parallel_tiles);
    // One thread gives a fixed order of tiles. With three, either cell may be met first, and the
    // message must not depend on it.
    for (const char *threads : {"nprocs=1", "nprocs=3"}) {
        SCOPED_TRACE(threads);
        // Fractions are counted over the whole raster, so the message says 2 cells. The run cannot
        // stop at the first one it finds and still give that number.
        const run_result fractions =
            run_binary({"input=fractions.tif", "output=new.tif", threads, "format=power2"},
                       {.environment = {}, .directory = dir.file("")});
        EXPECT_EQ(fractions.status, 1);
        EXPECT_NE(fractions.err.find("ERROR: Flow direction raster <fractions.tif> holds values "
                                     "that are not whole numbers in 2 of its non-null cells, the "
                                     "first at row 5, column 700 (2.5)"),
                  std::string::npos)
            << fractions.err;
        // This refusal gives no count, just the value and its place, so here the order is the
        // whole point of the check.
        const run_result big = run_binary({"input=big.tif", "output=new.tif", threads},
                                          {.environment = {}, .directory = dir.file("")});
        EXPECT_EQ(big.status, 1);
        EXPECT_NE(big.err.find("ERROR: Raster <big.tif> holds the value 3000000000 (row 5, column "
                               "700), which does not fit a 32-bit integer cell"),
                  std::string::npos)
            << big.err;
        // Both refused runs name new.tif as their output, so neither may have left it behind, not
        // even as an unfinished file.
        EXPECT_FALSE(fs::exists(dir.file("new.tif")));
    }
}

} // namespace
