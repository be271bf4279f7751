// GDAL plumbing shared by the raster layer's files: one-time set-up and
// error capture (gdal_setup.cpp), the files a dataset reads and the refusal
// of special files (dataset_files.cpp), GDAL's threads (gdal_threads.cpp),
// opening for reading, the mapping of GDAL band types to cell types and the
// per-cell decoding of native values into CELLs (datasets.cpp), and RAII
// owners of datasets and option lists.
#pragma once

#include "raster.h"

#include <gdal_priv.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane_raster {

// Registers the drivers, installs the layer's error handler and bounds the
// block cache; cheap after the first call.
void ensure_gdal();

// Raises GDAL's block cache limit to at least this many bytes (never above the
// layer's ceiling), so that one strip of blocks fits.
void reserve_block_cache(std::size_t bytes);

[[noreturn]] void fail_allocation(std::size_t bytes, const char *what);

// A buffer of count elements, not initialised; a request that cannot be met
// ends the run with its size and what it was for.
template <typename T> std::unique_ptr<T[]> new_buffer(std::size_t count, const char *what) {
    try {
        return std::make_unique_for_overwrite<T[]>(count);
    } catch (const std::bad_alloc &) {
        fail_allocation(count * sizeof(T), what);
    }
}

// Text of the last GDAL failure: the calling thread's own message if it has
// one, else the last failure reported by any thread.
std::string gdal_error_text();

// Counts GDAL failures reported from any thread since construction, including
// those of GDAL's own worker threads (compression, decoding).
class gdal_failure_watch {
  public:
    gdal_failure_watch();
    bool failed() const;

  private:
    unsigned long long start_;
};

// Silences GDAL on the calling thread while it lives, for probing calls whose
// failure is expected and handled (an update open that a driver refuses).
class quiet_gdal_errors {
  public:
    quiet_gdal_errors();
    ~quiet_gdal_errors();
    quiet_gdal_errors(const quiet_gdal_errors &) = delete;
    quiet_gdal_errors &operator=(const quiet_gdal_errors &) = delete;
};

struct dataset_closer {
    void operator()(GDALDataset *dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using dataset_ptr = std::unique_ptr<GDALDataset, dataset_closer>;

struct string_list_deleter {
    void operator()(char **list) const { CSLDestroy(list); }
};
using string_list = std::unique_ptr<char *, string_list_deleter>;

// The text in lower case (ASCII), for names that GDAL matches without
// regard to case: extensions, sidecars.
std::string lowered(std::string text);

// The local file behind a name of GDAL's: the name itself, or the file that
// a virtual file system reads (/vsisubfile/OFFSET_SIZE,FILE, /vsigzip/FILE,
// /vsizip/ARCHIVE/MEMBER, /vsizip/{ARCHIVE}/MEMBER and the like); "" when
// there is none.
std::string local_file_of(const std::string &name);

// The local files that reading a dataset reads: its own, and those of the
// VRTs among them, nested up to 8 deep.
std::vector<std::string> files_read_by(GDALDataset &dataset);

// The first of `paths` that is, by identity (device and inode, whatever
// name either has), a file that reading the dataset reads; "" for none.
std::string file_read_among(const std::vector<std::string> &paths, GDALDataset &dataset);

// Whether a local path is a pipe, device or socket: opening it would block,
// reading it would change it.
bool is_special_file(const std::string &path);

// A pipe, device or socket among the files that opening the raster would
// read: the file behind its name (or behind a driver's prefix, CSV:FILE,
// GTIFF_DIR:N:FILE), or a file beside it that shares its stem
// (NAME.aux.xml, STEM.hdr); its path, or "". Scans the directory: checked
// once per raster, where it is first opened.
std::string blocking_file(const char *name);

// The same, and for a directory a file in it (a directory of shapefiles).
std::string blocking_file_in(const char *name);

// The refusal of such a file, for messages.
std::string special_file_text(const std::string &path);

// The thread count for GDAL's own work (decoding, compression) on `jobs`
// blocks that it can share out: the thread count of the run's parallel loops
// (nprocs), but no more threads than jobs or processors. 0 where GDAL is to
// choose itself (the user set GDAL_NUM_THREADS), 1 where one thread does the
// work, so that no thread pool is started.
int gdal_threads_for(long long jobs);

// True for drivers that decode the blocks of one read on several threads
// when opened with NUM_THREADS (GeoTIFF).
bool decodes_on_threads(GDALDriver &driver);

// Lets the worker threads of finished OpenMP loops go. Between two loops they
// wait for the next one by spinning, by default for hundreds of thousands of
// pause instructions (tens of milliseconds on processors whose pause is
// slow), which crowds out the main thread and GDAL's threads while they read,
// compress and write; the next loop starts its workers anew, in well under a
// millisecond. A wait policy that the user sets (OMP_WAIT_POLICY) is left
// to decide.
void release_loop_workers();

// Opens a raster dataset read-only, refusing one whose own file is a pipe,
// device or socket; null on failure (the text is in gdal_error_text()). Drivers that decode blocks
// on several threads (GeoTIFF) are given that many threads where it is above 1.
dataset_ptr open_for_reading(const char *name, int threads = 1);

// True for drivers that parse text line by line: random access into them
// rereads the file from the start, so they are read by one thread only.
bool is_line_oriented(const GDALDataset &dataset);

// The cell type of a band type; false for types that have none (complex).
bool cell_type_of(GDALDataType type, RASTER_MAP_TYPE *cell_type);

// How the nulls of a band are found: its nodata value, compared by the
// decoder, and its mask band (per-dataset mask, alpha), read beside the values.
struct null_source {
    bool has_nodata = false;
    double nodata = 0.0;            // every type but the 64-bit integers
    std::int64_t nodata_i64 = 0;    // Int64
    std::uint64_t nodata_u64 = 0;   // UInt64
    GDALRasterBand *mask = nullptr; // null when the values alone decide
};
null_source null_source_of(GDALRasterBand &band);

enum class cell_status { value, null, out_of_range };

// Decodes native values of type T into CELLs under one band's nodata value.
// A nodata value that the type cannot hold matches no cell.
template <typename T> class cell_decoder {
  public:
    // Every value of the type fits a CELL.
    static constexpr bool always_fits =
        std::is_integral_v<T> &&
        (std::is_signed_v<T> ? sizeof(T) <= sizeof(CELL) : sizeof(T) < sizeof(CELL));

    bool has_nodata() const { return has_nodata_; }
    T nodata() const { return nodata_; }

    explicit cell_decoder(const null_source &nulls) {
        if (!nulls.has_nodata)
            return;
        if constexpr (std::is_same_v<T, std::int64_t>) {
            has_nodata_ = true;
            nodata_ = nulls.nodata_i64;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            has_nodata_ = true;
            nodata_ = nulls.nodata_u64;
        } else if constexpr (std::is_floating_point_v<T>) {
            has_nodata_ = !std::isnan(nulls.nodata);
            nodata_ = static_cast<T>(nulls.nodata);
        } else {
            const double value = nulls.nodata;
            if (value >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
                value <= static_cast<double>(std::numeric_limits<T>::max()) &&
                value == std::trunc(value)) {
                has_nodata_ = true;
                nodata_ = static_cast<T>(value);
            }
        }
    }

    cell_status decode(T value, CELL *cell) const {
        if (has_nodata_ && value == nodata_)
            return cell_status::null;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(value))
                return cell_status::null;
            // Truncated toward zero, so the open interval (INT_MIN - 1, INT_MAX + 1)
            // fits; a value that truncates to INT_MIN reads as null.
            const double wide = static_cast<double>(value);
            if (!(wide > -2147483649.0 && wide < 2147483648.0))
                return cell_status::out_of_range;
            *cell = static_cast<CELL>(value);
            return cell_status::value;
        } else if constexpr ((std::is_signed_v<T> && sizeof(T) <= sizeof(CELL)) ||
                             (std::is_unsigned_v<T> && sizeof(T) < sizeof(CELL))) {
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): Int8 cells are signed
            *cell = static_cast<CELL>(value);
            return cell_status::value;
        } else if constexpr (std::is_unsigned_v<T>) {
            if (value > static_cast<T>(INT_MAX))
                return cell_status::out_of_range;
            *cell = static_cast<CELL>(value);
            return cell_status::value;
        } else {
            if (value < INT_MIN || value > INT_MAX)
                return cell_status::out_of_range;
            *cell = static_cast<CELL>(value);
            return cell_status::value;
        }
    }

  private:
    bool has_nodata_ = false;
    T nodata_{};
};

// Decodes one row of native values; a cell that the mask marks invalid is null
// whatever its value. Returns the column of a value that does not fit a CELL,
// or -1.
template <typename T>
int decode_row(const T *values, const std::uint8_t *mask, const cell_decoder<T> &decoder, int cols,
               CELL *cells) {
    if constexpr (cell_decoder<T>::always_fits) {
        // No value can be out of range: a loop without exits, which the
        // compiler vectorises.
        const bool has_nodata = decoder.has_nodata();
        const T nodata = decoder.nodata();
        for (int col = 0; col < cols; ++col)
            cells[col] =
                has_nodata && values[col] == nodata ? INT_MIN : static_cast<CELL>(values[col]);
        if (mask != nullptr)
            for (int col = 0; col < cols; ++col)
                if (mask[col] == 0)
                    cells[col] = INT_MIN;
        return -1;
    } else {
        for (int col = 0; col < cols; ++col) {
            if (mask != nullptr && mask[col] == 0) {
                cells[col] = INT_MIN;
                continue;
            }
            switch (decoder.decode(values[col], &cells[col])) {
            case cell_status::value:
                break;
            case cell_status::null:
                cells[col] = INT_MIN;
                break;
            case cell_status::out_of_range:
                return col;
            }
        }
        return -1;
    }
}

// True for a Byte band that holds signed bytes (GDAL marks them with the
// PIXELTYPE=SIGNEDBYTE image structure item).
bool holds_signed_bytes(GDALRasterBand &band);

// Calls f with a null pointer of the C++ type of a GDAL band type (for
// dispatching templated code); false for types without a cell type.
template <typename F> bool with_native_type(GDALDataType type, bool signed_bytes, F &&f) {
    switch (type) {
    case GDT_Byte:
        if (signed_bytes)
            f(static_cast<std::int8_t *>(nullptr));
        else
            f(static_cast<std::uint8_t *>(nullptr));
        return true;
    case GDT_UInt16:
        f(static_cast<std::uint16_t *>(nullptr));
        return true;
    case GDT_Int16:
        f(static_cast<std::int16_t *>(nullptr));
        return true;
    case GDT_UInt32:
        f(static_cast<std::uint32_t *>(nullptr));
        return true;
    case GDT_Int32:
        f(static_cast<std::int32_t *>(nullptr));
        return true;
    case GDT_UInt64:
        f(static_cast<std::uint64_t *>(nullptr));
        return true;
    case GDT_Int64:
        f(static_cast<std::int64_t *>(nullptr));
        return true;
    case GDT_Float32:
        f(static_cast<float *>(nullptr));
        return true;
    case GDT_Float64:
        f(static_cast<double *>(nullptr));
        return true;
    default:
        return false;
    }
}

// The value text of a native value, for messages.
template <typename T> std::string value_text(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
        return text;
    } else {
        return std::to_string(value);
    }
}

} // namespace korvane_raster
