// The exact range of a raster, computed in parallel over the file's blocks.
#include "raster_private.h"

#include "gis.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace korvane_raster {
namespace {

// Tasks are single blocks, read straight into the thread's buffer without
// GDAL's block cache; blocks above this size (a whole file in one strip) are
// read instead in windows of whole rows of about this size.
constexpr std::size_t task_bytes = std::size_t{4} << 20;

// A thread that joins the pass costs its start, its own open of the file and
// its wait at the end, a millisecond or more on a busy machine: each thread
// gets at least a megabyte of cells to scan.
constexpr std::size_t thread_bytes = std::size_t{1} << 20;

// One piece of the raster that a thread scans: a block, or a window of rows.
struct range_window {
    int x0, y0, cols, rows;
    int block_x = -1; // the block, or -1 for a window read with RasterIO
    int block_y = -1;
};

// What the threads found; merged under a lock, so every field belongs to the
// thread that fills it until then.
struct range_result {
    bool seen = false;
    CELL min = std::numeric_limits<CELL>::max();
    CELL max = std::numeric_limits<CELL>::min();
    bool read_failed = false;
    std::string failure;
    long long bad_task = -1; // first task (in task order) with a value out of range
    int bad_row = 0;
    int bad_col = 0;
    std::string bad_value;
    // Cells whose values are not whole numbers, and the first of them in
    // row order.
    unsigned long long fractional = 0;
    int fractional_row = -1; // -1: none
    int fractional_col = 0;
    double fractional_value = 0.0;

    bool before_fraction(int row, int col) const {
        return fractional_row < 0 || row < fractional_row ||
               (row == fractional_row && col < fractional_col);
    }
};

// Values are `stride` apart from row to row (a block's width), the mask's
// rows are the window's width apart.
// A value that is not a whole number: counted, the first in row order kept.
template <typename T> void note_fraction(T value, int row, int col, range_result &found) {
    if constexpr (std::is_floating_point_v<T>) {
        if (value == std::trunc(value))
            return;
        found.fractional++;
        if (found.before_fraction(row, col)) {
            found.fractional_row = row;
            found.fractional_col = col;
            found.fractional_value = static_cast<double>(value);
        }
    }
}

template <typename T>
void scan_window(const T *values, std::size_t stride, const std::uint8_t *mask,
                 const cell_decoder<T> &decoder, const range_window &window, long long task,
                 range_result &found) {
    for (int row = 0; row < window.rows; ++row) {
        const std::size_t offset = static_cast<std::size_t>(row) * stride;
        const std::size_t mask_offset =
            static_cast<std::size_t>(row) * static_cast<std::size_t>(window.cols);
        for (int col = 0; col < window.cols; ++col) {
            if (mask != nullptr && mask[mask_offset + col] == 0)
                continue;
            CELL cell = 0;
            const cell_status status = decoder.decode(values[offset + col], &cell);
            if (status == cell_status::null || (status == cell_status::value && cell == INT_MIN))
                continue;
            if (status == cell_status::out_of_range) {
                if (found.bad_task < 0 || task < found.bad_task) {
                    found.bad_task = task;
                    found.bad_row = window.y0 + row;
                    found.bad_col = window.x0 + col;
                    found.bad_value = value_text(values[offset + col]);
                }
                return;
            }
            note_fraction(values[offset + col], window.y0 + row, window.x0 + col, found);
            found.seen = true;
            found.min = std::min(found.min, cell);
            found.max = std::max(found.max, cell);
        }
    }
}

void merge(range_result &into, range_result &from) {
    if (from.seen) {
        into.seen = true;
        into.min = std::min(into.min, from.min);
        into.max = std::max(into.max, from.max);
    }
    if (from.read_failed && !into.read_failed) {
        into.read_failed = true;
        into.failure = std::move(from.failure);
    }
    into.fractional += from.fractional;
    if (from.fractional_row >= 0 &&
        into.before_fraction(from.fractional_row, from.fractional_col)) {
        into.fractional_row = from.fractional_row;
        into.fractional_col = from.fractional_col;
        into.fractional_value = from.fractional_value;
    }
    if (from.bad_task >= 0 && (into.bad_task < 0 || from.bad_task < into.bad_task)) {
        into.bad_task = from.bad_task;
        into.bad_row = from.bad_row;
        into.bad_col = from.bad_col;
        into.bad_value = std::move(from.bad_value);
    }
}

// The pieces that tile the raster: its blocks, or windows of whole rows where
// blocks are too large for a thread's buffer.
std::vector<range_window> windows_of(int cols, int rows, int block_cols, int block_rows,
                                     std::size_t cell_bytes) {
    std::vector<range_window> windows;
    const std::size_t block_bytes = static_cast<std::size_t>(std::max(block_cols, 0)) *
                                    static_cast<std::size_t>(std::max(block_rows, 0)) * cell_bytes;
    if (block_cols > 0 && block_rows > 0 && block_bytes <= task_bytes) {
        for (int block_y = 0; block_y * block_rows < rows; ++block_y)
            for (int block_x = 0; block_x * block_cols < cols; ++block_x) {
                const int x0 = block_x * block_cols;
                const int y0 = block_y * block_rows;
                windows.push_back({x0, y0, std::min(block_cols, cols - x0),
                                   std::min(block_rows, rows - y0), block_x, block_y});
            }
        return windows;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * cell_bytes;
    const int window_rows = static_cast<int>(
        std::min<std::size_t>(std::max<std::size_t>(1, task_bytes / row_bytes), rows));
    for (int y0 = 0; y0 < rows; y0 += window_rows)
        windows.push_back({0, y0, cols, std::min(window_rows, rows - y0)});
    return windows;
}

} // namespace
} // namespace korvane_raster

using namespace korvane_raster;

// Windows are handed out dynamically to a thread a megabyte of cells, no
// more threads than windows nor than the run has. A GDAL dataset is not to be
// shared between threads: the first thread keeps the dataset that told the
// layout, every other one opens the file on its own when it takes its first
// window. Each scans into a buffer of its own; the results are merged under
// a lock.
// Minimum and maximum do not depend on the order, so the result is the same
// for any thread count.
namespace {

// Returns false, after a warning, where the raster cannot be opened or has
// cells without a cell type.
bool scan_by_windows(const char *name, range_result &total) {
    if (const std::string blocking = blocking_file(name); !blocking.empty()) {
        G_warning(G_lib_text("Unable to open raster <%s> to read its range: %s"), name,
                  special_file_text(blocking).c_str());
        return false;
    }
    dataset_ptr dataset = open_for_reading(name);
    if (!dataset || dataset->GetRasterCount() < 1) {
        G_warning(G_lib_text("Unable to open raster <%s> to read its range: %s"), name,
                  dataset ? "no band" : gdal_error_text().c_str());
        return false;
    }
    GDALRasterBand *band = dataset->GetRasterBand(1);
    const GDALDataType native_type = band->GetRasterDataType();
    RASTER_MAP_TYPE cell_type = CELL_TYPE;
    if (!cell_type_of(native_type, &cell_type)) {
        G_warning(G_lib_text("Unable to read the range of raster <%s>: cells of type %s"), name,
                  GDALGetDataTypeName(native_type));
        return false;
    }
    const int cols = dataset->GetRasterXSize();
    const int rows = dataset->GetRasterYSize();
    const bool has_mask = null_source_of(*band).mask != nullptr;
    const bool signed_bytes = holds_signed_bytes(*band);
    int block_cols = 0;
    int block_rows = 0;
    band->GetBlockSize(&block_cols, &block_rows);
    const std::size_t cell_bytes = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(native_type));
    const std::vector<range_window> windows =
        windows_of(cols, rows, block_cols, block_rows, cell_bytes);
    const long long tasks = static_cast<long long>(windows.size());
    // Text formats are parsed from the start for any row, and blocks too
    // large for a task would be decoded again by every thread: one thread.
    const bool by_blocks = !windows.empty() && windows.front().block_x >= 0;
    const std::size_t raster_bytes =
        static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) * cell_bytes;
    const long long shares = static_cast<long long>(
        std::min<std::size_t>(raster_bytes / thread_bytes + 1, static_cast<std::size_t>(tasks)));
    const int threads = is_line_oriented(*dataset) || !by_blocks
                            ? 1
                            : static_cast<int>(std::min<long long>(omp_get_max_threads(), shares));
    const std::size_t block_cells =
        static_cast<std::size_t>(block_cols) * static_cast<std::size_t>(block_rows);
    std::size_t largest = 0;
    for (const range_window &window : windows)
        largest =
            std::max(largest, window.block_x >= 0 ? block_cells
                                                  : static_cast<std::size_t>(window.cols) *
                                                        static_cast<std::size_t>(window.rows));

#pragma omp parallel num_threads(threads)
    {
        range_result found;
        dataset_ptr own = omp_get_thread_num() == 0 ? std::move(dataset) : nullptr;
        GDALRasterBand *own_band = nullptr;
        null_source nulls;
        std::unique_ptr<std::byte[]> values;
        std::unique_ptr<std::uint8_t[]> mask;

        // Each task is one window, read and scanned by the thread that takes it.
#pragma omp for schedule(dynamic, 1)
        for (long long task = 0; task < tasks; ++task) {
            if (found.read_failed || found.bad_task >= 0)
                continue;
            if (own_band == nullptr) {
                if (!own)
                    own = open_for_reading(name);
                if (!own || own->GetRasterCount() < 1) {
                    found.read_failed = true;
                    found.failure = gdal_error_text();
                    continue;
                }
                own_band = own->GetRasterBand(1);
                nulls = null_source_of(*own_band);
                values = new_buffer<std::byte>(largest * cell_bytes,
                                               G_lib_text("a window of the range"));
                if (has_mask)
                    mask =
                        new_buffer<std::uint8_t>(largest, G_lib_text("a window of the range mask"));
            }
            const range_window &window = windows[static_cast<std::size_t>(task)];
            gdal_failure_watch watch;
            const bool whole_block = window.block_x >= 0;
            CPLErr error = whole_block
                               ? own_band->ReadBlock(window.block_x, window.block_y, values.get())
                               : own_band->RasterIO(GF_Read, window.x0, window.y0, window.cols,
                                                    window.rows, values.get(), window.cols,
                                                    window.rows, native_type, 0, 0, nullptr);
            if (error == CE_None && nulls.mask != nullptr)
                error = nulls.mask->RasterIO(GF_Read, window.x0, window.y0, window.cols,
                                             window.rows, mask.get(), window.cols, window.rows,
                                             GDT_Byte, 0, 0, nullptr);
            if (error != CE_None || watch.failed()) {
                found.read_failed = true;
                found.failure = gdal_error_text();
                continue;
            }
            with_native_type(native_type, signed_bytes, [&]<typename T>(T *) {
                const cell_decoder<T> decoder(nulls);
                const std::size_t stride =
                    static_cast<std::size_t>(whole_block ? block_cols : window.cols);
                scan_window(reinterpret_cast<const T *>(values.get()), stride, mask.get(), decoder,
                            window, task, found);
            });
        }
#pragma omp critical(korvane_raster_range)
        merge(total, found);
    }
    // The rows are read next, on this thread and GDAL's.
    release_loop_workers();
    return true;
}

// A raster open for reading whose rows all fit one strip: the strip is read
// here, once, and the rows are then taken from it. False where there is no
// such raster.
bool scan_held_strip(const char *name, range_result &total) {
    raster_descriptor *raster = open_input_named(name);
    if (raster == nullptr || raster->in.strip_rows < raster->rows)
        return false;
    input_strips &in = raster->in;
    if (!hold_strip(*raster, 0, total.failure)) {
        total.read_failed = true;
        return true;
    }
    const range_window whole{0, 0, raster->cols, raster->rows};
    with_native_type(in.native_type, in.signed_bytes, [&]<typename T>(T *) {
        const cell_decoder<T> decoder(in.nulls);
        scan_window(reinterpret_cast<const T *>(in.values.get()),
                    static_cast<std::size_t>(raster->cols), in.mask.get(), decoder, whole, 0,
                    total);
    });
    return true;
}

} // namespace

int Rast_read_range(const char *name, const char *qualifier, struct Range *range) {
    return Rast_read_range_fractions(name, qualifier, range, nullptr);
}

int Rast_read_range_fractions(const char *name, const char * /*qualifier: always empty*/,
                              struct Range *range, struct Fractional_cells *fractions) {
    range->min = 0;
    range->max = 0;
    range->first_time = 1;

    range_result total;
    if (!scan_held_strip(name, total) && !scan_by_windows(name, total))
        return -1;
    if (total.bad_task >= 0)
        G_fatal_error(
            G_lib_text("Raster <%s> holds the value %s (row %d, column %d), which does not fit a "
                       "32-bit integer cell"),
            name, total.bad_value.c_str(), total.bad_row, total.bad_col);
    if (total.read_failed) {
        G_warning(G_lib_text("Unable to read the cells of raster <%s> for its range: %s"), name,
                  total.failure.c_str());
        return -1;
    }
    if (fractions != nullptr) {
        *fractions = Fractional_cells{};
        fractions->cells = total.fractional;
        if (total.fractional_row >= 0) {
            fractions->row = total.fractional_row;
            fractions->col = total.fractional_col;
            fractions->value = total.fractional_value;
        }
    }
    if (total.seen) {
        range->min = total.min;
        range->max = total.max;
        range->first_time = 0;
    }
    return 1;
}

void Rast_get_range_min_max(const struct Range *range, CELL *min, CELL *max) {
    if (range->first_time != 0) {
        *min = INT_MIN;
        *max = INT_MIN;
        return;
    }
    *min = range->min;
    *max = range->max;
}
