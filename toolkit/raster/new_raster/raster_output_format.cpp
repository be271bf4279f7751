// The format of a new raster: its GDAL driver and creation options, and the
// check, before any work, that the driver can store single-precision cells
// and their NaN nulls under those options.
#include "raster_private.h"

#include "gis.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

bool driver_can(GDALDriver *driver, const char *capability) {
    const char *value = driver->GetMetadataItem(capability);
    return value != nullptr && EQUAL(value, "YES");
}

bool lists_extension(GDALDriver *driver, const std::string &extension) {
    const char *listed = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
    if (listed == nullptr)
        listed = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
    if (listed == nullptr)
        return false;
    const string_list items(CSLTokenizeString2(listed, " ", 0));
    return CSLFindString(items.get(), extension.c_str()) >= 0;
}

GDALDriver *driver_named(const char *name) { return GetGDALDriverManager()->GetDriverByName(name); }

bool writes_rasters(GDALDriver *driver) {
    return driver_can(driver, GDAL_DCAP_RASTER) &&
           (driver_can(driver, GDAL_DCAP_CREATE) || driver_can(driver, GDAL_DCAP_CREATECOPY));
}

// The driver of the extension: GeoTIFF for .tif and for extensions that no
// raster driver claims; else the first writing driver that lists it, one that
// writes rows preferred over one that only copies. Null when the extension's
// drivers all only read.
GDALDriver *driver_of_extension(const std::string &extension) {
    const std::string lowered_name = lowered(extension.empty() ? "" : extension.substr(1));
    if (lowered_name.empty() || lowered_name == "tif" || lowered_name == "tiff")
        return driver_named("GTiff");
    GDALDriverManager *manager = GetGDALDriverManager();
    GDALDriver *copying = nullptr;
    bool claimed = false;
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver *driver = manager->GetDriver(i);
        if (!driver_can(driver, GDAL_DCAP_RASTER) || !lists_extension(driver, lowered_name))
            continue;
        claimed = true;
        if (driver_can(driver, GDAL_DCAP_CREATE))
            return driver;
        if (copying == nullptr && driver_can(driver, GDAL_DCAP_CREATECOPY))
            copying = driver;
    }
    if (copying != nullptr || claimed)
        return copying;
    return driver_named("GTiff");
}

bool compresses_on_threads(GDALDriver *driver) {
    const std::string name = driver->GetDescription();
    return name == "GTiff" || name == "COG";
}

// GeoTIFF defaults: tiles of 256 by 256 cells (a strip of tiles and the
// driver's compression jobs stay small), DEFLATE, BigTIFF when the file may
// exceed 4 GiB. Single-precision cells (flow lengths) are compressed at level
// 1 without a predictor: on real grids that gives files of about half the
// size of the floating-point predictor's at level 6, written 1.2 to 2.3 times
// as fast on all processors and 1.7 to 5.5 times on one (bench/README.md).
// Integer cells keep horizontal differencing. A Cloud-Optimized GeoTIFF gets
// the same compression.
string_list default_options(GDALDriver *driver, RASTER_MAP_TYPE type) {
    char **options = nullptr;
    const std::string name = driver->GetDescription();
    if (name == "GTiff") {
        options = CSLSetNameValue(options, "TILED", "YES");
        options = CSLSetNameValue(options, "BLOCKXSIZE", "256");
        options = CSLSetNameValue(options, "BLOCKYSIZE", "256");
    }
    if (compresses_on_threads(driver)) {
        const bool cog = name == "COG";
        const bool integers = type == CELL_TYPE;
        options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
        options = CSLSetNameValue(options, "PREDICTOR",
                                  integers ? (cog ? "YES" : "2") : (cog ? "NO" : "1"));
        if (!integers)
            options = CSLSetNameValue(options, cog ? "LEVEL" : "ZLEVEL", "1");
        options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
    }
    return string_list(options);
}

// The blocks of a rows x cols raster under the options: tiles of BLOCKXSIZE
// by BLOCKYSIZE cells (256 by default), or strips of BLOCKYSIZE rows (one row
// where not given, which counts the most blocks).
long long blocks_under(const string_list &options, int rows, int cols) {
    const char *const *list = options.get();
    const bool tiled = CPLTestBool(CSLFetchNameValueDef(list, "TILED", "NO"));
    const long long block_rows =
        std::max(1, std::atoi(CSLFetchNameValueDef(list, "BLOCKYSIZE", tiled ? "256" : "1")));
    const long long block_cols =
        tiled ? std::max(1, std::atoi(CSLFetchNameValueDef(list, "BLOCKXSIZE", "256"))) : cols;
    return ((rows + block_rows - 1) / block_rows) * ((cols + block_cols - 1) / block_cols);
}

// Compression on GDAL's threads, one a block at most (none for a raster of
// one block), unless the options already say how many.
void add_compression_threads(GDALDriver *driver, string_list &options, int rows, int cols) {
    if (!compresses_on_threads(driver) ||
        CSLFetchNameValue(options.get(), "NUM_THREADS") != nullptr)
        return;
    const int threads = gdal_threads_for(blocks_under(options, rows, cols));
    if (threads > 1)
        options.reset(
            CSLSetNameValue(options.release(), "NUM_THREADS", std::to_string(threads).c_str()));
}

// Collects the texts of the GDAL warnings and failures raised on this thread
// while it lives, instead of showing them.
class gdal_message_collector {
  public:
    gdal_message_collector() { CPLPushErrorHandlerEx(collect, this); }
    ~gdal_message_collector() { CPLPopErrorHandler(); }
    gdal_message_collector(const gdal_message_collector &) = delete;
    gdal_message_collector &operator=(const gdal_message_collector &) = delete;
    bool failed() const { return failed_; }
    std::string text() const {
        return text_.empty() ? G_lib_text("no error text from GDAL") : text_;
    }

  private:
    static void CPL_STDCALL collect(CPLErr error_class, CPLErrorNum, const char *message) {
        auto *self = static_cast<gdal_message_collector *>(CPLGetErrorHandlerUserData());
        if (error_class == CE_Debug || self == nullptr || message == nullptr)
            return;
        self->failed_ = self->failed_ || error_class >= CE_Failure;
        if (!self->text_.empty())
            self->text_ += "; ";
        self->text_ += message;
    }
    bool failed_ = false;
    std::string text_;
};

// The driver: KORVANE_OUTPUT_FORMAT, else the name's extension. Returns why
// there is none, or "".
std::string choose_driver(const char *name, GDALDriver *&driver) {
    ensure_gdal();
    const char *chosen = std::getenv("KORVANE_OUTPUT_FORMAT");
    if (chosen != nullptr && chosen[0] != '\0') {
        driver = driver_named(chosen);
        if (driver == nullptr)
            return G_format_text(G_lib_text("KORVANE_OUTPUT_FORMAT: GDAL has no driver named <%s>"),
                                 chosen);
        if (!writes_rasters(driver))
            return G_format_text(
                G_lib_text("KORVANE_OUTPUT_FORMAT: the GDAL driver %s does not write "
                           "rasters"),
                chosen);
        return {};
    }
    driver = driver_of_extension(fs::path(name).extension().string());
    if (driver == nullptr)
        return G_format_text(
            G_lib_text("Unable to create raster <%s>: no GDAL driver writes rasters "
                       "with the extension %s; write a GeoTIFF (.tif) instead, or "
                       "name a driver in KORVANE_OUTPUT_FORMAT"),
            name, fs::path(name).extension().string().c_str());
    return {};
}

// KORVANE_CREATE_OPTIONS: space-separated KEY=VALUE items, each replacing
// that key's default; blank or unset keeps the defaults.
std::string merge_user_options(string_list &options) {
    const char *text = std::getenv("KORVANE_CREATE_OPTIONS");
    if (text == nullptr)
        return {};
    const string_list items(CSLTokenizeString2(text, " \t\n", 0));
    for (char **item = items.get(); item != nullptr && *item != nullptr; ++item) {
        const char *equals = std::strchr(*item, '=');
        if (equals == nullptr || equals == *item || equals[1] == '\0')
            return G_format_text(G_lib_text("KORVANE_CREATE_OPTIONS: <%s> is not a KEY=VALUE item "
                                            "(items are separated by blanks)"),
                                 *item);
        const std::string key(*item, static_cast<std::size_t>(equals - *item));
        options.reset(CSLSetNameValue(options.release(), key.c_str(), equals + 1));
    }
    return {};
}

// Codecs that give back every bit of every cell. LERC is lossless only with
// a MAX_Z_ERROR of 0, its default.
constexpr const char *lossless_codecs[] = {
    "NONE", "DEFLATE", "LZW", "ZSTD", "LZMA", "PACKBITS", "LERC", "LERC_DEFLATE", "LERC_ZSTD"};

std::string lossy_text(const char *item) {
    return G_format_text(
        G_lib_text("KORVANE_CREATE_OPTIONS: %s would change the values of cells; use a lossless "
                   "compression (COMPRESS=NONE, DEFLATE, LZW, ZSTD, LZMA, PACKBITS, or LERC, "
                   "LERC_DEFLATE, LERC_ZSTD with MAX_Z_ERROR=0) and no NBITS or DISCARD_LSB"),
        item);
}

// Refuses, by rule, the creation options that lose precision: a codec off
// the lossless list, a LERC error above 0, fewer bits than the cell type's,
// discarded low bits.
std::string lossy_option_problem(const string_list &options, RASTER_MAP_TYPE type) {
    const char *const *list = options.get();
    if (const char *codec = CSLFetchNameValue(list, "COMPRESS"); codec != nullptr) {
        const bool lossless = std::any_of(std::begin(lossless_codecs), std::end(lossless_codecs),
                                          [&](const char *known) { return EQUAL(codec, known); });
        if (!lossless)
            return lossy_text(("COMPRESS=" + std::string(codec)).c_str());
    }
    if (const char *error = CSLFetchNameValue(list, "MAX_Z_ERROR"); error != nullptr) {
        char *end = nullptr;
        const double value = std::strtod(error, &end);
        if (end == error || *end != '\0' || value != 0.0)
            return lossy_text(("MAX_Z_ERROR=" + std::string(error)).c_str());
    }
    const int cell_bits = type == DCELL_TYPE ? 64 : 32;
    if (const char *bits = CSLFetchNameValue(list, "NBITS");
        bits != nullptr && std::strcmp(bits, std::to_string(cell_bits).c_str()) != 0)
        return lossy_text(("NBITS=" + std::string(bits)).c_str());
    if (const char *discarded = CSLFetchNameValue(list, "DISCARD_LSB"); discarded != nullptr)
        return lossy_text(("DISCARD_LSB=" + std::string(discarded)).c_str());
    return {};
}

std::string validate_options(GDALDriver *driver, const string_list &options) {
    if (!options)
        return {};
    gdal_message_collector messages;
    if (GDALValidateCreationOptions(driver, options.get()))
        return {};
    return G_format_text(
        G_lib_text("KORVANE_CREATE_OPTIONS: creation options not valid for the GDAL "
                   "driver %s: %s"),
        driver->GetDescription(), messages.text().c_str());
}

const char *long_name(GDALDriver *driver) {
    const char *name = driver->GetMetadataItem(GDAL_DMD_LONGNAME);
    return name != nullptr ? name : driver->GetDescription();
}

std::string cannot_hold(const char *name, GDALDriver *driver, const char *what) {
    return G_format_text(
        G_lib_text("Unable to create raster <%s>: the format %s (GDAL driver %s) %s; "
                   "write a GeoTIFF (.tif) instead"),
        name, long_name(driver), driver->GetDescription(), what);
}

// The grid of a trial: cells of the region's size and coordinate
// system once a raster has set it; before, cells of 30 m in UTM zone 33
// north, so that a format that loses an origin or a cell size, or states
// another coordinate system, is refused before any work. One that keeps no
// coordinate system at all is refused once the input turns out to have one.
struct trial_grid {
    double transform[6] = {500000.0, 30.0, 0.0, 4000060.0, 0.0, -30.0};
    bool georeferenced = true;
    const OGRSpatialReference *crs = parse_time_crs();
    bool crs_may_be_dropped = true;

    static const OGRSpatialReference *parse_time_crs() {
        static const OGRSpatialReference *const utm = [] {
            auto *zone_33 = new OGRSpatialReference;
            zone_33->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            if (zone_33->importFromEPSG(32633) != OGRERR_NONE) {
                delete zone_33;
                return static_cast<OGRSpatialReference *>(nullptr);
            }
            return zone_33;
        }();
        return utm;
    }
};

// Where and how a trial writes, and how its failures are worded.
struct trial {
    const char *name;
    const output_format &format;
    std::string target;  // the trial raster under the output's file name
    std::string written; // the file written row by row (the staging file for copies)
    gdal_message_collector messages;

    std::string failed() const {
        const bool geotiff = std::strcmp(format.driver->GetDescription(), "GTiff") == 0;
        return G_format_text(
            G_lib_text("Unable to create raster <%s> with the GDAL driver %s: %s%s"), name,
            format.driver->GetDescription(), messages.text().c_str(),
            geotiff ? "" : G_lib_text("; write a GeoTIFF (.tif) instead"));
    }
};

// The unit that a trial's band is given, as a run gives the length's unit.
constexpr const char *trial_unit = "metre";

// The trial raster's size: more than one block of 256 cells each way, so
// that a driver that mishandles a partial block, or copies from a tiled file
// wrongly (FIT), shows it in the cells read back.
constexpr int trial_rows = 300;
constexpr int trial_cols = 300;

// The trial's cells: a null first, then values that a coarser cell type
// (half precision, NBITS) would change, then values of every magnitude, each
// cell its own.
std::vector<float> trial_cells() {
    std::vector<float> cells(static_cast<size_t>(trial_rows) * trial_cols);
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<float>(static_cast<double>(i) * 1.0009765625 + 0.25) *
                   (i % 3 == 0 ? 1.0e-3f : 1.0f);
    cells[0] = std::nanf("");
    cells[1] = 40021.93f;
    cells[2] = 3.14159274f;
    cells[3] = 1.0e-7f;
    return cells;
}

// Writes a raster of single-precision cells, one of them null, with a
// geotransform, a title and a metadata item, as a run does.
std::string write_trial(trial &attempt, const trial_grid &grid) {
    const output_format &format = attempt.format;
    GDALDriver *writer = format.copies ? driver_named("GTiff") : format.driver;
    const string_list stage = staging_options(FCELL_TYPE, trial_rows, trial_cols);
    dataset_ptr dataset(writer->Create(attempt.written.c_str(), trial_cols, trial_rows, 1,
                                       GDT_Float32,
                                       format.copies ? stage.get() : format.options.get()));
    if (!dataset || attempt.messages.failed())
        return attempt.failed();
    GDALRasterBand *band = dataset->GetRasterBand(1);
    if (band->SetNoDataValue(format.float_null) != CE_None)
        return cannot_hold(attempt.name, format.driver,
                           G_lib_text("cannot mark null cells as NaN"));
    double transform[6];
    std::copy(grid.transform, grid.transform + 6, transform);
    std::vector<float> cells = trial_cells();
    cells[0] = static_cast<float>(format.float_null);
    band->SetUnitType(trial_unit);
    if ((grid.georeferenced && dataset->SetGeoTransform(transform) != CE_None) ||
        (grid.crs != nullptr && dataset->SetSpatialRef(grid.crs) != CE_None) ||
        band->RasterIO(GF_Write, 0, 0, trial_cols, trial_rows, cells.data(), trial_cols, trial_rows,
                       GDT_Float32, 0, 0, nullptr) != CE_None)
        return attempt.failed();
    band->SetDescription("trial");
    if (dataset->SetMetadataItem("TITLE", "trial") != CE_None)
        return cannot_hold(attempt.name, format.driver,
                           G_lib_text("cannot store metadata once its cells are written"));
    dataset->FlushCache(true);
    dataset.reset();
    return attempt.messages.failed() ? attempt.failed() : std::string();
}

// For a driver that only copies: the staging file copied into the format.
std::string copy_trial(trial &attempt) {
    dataset_ptr staged(
        GDALDataset::Open(attempt.written.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    dataset_ptr copy(
        staged ? attempt.format.driver->CreateCopy(attempt.target.c_str(), staged.get(), FALSE,
                                                   attempt.format.options.get(), nullptr, nullptr)
               : nullptr);
    if (copy)
        copy->FlushCache(true);
    return !copy || attempt.messages.failed() ? attempt.failed() : std::string();
}

// Whether two geotransforms agree to a millionth of a cell.
bool same_transform(const double (&read)[6], const double (&written)[6]) {
    const double cell = std::max(std::fabs(written[1]), std::fabs(written[5]));
    const double tolerance = 1e-6 * (cell > 0.0 ? cell : 1.0);
    for (int i = 0; i < 6; ++i)
        if (!(std::fabs(read[i] - written[i]) <= tolerance))
            return false;
    return true;
}

// What a raster read back says otherwise than was written: the
// geotransform, the coordinate system, a scale or offset that was never set,
// the unit (unless null). Null when it says what was written.
const char *lost_description(GDALDataset &back, const trial_grid &grid, const char *unit) {
    double transform[6];
    if (grid.georeferenced &&
        (back.GetGeoTransform(transform) != CE_None || !same_transform(transform, grid.transform)))
        return G_lib_text("does not keep the origin and cell size (geotransform)");
    const OGRSpatialReference *crs = back.GetSpatialRef();
    const char *const same_options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
    if (grid.crs != nullptr && crs == nullptr && !grid.crs_may_be_dropped)
        return G_lib_text("does not keep the coordinate system");
    if (grid.crs != nullptr && crs != nullptr && !crs->IsSame(grid.crs, same_options))
        return G_lib_text("does not keep the coordinate system");
    GDALRasterBand *band = back.GetRasterBand(1);
    int has_scale = FALSE;
    int has_offset = FALSE;
    const double scale = band->GetScale(&has_scale);
    const double offset = band->GetOffset(&has_offset);
    if ((has_scale && scale != 1.0) || (has_offset && offset != 0.0))
        return G_lib_text("adds a scale or an offset to the cells");
    if (unit != nullptr && std::strcmp(band->GetUnitType(), unit) != 0)
        return G_lib_text("does not keep the unit of the cells");
    return nullptr;
}

// Whether a value read back is the null value written: NaN for NaN, else
// the same number.
bool same_null(double read, double null_value) {
    return std::isnan(null_value) ? std::isnan(read) : read == null_value;
}

// The trial raster read back: single-precision cells, nulls as written.
std::string read_back_trial(trial &attempt, const trial_grid &grid) {
    std::error_code error;
    if (fs::is_directory(attempt.target, error))
        return cannot_hold(attempt.name, attempt.format.driver,
                           G_lib_text("writes a directory, not a file"));
    dataset_ptr back(GDALDataset::Open(attempt.target.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!back || back->GetRasterCount() < 1 || attempt.messages.failed())
        return attempt.failed();
    GDALRasterBand *band = back->GetRasterBand(1);
    GDALDriver *driver = attempt.format.driver;
    if (band->GetRasterDataType() != GDT_Float32)
        return cannot_hold(attempt.name, driver, G_lib_text("cannot hold single-precision cells"));
    int has_nodata = FALSE;
    const double nodata = band->GetNoDataValue(&has_nodata);
    if (back->GetRasterXSize() != trial_cols || back->GetRasterYSize() != trial_rows)
        return cannot_hold(attempt.name, driver, G_lib_text("does not keep the grid's size"));
    std::vector<float> cells(static_cast<size_t>(trial_rows) * trial_cols);
    if (band->RasterIO(GF_Read, 0, 0, trial_cols, trial_rows, cells.data(), trial_cols, trial_rows,
                       GDT_Float32, 0, 0, nullptr) != CE_None)
        return attempt.failed();
    if (!has_nodata || !same_null(nodata, attempt.format.float_null) ||
        !same_null(cells[0], attempt.format.float_null))
        return cannot_hold(attempt.name, driver, G_lib_text("does not keep NaN as the null value"));
    const std::vector<float> written = trial_cells();
    if (!std::equal(cells.begin() + 1, cells.end(), written.begin() + 1))
        return cannot_hold(attempt.name, driver,
                           G_lib_text("does not keep single-precision cells"));
    const char *title = back->GetMetadataItem("TITLE");
    if (title == nullptr || std::strcmp(title, "trial") != 0)
        return cannot_hold(attempt.name, driver,
                           G_lib_text("does not keep the title and history (metadata)"));
    if (const char *lost = lost_description(*back, grid, trial_unit); lost != nullptr)
        return cannot_hold(attempt.name, driver, lost);
    return {};
}

// The trial runs in a private directory beside the output: on the same file
// system, with the same driver, so that what fails there would fail the run.
std::string trial_problem(const char *name, const output_format &format, const trial_grid &grid,
                          std::vector<std::string> &written) {
    output_files files = output_files_for(name);
    make_work_files(files);
    trial attempt{name,
                  format,
                  files.work_name,
                  format.copies ? files.work_dir + "/" + staging_file : files.work_name,
                  {}};
    std::string problem;
    {
        const private_temporaries temporaries(files);
        problem = write_trial(attempt, grid);
        pause_point("trial");
        if (problem.empty() && format.copies)
            problem = copy_trial(attempt);
    }
    if (problem.empty())
        problem = read_back_trial(attempt, grid);
    std::error_code error;
    for (fs::directory_iterator entry(files.work_dir, error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().filename().string().rfind(staging_file, 0) != 0)
            written.push_back(entry->path().filename().string());
    discard_work_files(files);
    return problem;
}

// Every file the run will write or remove beside the output: those the trial
// wrote (a driver's header, data file, .prj or .aux.xml) and the stale
// sidecars of an earlier raster. Each must be one that may be created or
// replaced, checked like the output itself.
std::string beside_problem(const char *name, const std::vector<std::string> &written) {
    const output_files files = output_files_for(name);
    for (const std::string &file : written)
        if (file != files.base)
            if (std::string problem = written_beside_problem(files, file); !problem.empty())
                return problem;
    for (const std::string &sidecar : sidecars_present(files))
        if (std::find(written.begin(), written.end(), sidecar) == written.end())
            if (std::string problem = sidecar_problem(files, sidecar); !problem.empty())
                return problem;
    return {};
}

// No file the run writes or removes may be a file of an input raster, under
// whatever name GDAL opened it.
std::string input_overlap_problem(const char *name, const std::vector<std::string> &written,
                                  GDALDataset &input) {
    const output_files files = output_files_for(name);
    std::vector<std::string> touched;
    for (const std::vector<std::string> &names : {sidecars_present(files), written})
        for (const std::string &file : names)
            touched.push_back(files.directory + "/" + file);
    if (const std::string path = file_read_among(touched, input); !path.empty())
        return G_format_text(G_lib_text("Output raster <%s> would replace <%s>, a file of the "
                                        "input raster <%s>"),
                             name, path.c_str(), input.GetDescription());
    return {};
}

std::string output_problem(const char *name, const trial_grid &grid,
                           std::vector<std::string> &written) {
    output_format format;
    // A raster written in parts is tried as one of its GeoTIFF parts.
    const bool parts = writes_in_parts(name);
    std::string problem =
        parts ? choose_part_format(name, FCELL_TYPE, trial_rows, trial_cols, format)
              : choose_output_format(name, FCELL_TYPE, trial_rows, trial_cols, format);
    if (problem.empty())
        problem = trial_problem(name, format, grid, written);
    if (problem.empty() && parts)
        add_earlier_parts(name, written);
    if (problem.empty())
        problem = beside_problem(name, written);
    return problem;
}

trial_grid grid_of(const region_grid &region) {
    trial_grid grid;
    std::copy(region.transform, region.transform + 6, grid.transform);
    grid.georeferenced = region.georeferenced;
    grid.crs = region.crs.get();
    grid.crs_may_be_dropped = false;
    return grid;
}

} // namespace

// An ASCII grid holds "nan" where GDAL writes NaN, which most programs that
// read the format refuse: nulls there are -9999, the value the format's
// writers use, which no length (0 or more) and no unresolved cell (between
// -1 and -257) can take. Binary formats keep NaN as IEEE floats do.
double float_null_of(GDALDriver &driver) {
    if (std::strcmp(driver.GetDescription(), "AAIGrid") == 0)
        return -9999.0;
    return std::numeric_limits<double>::quiet_NaN();
}

string_list staging_options(RASTER_MAP_TYPE type, int rows, int cols) {
    GDALDriver *driver = driver_named("GTiff");
    string_list options = default_options(driver, type);
    add_compression_threads(driver, options, rows, cols);
    return options;
}

std::string written_grid_problem(const output_files &files, const output_format &format) {
    const char *name = files.final_name.c_str();
    dataset_ptr written = open_for_reading(files.work_name.c_str());
    if (!written || written->GetRasterCount() < 1)
        return G_format_text(G_lib_text("Unable to read back raster <%s>: %s"), name,
                             gdal_error_text().c_str());
    GDALRasterBand *band = written->GetRasterBand(1);
    int has_nodata = FALSE;
    const double nodata = band->GetNoDataValue(&has_nodata);
    const bool integers = band->GetRasterDataType() == GDT_Int32;
    // NaN nulls are written only with floating-point cells: a format that
    // reads them back as integers (an ASCII grid of nulls alone) lost them.
    // A numeric null of floating-point cells may come back with integers
    // (an ASCII grid of whole lengths), each cell the number written.
    if (integers && has_nodata && std::isnan(nodata))
        return cannot_hold(name, format.driver, G_lib_text("does not keep single-precision cells"));
    const bool float_cells = !integers || !std::isnan(format.float_null);
    if (!has_nodata || (float_cells ? !same_null(nodata, format.float_null)
                                    : nodata != static_cast<double>(INT_MIN)))
        return cannot_hold(name, format.driver, G_lib_text("does not keep the null value"));
    if (const char *lost = lost_description(*written, grid_of(current_region()), nullptr))
        return cannot_hold(name, format.driver, lost);
    return {};
}

std::string output_trial_problem(const char *name) {
    std::vector<std::string> written;
    return output_problem(name, trial_grid{}, written);
}

std::string output_trial_problem(const char *name, const region_grid &region, GDALDataset &input) {
    std::vector<std::string> written;
    std::string problem = output_problem(name, grid_of(region), written);
    if (problem.empty())
        problem = input_overlap_problem(name, written, input);
    return problem;
}

GDALDriver *output_driver_of(const char *name) {
    GDALDriver *driver = nullptr;
    return choose_driver(name, driver).empty() ? driver : nullptr;
}

namespace {

// The creation options of the chosen driver, checked.
std::string complete_format(const char *name, RASTER_MAP_TYPE type, int rows, int cols,
                            output_format &format) {
    const char *types = format.driver->GetMetadataItem(GDAL_DMD_CREATIONDATATYPES);
    if (types != nullptr) {
        const string_list listed(CSLTokenizeString2(types, " ", 0));
        if (CSLFindString(listed.get(), "Float32") < 0)
            return cannot_hold(name, format.driver,
                               G_lib_text("cannot hold single-precision cells"));
    }
    format.copies = !driver_can(format.driver, GDAL_DCAP_CREATE);
    if (type != CELL_TYPE)
        format.float_null = float_null_of(*format.driver);
    format.options = default_options(format.driver, type);
    if (std::string problem = merge_user_options(format.options); !problem.empty())
        return problem;
    add_compression_threads(format.driver, format.options, rows, cols);
    if (std::string problem = validate_options(format.driver, format.options); !problem.empty())
        return problem;
    return lossy_option_problem(format.options, type);
}

} // namespace

std::string choose_part_format(const char *name, RASTER_MAP_TYPE type, int rows, int cols,
                               output_format &format) {
    ensure_gdal();
    format.driver = driver_named("GTiff");
    return complete_format(name, type, rows, cols, format);
}

std::string choose_output_format(const char *name, RASTER_MAP_TYPE type, int rows, int cols,
                                 output_format &format) {
    if (std::string problem = choose_driver(name, format.driver); !problem.empty())
        return problem;
    return complete_format(name, type, rows, cols, format);
}

} // namespace korvane_raster
