// generate_fdir: writes a generated D8 flow direction grid as a tiled,
// compressed GeoTIFF, optionally with a realistic nodata border, for the
// benchmarks and the end-to-end tests.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "drainage.h"

namespace {

constexpr int32_t block_size = 256; // tile edge; also the rows per written strip
constexpr double cell_size = 30.0;  // metres
constexpr int epsg_utm_zone_46n = 32646;

enum class encoding { power2, taudem };

struct options {
    int32_t rows = 0;
    int32_t cols = 0;
    uint64_t seed = 0;
    encoding enc = encoding::power2;
    double nodata_fraction = 0.0;
    int32_t tile = 0; // generator tile edge; 0 drains the whole grid at once
    std::string output;
};

const char *usage =
    "usage: generate_fdir --rows R --cols C --seed S --encoding power2|taudem\n"
    "                     [--nodata-fraction F] [--tile-size T] OUTPUT.tif\n"
    "Writes a realistic D8 flow direction grid of R x C cells, the same for the\n"
    "same seed and size. power2 is Byte with nodata 255, taudem Int16 with nodata\n"
    "-32768. F in [0, 1): the share of cells outside an irregular mask, set to nodata.\n"
    "With --tile-size, the grid is drained in tiles of T x T cells, one band of\n"
    "tiles at a time, and written band by band: memory about T x C bytes plus a\n"
    "tile's flood (3 T x T bytes) per thread, for grids larger than memory. The\n"
    "grid then differs from the one drained whole.\n";

// A failed step after the output was started: thrown, so that the
// dataset is closed and the temporary file removed on the way out.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &message) { throw failure(message); }

[[noreturn]] void fail_usage(const std::string &message) {
    std::fprintf(stderr, "generate_fdir: %s\n%s", message.c_str(), usage);
    std::exit(1);
}

template <typename T> T parse_integer(std::string_view name, std::string_view text, T low, T high) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        fail_usage(std::string(name) + ": expected an integer from " + std::to_string(low) +
                   " to " + std::to_string(high) + ", got '" + std::string(text) + "'");
    return value;
}

options parse_arguments(int argc, char **argv) {
    options o;
    bool have_rows = false, have_cols = false, have_seed = false, have_encoding = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (arg.starts_with("--")) {
            if (i + 1 >= argc)
                fail_usage(std::string(arg) + " needs a value");
            const std::string_view value = argv[++i];
            if (arg == "--rows") {
                o.rows = parse_integer<int32_t>(arg, value, 1, INT32_MAX);
                have_rows = true;
            } else if (arg == "--cols") {
                o.cols = parse_integer<int32_t>(arg, value, 1, INT32_MAX);
                have_cols = true;
            } else if (arg == "--seed") {
                o.seed = parse_integer<uint64_t>(arg, value, 0, UINT64_MAX);
                have_seed = true;
            } else if (arg == "--encoding") {
                if (value == "power2")
                    o.enc = encoding::power2;
                else if (value == "taudem")
                    o.enc = encoding::taudem;
                else
                    fail_usage("--encoding: expected power2 or taudem, got '" + std::string(value) +
                               "'");
                have_encoding = true;
            } else if (arg == "--tile-size") {
                o.tile = parse_integer<int32_t>(arg, value, 1, INT32_MAX);
            } else if (arg == "--nodata-fraction") {
                const std::string text(value);
                char *end = nullptr;
                o.nodata_fraction = std::strtod(text.c_str(), &end);
                if (text.empty() || end != text.c_str() + text.size() ||
                    !(o.nodata_fraction >= 0.0 && o.nodata_fraction < 1.0))
                    fail_usage("--nodata-fraction: expected a number in [0, 1), got '" + text +
                               "'");
            } else {
                fail_usage("unknown option " + std::string(arg));
            }
        } else if (o.output.empty()) {
            o.output = arg;
        } else {
            fail_usage("more than one output name: '" + o.output + "' and '" + std::string(arg) +
                       "'");
        }
    }
    if (!have_rows)
        fail_usage("--rows is required");
    if (!have_cols)
        fail_usage("--cols is required");
    if (!have_seed)
        fail_usage("--seed is required");
    if (!have_encoding)
        fail_usage("--encoding is required");
    if (o.output.empty())
        fail_usage("the output name is required");
    return o;
}

std::string gdal_message() {
    const char *text = CPLGetLastErrorMsg();
    return text != nullptr && *text != '\0' ? std::string(": ") + text : std::string();
}

// ----------------------------------------------------------- nodata mask

// A lattice value in [-1, 1) from the seed-derived key and a position.
double lattice_value(uint64_t key, int64_t ix, int64_t iy) {
    const uint64_t h = lattice_hash(key, ix, iy);
    return static_cast<double>(h >> 11) * 0x1.0p-53 * 2.0 - 1.0;
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// The mask is the low-lying part of a smooth field: distance from the edge
// plus a few octaves of value noise. Its lowest cells become nodata, which
// gives a ragged border with bays, and inland holes at larger fractions,
// like the clip of a real catchment or country. Levels are 16 bits: fine
// enough for a histogram of 65536 counts to turn the fraction into a level.
class nodata_mask {
  public:
    nodata_mask(int32_t rows, int32_t cols, uint64_t seed) : rows_(rows), cols_(cols) {
        const int32_t extent = std::max(rows, cols);
        const int coarsest =
            std::max(3, static_cast<int>(std::bit_width(static_cast<uint32_t>(extent))) - 2);
        const int finest = std::max(3, coarsest - 6);
        double amplitude = noise_weight;
        for (int shift = coarsest; shift >= finest; --shift) {
            octaves_.push_back(
                {shift, amplitude,
                 mix(seed ^ (0x3c6ef372fe94f82bULL + static_cast<uint64_t>(shift)))});
            amplitude *= 0.5;
        }
    }

    // One row of mask levels; lower is nearer the outside.
    void row(int32_t r, std::vector<uint16_t> &out, std::vector<double> &value) const {
        const auto width = static_cast<size_t>(cols_);
        out.resize(width);
        value.resize(width);
        const double half = 0.5 * std::min(rows_, cols_);
        const double dr = std::min(r + 0.5, rows_ - r - 0.5);
        for (int32_t c = 0; c < cols_; ++c)
            value[static_cast<size_t>(c)] = std::min(dr, std::min(c + 0.5, cols_ - c - 0.5)) / half;
        for (const octave &o : octaves_) {
            const int32_t period = int32_t{1} << o.shift;
            const int64_t iy = r >> o.shift;
            const double fy = smooth((static_cast<double>(r & (period - 1)) + 0.5) / period);
            // Along the row, one lattice cell at a time: its corner values are
            // drawn once, the east pair becoming the next cell's west pair.
            double south_west = lattice_value(o.key, 0, iy);
            double north_west = lattice_value(o.key, 0, iy + 1);
            for (int32_t start = 0; start < cols_; start += period) {
                const int64_t ix = start >> o.shift;
                const double south_east = lattice_value(o.key, ix + 1, iy);
                const double north_east = lattice_value(o.key, ix + 1, iy + 1);
                const double west = south_west + fy * (north_west - south_west);
                const double east = south_east + fy * (north_east - south_east);
                const int32_t end = std::min(cols_, start + period);
                for (int32_t c = start; c < end; ++c) {
                    const double fx = smooth((static_cast<double>(c - start) + 0.5) / period);
                    value[static_cast<size_t>(c)] += o.amplitude * (west + fx * (east - west));
                }
                south_west = south_east;
                north_west = north_east;
            }
        }
        // edge in [0, 1], noise within +-2 * noise_weight
        for (size_t c = 0; c < width; ++c) {
            const double level =
                (value[c] + 2.0 * noise_weight) / (1.0 + 4.0 * noise_weight) * 65535.0;
            out[c] = static_cast<uint16_t>(std::clamp(std::round(level), 0.0, 65535.0));
        }
    }

    // The level below which cells are nodata, for about `fraction` of them
    // (32 bits, since it may lie above the top level).
    // Per-thread histograms hold integer counts, so the sum does not depend
    // on the thread count.
    uint32_t threshold(double fraction) const {
        std::vector<uint64_t> histogram(65536, 0);
#pragma omp parallel
        {
            std::vector<uint64_t> local(65536, 0);
            std::vector<uint16_t> levels;
            std::vector<double> scratch;
#pragma omp for schedule(static)
            for (int32_t r = 0; r < rows_; ++r) {
                row(r, levels, scratch);
                for (const uint16_t level : levels)
                    ++local[level];
            }
#pragma omp critical
            for (size_t i = 0; i < local.size(); ++i)
                histogram[i] += local[i];
        }
        const double target = fraction * static_cast<double>(rows_) * static_cast<double>(cols_);
        uint64_t below = 0;
        for (uint32_t level = 0; level < 65536; ++level) {
            const uint64_t next = below + histogram[level];
            if (static_cast<double>(next) > target) {
                // The closer of "below this level" and "through this level".
                const bool through =
                    static_cast<double>(next) - target < target - static_cast<double>(below);
                return through ? level + 1 : level;
            }
            below = next;
        }
        return 65536;
    }

  private:
    static constexpr double noise_weight = 0.35;
    struct octave {
        int shift;
        double amplitude;
        uint64_t key;
    };
    int32_t rows_;
    int32_t cols_;
    std::vector<octave> octaves_;
};

// ---------------------------------------------------------------- output

struct dataset_closer {
    void operator()(GDALDataset *d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
using dataset_ptr = std::unique_ptr<GDALDataset, dataset_closer>;

// Removes the temporary file unless the write completed and was renamed.
struct temporary_file {
    std::string name;
    bool keep = false;
    ~temporary_file() {
        if (!keep) {
            std::error_code ignored;
            std::filesystem::remove(name, ignored);
        }
    }
};

// TauDEM codes indexed by the bit of the canonical code (E, SE, S, ..., NE).
constexpr std::array<int16_t, 8> taudem_codes{1, 8, 7, 6, 5, 4, 3, 2};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The output dataset, georeferenced and with its nodata value, created
// before the grid is generated so that a bad output name fails at once.
dataset_ptr create_output(const options &o, const std::string &name) {
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr)
        fail("GDAL has no GTiff driver");

    // Tiles with DEFLATE keep the file small and fast to read by blocks;
    // BigTIFF only when the file could pass 4 GiB; compression on every core.
    CPLStringList creation;
    creation.SetNameValue("TILED", "YES");
    creation.SetNameValue("BLOCKXSIZE", std::to_string(block_size).c_str());
    creation.SetNameValue("BLOCKYSIZE", std::to_string(block_size).c_str());
    creation.SetNameValue("COMPRESS", "DEFLATE");
    creation.SetNameValue("BIGTIFF", "IF_SAFER");
    creation.SetNameValue("NUM_THREADS", "ALL_CPUS");

    const bool power2 = o.enc == encoding::power2;
    CPLErrorReset();
    dataset_ptr dataset(driver->Create(name.c_str(), o.cols, o.rows, 1,
                                       power2 ? GDT_Byte : GDT_Int16, creation.List()));
    if (!dataset)
        fail("cannot create " + o.output + gdal_message());

    OGRSpatialReference srs;
    if (srs.importFromEPSG(epsg_utm_zone_46n) != OGRERR_NONE)
        fail("cannot build the coordinate system EPSG:" + std::to_string(epsg_utm_zone_46n) +
             gdal_message());
    if (dataset->SetSpatialRef(&srs) != CE_None)
        fail("cannot set the coordinate system of " + o.output + gdal_message());
    // North-up, square cells; the south edge lies at northing 1000 km.
    double transform[6] = {200000.0, cell_size, 0.0, 1000000.0 + cell_size * o.rows,
                           0.0,      -cell_size};
    if (dataset->SetGeoTransform(transform) != CE_None)
        fail("cannot set the geotransform of " + o.output + gdal_message());
    GDALRasterBand *band = dataset->GetRasterBand(1);
    if (band == nullptr)
        fail("no band 1 in " + o.output);
    if (band->SetNoDataValue(power2 ? 255.0 : -32768.0) != CE_None)
        fail("cannot set the nodata value of " + o.output + gdal_message());
    return dataset;
}

// Converts rows of canonical codes to the output's encoding, with the nodata
// mask applied, and writes them in strips of block_size rows: each strip
// fills whole tiles of the file, which are flushed before the next, and the
// converted copy stays small.
class strip_writer {
  public:
    strip_writer(const options &o, GDALDataset &dataset)
        : o_(o), band_(dataset.GetRasterBand(1)),
          strip_(static_cast<size_t>(block_size) * static_cast<size_t>(o.cols) * cell_bytes()) {
        if (band_ == nullptr)
            fail("no band 1 in " + o.output);
        if (o.nodata_fraction > 0.0) {
            mask_ = std::make_unique<nodata_mask>(o.rows, o.cols, o.seed);
            threshold_ = mask_->threshold(o.nodata_fraction);
        }
    }

    // The next `count` rows of the grid, `cols` codes each.
    void append(int32_t count, const uint8_t *codes) {
        while (count > 0) {
            const int32_t take = std::min(count, block_size - filled_);
            convert(take, codes);
            filled_ += take;
            count -= take;
            codes += static_cast<uint64_t>(take) * static_cast<uint64_t>(o_.cols);
            if (filled_ == block_size || top_ + filled_ == o_.rows)
                write_strip();
        }
    }

    uint64_t nodata_cells() const { return nodata_cells_; }

  private:
    size_t cell_bytes() const { return o_.enc == encoding::power2 ? 1 : 2; }

    // Each thread converts only the rows it is given; the count is a
    // reduction.
    void convert(int32_t count, const uint8_t *codes) {
        const bool power2 = o_.enc == encoding::power2;
        const auto width = static_cast<uint64_t>(o_.cols);
        uint64_t nodata_cells = 0;
#pragma omp parallel reduction(+ : nodata_cells)
        {
            std::vector<uint16_t> levels;
            std::vector<double> scratch;
#pragma omp for schedule(static)
            for (int32_t k = 0; k < count; ++k) {
                const int32_t r = top_ + filled_ + k;
                const uint8_t *in = codes + static_cast<uint64_t>(k) * width;
                if (mask_)
                    mask_->row(r, levels, scratch);
                for (uint64_t c = 0; c < width; ++c) {
                    const bool is_null = mask_ && levels[c] < threshold_;
                    nodata_cells += is_null ? 1 : 0;
                    const uint64_t at = static_cast<uint64_t>(filled_ + k) * width + c;
                    if (power2) {
                        strip_[at] = is_null ? uint8_t{255} : in[c];
                    } else {
                        const int16_t code =
                            is_null ? int16_t{-32768}
                                    : taudem_codes[static_cast<size_t>(std::countr_zero(in[c]))];
                        std::memcpy(strip_.data() + at * 2, &code, 2);
                    }
                }
            }
        }
        nodata_cells_ += nodata_cells;
    }

    void write_strip() {
        const GDALDataType type = o_.enc == encoding::power2 ? GDT_Byte : GDT_Int16;
        const std::string rows_text =
            "rows " + std::to_string(top_) + " to " + std::to_string(top_ + filled_ - 1);
        CPLErrorReset();
        if (band_->RasterIO(GF_Write, 0, top_, o_.cols, filled_, strip_.data(), o_.cols, filled_,
                            type, 0, 0, nullptr) != CE_None)
            fail("cannot write " + rows_text + " of " + o_.output + gdal_message());
        if (band_->FlushCache(false) != CE_None)
            fail("cannot write " + rows_text + " of " + o_.output + gdal_message());
        top_ += filled_;
        filled_ = 0;
    }

    const options &o_;
    GDALRasterBand *band_;
    std::unique_ptr<nodata_mask> mask_;
    uint32_t threshold_ = 0;
    std::vector<uint8_t> strip_;
    int32_t top_ = 0;    // first row of the strip
    int32_t filled_ = 0; // rows of the strip converted so far
    uint64_t nodata_cells_ = 0;
};

// The whole grid drained at once, then written; returns the nodata count.
uint64_t write_whole_grid(const options &o, GDALDataset &dataset) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> grid = generate_drainage(o.rows, o.cols, o.seed);
    std::fprintf(stderr, "generated %d x %d cells in %.2f s\n", o.rows, o.cols,
                 seconds_since(start));
    strip_writer writer(o, dataset);
    writer.append(o.rows, grid.data());
    return writer.nodata_cells();
}

// One band of tiles drained, then written, at a time; returns the nodata
// count.
uint64_t write_tiled_grid(const options &o, GDALDataset &dataset) {
    const auto start = std::chrono::steady_clock::now();
    const drainage_tiles tiles(o.rows, o.cols, o.seed, o.tile);
    strip_writer writer(o, dataset);
    std::vector<uint8_t> band(static_cast<uint64_t>(tiles.band_rows(0)) *
                              static_cast<uint64_t>(o.cols));
    double draining = 0.0;
    for (int32_t b = 0; b < tiles.band_count(); ++b) {
        const auto band_start = std::chrono::steady_clock::now();
        tiles.band(b, band.data());
        draining += seconds_since(band_start);
        writer.append(tiles.band_rows(b), band.data());
    }
    std::fprintf(stderr, "generated %d x %d cells in tiles of %d in %.2f s (%.2f s draining)\n",
                 o.rows, o.cols, o.tile, seconds_since(start), draining);
    return writer.nodata_cells();
}

// Closing writes the last tiles and the directory: a failure there is a
// failed write.
void close_output(const options &o, dataset_ptr dataset) {
    CPLErrorReset();
    GDALClose(GDALDataset::ToHandle(dataset.release()));
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal)
        fail("cannot complete " + o.output + gdal_message());
}

// GDAL's warnings are passed on; its failures reach the user in our own
// message, which says what was being done and quotes GDAL's text.
void report_gdal_warning(CPLErr level, CPLErrorNum, const char *message) {
    if (level == CE_Warning)
        std::fprintf(stderr, "generate_fdir: GDAL warning: %s\n", message);
}

} // namespace

int main(int argc, char **argv) {
    const options o = parse_arguments(argc, argv);
    GDALAllRegister();
    CPLSetErrorHandler(report_gdal_warning);
    try {
        // Written beside the output and renamed when complete, so a reader
        // or a cache never sees a half-written file.
        temporary_file temporary{o.output + ".partial-" + std::to_string(getpid())};
        dataset_ptr dataset = create_output(o, temporary.name);

        const auto start = std::chrono::steady_clock::now();
        const uint64_t nodata_cells =
            o.tile > 0 ? write_tiled_grid(o, *dataset) : write_whole_grid(o, *dataset);
        close_output(o, std::move(dataset));
        std::error_code error;
        std::filesystem::rename(temporary.name, o.output, error);
        if (error)
            fail("cannot rename " + temporary.name + " to " + o.output + ": " + error.message());
        temporary.keep = true;
        std::fprintf(stderr, "wrote %s, %.2f s in all", o.output.c_str(), seconds_since(start));
        if (o.nodata_fraction > 0.0)
            std::fprintf(stderr, ", %llu nodata cells (%.4f of the grid)",
                         static_cast<unsigned long long>(nodata_cells),
                         static_cast<double>(nodata_cells) /
                             (static_cast<double>(o.rows) * static_cast<double>(o.cols)));
        std::fprintf(stderr, "\n");
    } catch (const failure &f) {
        std::fprintf(stderr, "generate_fdir: %s\n", f.what());
        return 1;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "generate_fdir: out of memory for a %s of %d x %d cells\n",
                     o.tile > 0 ? "band" : "grid", o.tile > 0 ? std::min(o.tile, o.rows) : o.rows,
                     o.cols);
        return 1;
    }
    return 0;
}
