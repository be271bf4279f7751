// Reading many rows of a raster at once as CELLs, decoded on the run's
// threads, with their range taken on the way.
//
// Rast_get_c_row reads a strip at a time on the calling thread, so a caller
// that wants the whole raster decodes it in series. Here the rows are split
// into the file's blocks (or windows of whole rows where blocks are too large
// for a task); every thread reads and decodes pieces of its own, with a GDAL
// dataset of its own, straight into the caller's cells.
#include "raster_private.h"

#include "gis.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane_raster {
namespace {

// A task reads one block straight into its thread's buffer, without GDAL's
// block cache; blocks above this size (a whole file in one strip) are read
// instead in windows of whole rows of about this size.
constexpr std::size_t task_bytes = std::size_t{4} << 20;

// A thread that joins the read costs its start, its own open of the file and
// its wait at the end: each thread gets at least a megabyte of the file.
std::size_t thread_bytes = std::size_t{1} << 20;

// A piece of the rows read: a block (block_x >= 0) or a window of whole rows.
struct cell_piece {
    int x0, y0, cols, rows;
    int block_x = -1;
    int block_y = -1;
};

// The place of a cell in row order, for the first of several cells.
struct cell_place {
    long long row = -1; // -1: none
    long long col = 0;
    bool before(long long other_row, long long other_col) const {
        return row < 0 || other_row < row || (other_row == row && other_col < col);
    }
};

// What one thread found in its pieces. Every field belongs to that thread
// until the merge, which the calling thread does once the threads are done,
// in thread order; each result is a minimum, a maximum, a sum or a first
// cell in row order, so the merge gives the same for every thread count.
struct cells_found {
    CELL min = std::numeric_limits<CELL>::max();
    CELL max = std::numeric_limits<CELL>::min();
    bool failed = false; // a read that failed: the first in piece order, its rows and GDAL's text
    long long failed_piece = -1;
    int failed_first = 0;
    int failed_last = 0;
    std::string failure;
    cell_place out_of_range; // the first value that does not fit a CELL
    std::string out_of_range_value;
    unsigned long long fractional = 0; // non-null values that are not whole
    cell_place fraction;
    double fraction_value = 0.0;
};

// Decodes one piece into the caller's cells (rows `stride` cells apart in the
// piece's buffer, `cols` apart in the cells); a cell that the mask marks
// invalid is null whatever its value. The range skips nulls and values that
// decode to the integer null, as Rast_read_range does; a value that does not
// fit a CELL ends the piece.
template <typename T>
void decode_piece(const T *values, std::size_t stride, const std::uint8_t *mask,
                  const cell_decoder<T> &decoder, const cell_piece &piece, CELL *cells,
                  std::size_t cols, cells_found &found) {
    CELL low = found.min;
    CELL high = found.max;
    for (int row = 0; row < piece.rows; ++row) {
        const T *from = values + static_cast<std::size_t>(row) * stride;
        const std::uint8_t *valid =
            mask != nullptr
                ? mask + static_cast<std::size_t>(row) * static_cast<std::size_t>(piece.cols)
                : nullptr;
        CELL *to = cells + static_cast<std::size_t>(row) * cols;
        const int bad = decode_row(from, valid, decoder, piece.cols, to);
        const int decoded = bad < 0 ? piece.cols : bad;
        if constexpr (std::is_floating_point_v<T>) {
            for (int col = 0; col < decoded; ++col) {
                if (to[col] == INT_MIN)
                    continue;
                if (from[col] != std::trunc(from[col])) {
                    found.fractional++;
                    if (found.fraction.before(piece.y0 + row, piece.x0 + col)) {
                        found.fraction = {piece.y0 + row, piece.x0 + col};
                        found.fraction_value = static_cast<double>(from[col]);
                    }
                }
                low = std::min(low, to[col]);
                high = std::max(high, to[col]);
            }
        } else {
            // Without a branch, so that the loop vectorises.
            for (int col = 0; col < decoded; ++col) {
                low = std::min(low, to[col] == INT_MIN ? INT_MAX : to[col]);
                high = std::max(high, to[col]);
            }
        }
        if (bad >= 0) {
            if (found.out_of_range.before(piece.y0 + row, piece.x0 + bad)) {
                found.out_of_range = {piece.y0 + row, piece.x0 + bad};
                found.out_of_range_value = value_text(from[bad]);
            }
            break;
        }
    }
    found.min = low;
    found.max = high;
}

void merge(cells_found &into, const cells_found &from) {
    into.min = std::min(into.min, from.min);
    into.max = std::max(into.max, from.max);
    if (from.failed && (!into.failed || from.failed_piece < into.failed_piece)) {
        into.failed = true;
        into.failed_piece = from.failed_piece;
        into.failed_first = from.failed_first;
        into.failed_last = from.failed_last;
        into.failure = from.failure;
    }
    if (from.out_of_range.row >= 0 &&
        into.out_of_range.before(from.out_of_range.row, from.out_of_range.col)) {
        into.out_of_range = from.out_of_range;
        into.out_of_range_value = from.out_of_range_value;
    }
    into.fractional += from.fractional;
    if (from.fraction.row >= 0 && into.fraction.before(from.fraction.row, from.fraction.col)) {
        into.fraction = from.fraction;
        into.fraction_value = from.fraction_value;
    }
}

// The pieces that tile the rows [first, end): the blocks they touch, cut to
// those rows, or windows of whole rows where blocks are too large for a task.
std::vector<cell_piece> pieces_of(int cols, int first, int end, int block_cols, int block_rows,
                                  std::size_t cell_bytes) {
    std::vector<cell_piece> pieces;
    const std::size_t block_bytes = static_cast<std::size_t>(std::max(block_cols, 0)) *
                                    static_cast<std::size_t>(std::max(block_rows, 0)) * cell_bytes;
    if (block_cols > 0 && block_rows > 0 && block_bytes <= task_bytes) {
        for (int block_y = first / block_rows; block_y * block_rows < end; ++block_y)
            for (int block_x = 0; block_x * block_cols < cols; ++block_x) {
                const int x0 = block_x * block_cols;
                const int y0 = std::max(first, block_y * block_rows);
                const int y1 = std::min(end, (block_y + 1) * block_rows);
                pieces.push_back(
                    {x0, y0, std::min(block_cols, cols - x0), y1 - y0, block_x, block_y});
            }
        return pieces;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * cell_bytes;
    const int window_rows = static_cast<int>(std::min<std::size_t>(
        std::max<std::size_t>(1, task_bytes / row_bytes), static_cast<std::size_t>(end - first)));
    for (int y0 = first; y0 < end; y0 += window_rows)
        pieces.push_back({0, y0, cols, std::min(window_rows, end - y0)});
    return pieces;
}

// A thread's own reading of the raster: its dataset (the first thread reads
// through the descriptor's), band, nulls and buffers.
struct piece_reader {
    const raster_descriptor &raster;
    std::size_t largest = 0; // cells of the largest piece's buffer
    dataset_ptr own;
    GDALRasterBand *band = nullptr;
    null_source nulls;
    std::unique_ptr<std::byte[]> values;
    std::unique_ptr<std::uint8_t[]> mask;

    // False, with GDAL's text in `failure`, where the raster cannot be read.
    bool start(bool first_thread, std::string &failure) {
        if (first_thread) {
            band = raster.band;
            nulls = raster.in.nulls;
        } else {
            own = open_for_reading(raster.name.c_str());
            if (!own || own->GetRasterCount() < 1) {
                failure = own ? "no band" : gdal_error_text();
                return false;
            }
            band = own->GetRasterBand(1);
            nulls = null_source_of(*band);
        }
        values = new_buffer<std::byte>(largest * raster.in.native_bytes,
                                       G_lib_text("a strip of input rows"));
        if (nulls.mask != nullptr)
            mask = new_buffer<std::uint8_t>(largest, G_lib_text("a strip of the input mask"));
        return true;
    }

    void read(const cell_piece &piece, long long task, CELL *cells, int first, cells_found &found) {
        gdal_failure_watch watch;
        const bool whole_block = piece.block_x >= 0;
        int block_cols = 0;
        int block_rows = 0;
        band->GetBlockSize(&block_cols, &block_rows);
        // A block cut to the rows asked for is read with RasterIO, as a window.
        const bool by_block =
            whole_block && piece.rows == block_rows && piece.y0 == piece.block_y * block_rows;
        CPLErr error = by_block ? band->ReadBlock(piece.block_x, piece.block_y, values.get())
                                : band->RasterIO(GF_Read, piece.x0, piece.y0, piece.cols,
                                                 piece.rows, values.get(), piece.cols, piece.rows,
                                                 raster.in.native_type, 0, 0, nullptr);
        if (error == CE_None && nulls.mask != nullptr)
            error =
                nulls.mask->RasterIO(GF_Read, piece.x0, piece.y0, piece.cols, piece.rows,
                                     mask.get(), piece.cols, piece.rows, GDT_Byte, 0, 0, nullptr);
        if (error != CE_None || watch.failed()) {
            found.failed = true;
            found.failed_piece = task;
            found.failed_first = piece.y0;
            found.failed_last = piece.y0 + piece.rows - 1;
            found.failure = gdal_error_text();
            return;
        }
        const std::size_t cols = static_cast<std::size_t>(raster.cols);
        CELL *to = cells + static_cast<std::size_t>(piece.y0 - first) * cols +
                   static_cast<std::size_t>(piece.x0);
        with_native_type(raster.in.native_type, raster.in.signed_bytes, [&]<typename T>(T *) {
            const cell_decoder<T> decoder(nulls);
            const std::size_t stride = static_cast<std::size_t>(by_block ? block_cols : piece.cols);
            decode_piece(reinterpret_cast<const T *>(values.get()), stride, mask.get(), decoder,
                         piece, to, cols, found);
        });
    }
};

} // namespace

std::size_t get_thread_share() { return thread_bytes; }

void set_thread_share(std::size_t bytes) { thread_bytes = std::max<std::size_t>(1, bytes); }

} // namespace korvane_raster

using namespace korvane_raster;

// Pieces are handed out one at a time from a shared counter; each thread
// writes only the cells of the pieces it took (pieces do not overlap), and
// its own result. The calling thread, thread 0 of the team, reports the
// progress between its pieces. Text formats are parsed from the start for
// any row, and a block too large for a task would be decoded again by every
// thread: those are read by one thread.
void Rast_read_c_rows(int descriptor, int first, int end, CELL *cells, struct Range *range,
                      struct Fractional_cells *fractions, const cell_progress &progress) {
    raster_descriptor &raster = descriptor_of(descriptor, "Rast_read_c_rows");
    if (raster.is_new || first < 0 || end < first || end > raster.rows)
        G_fatal_error(G_lib_text("Rows %d to %d are not rows of raster <%s> to read"), first,
                      end - 1, raster.name.c_str());
    int block_cols = 0;
    int block_rows = 0;
    raster.band->GetBlockSize(&block_cols, &block_rows);
    const std::size_t cell_bytes = raster.in.native_bytes;
    const std::vector<cell_piece> pieces =
        pieces_of(raster.cols, first, end, block_cols, block_rows, cell_bytes);
    const long long tasks = static_cast<long long>(pieces.size());
    const bool by_blocks = !pieces.empty() && pieces.front().block_x >= 0;
    const std::size_t read_bytes =
        static_cast<std::size_t>(raster.cols) * static_cast<std::size_t>(end - first) * cell_bytes;
    const long long shares = static_cast<long long>(
        std::min<std::size_t>(read_bytes / thread_bytes + 1, static_cast<std::size_t>(tasks)));
    const int threads = is_line_oriented(*raster.dataset) || !by_blocks
                            ? 1
                            : static_cast<int>(std::max<long long>(
                                  1, std::min<long long>(omp_get_max_threads(), shares)));
    std::size_t largest = 0;
    for (const cell_piece &piece : pieces)
        largest = std::max(largest, piece.block_x >= 0 ? static_cast<std::size_t>(block_cols) *
                                                             static_cast<std::size_t>(block_rows)
                                                       : static_cast<std::size_t>(piece.cols) *
                                                             static_cast<std::size_t>(piece.rows));

    const long long total_cells =
        static_cast<long long>(raster.cols) * static_cast<long long>(end - first);
    if (progress)
        progress(0, total_cells);
    std::atomic<long long> next_task{0};
    std::atomic<long long> done_cells{0};
    std::vector<cells_found> found(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        const int thread = omp_get_thread_num();
        cells_found &mine = found[static_cast<std::size_t>(thread)];
        piece_reader reader{raster, largest, nullptr, nullptr, {}, nullptr, nullptr};
        if (!reader.start(thread == 0, mine.failure)) {
            mine.failed = true;
            mine.failed_piece = tasks;
            mine.failed_first = first;
            mine.failed_last = end - 1;
        }
        for (long long task = next_task++; task < tasks && !mine.failed; task = next_task++) {
            const cell_piece &piece = pieces[static_cast<std::size_t>(task)];
            reader.read(piece, task, cells, first, mine);
            const long long done = done_cells += static_cast<long long>(piece.cols) * piece.rows;
            if (thread == 0 && progress)
                progress(done, total_cells);
        }
    }
    release_loop_workers();

    cells_found total;
    for (const cells_found &part : found)
        merge(total, part);
    if (total.out_of_range.row >= 0)
        G_fatal_error(
            G_lib_text("Raster <%s> holds the value %s (row %d, column %d), which does not fit a "
                       "32-bit integer cell"),
            raster.name.c_str(), total.out_of_range_value.c_str(),
            static_cast<int>(total.out_of_range.row), static_cast<int>(total.out_of_range.col));
    if (total.failed)
        G_fatal_error(G_lib_text("Unable to read rows %d to %d of raster <%s>: %s"),
                      total.failed_first, total.failed_last, raster.name.c_str(),
                      total.failure.c_str());
    range->first_time = total.max == INT_MIN ? 1 : 0;
    range->min = range->first_time != 0 ? 0 : total.min;
    range->max = range->first_time != 0 ? 0 : total.max;
    if (fractions != nullptr) {
        *fractions = Fractional_cells{};
        fractions->cells = total.fractional;
        if (total.fraction.row >= 0) {
            fractions->row = total.fraction.row;
            fractions->col = total.fraction.col;
            fractions->value = total.fraction_value;
        }
    }
}
