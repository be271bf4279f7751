// Reading and writing rows through strip buffers, and the null values.
//
// Callers go row by row, but GDAL decodes and encodes blocks on several
// threads only when it is handed many blocks at once. So rows are read and
// written a strip at a time: a whole number of block rows of the file, or a
// bounded number of rows where blocks are a single row or very tall.
#include "raster_private.h"

#include "gis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

// One block row of a tiled file is enough for GDAL to keep every processor
// busy; the target only gathers several short blocks (strips of a few rows).
strip_limits limits{std::size_t{4} << 20, std::size_t{32} << 20};

int rows_per_strip(int block_rows, std::size_t row_bytes, int rows) {
    const std::size_t block_row_bytes = static_cast<std::size_t>(block_rows) * row_bytes;
    std::size_t strip_rows = 0;
    if (block_rows <= 0 || block_row_bytes > limits.cap_bytes) {
        strip_rows = std::max<std::size_t>(1, limits.cap_bytes / row_bytes);
    } else {
        const std::size_t block_rows_per_strip =
            std::max<std::size_t>(1, limits.target_bytes / block_row_bytes);
        strip_rows = block_rows_per_strip * static_cast<std::size_t>(block_rows);
    }
    return static_cast<int>(std::min<std::size_t>(strip_rows, static_cast<std::size_t>(rows)));
}

// The rows [first, end) of the strip that holds the given row: whole strips,
// cut to the rows a reader asked for where it asked for some.
void strip_extent(const raster_descriptor &raster, int row, int &first, int &end) {
    const input_strips &in = raster.in;
    first = row / in.strip_rows * in.strip_rows;
    end = std::min(first + in.strip_rows, raster.rows);
    if (row >= in.window_first && row < in.window_end) {
        first = std::max(first, in.window_first);
        end = std::min(end, in.window_end);
    }
}

// Reads the strip that holds the given row; a failure ends the run.
void load_strip(raster_descriptor &raster, int row) {
    std::string failure;
    if (!hold_strip(raster, row, failure)) {
        int first = 0;
        int end = 0;
        strip_extent(raster, row, first, end);
        const int count = end - first;
        G_fatal_error(G_lib_text("Unable to read rows %d to %d of raster <%s>: %s"), first,
                      first + count - 1, raster.name.c_str(), failure.c_str());
    }
}

// Where a cell of the current strip lives: row by row, or block by block.
std::byte *strip_row_part(output_strips &out, int cols, int row, int block_x) {
    const int local = row - out.first_row;
    if (!out.by_blocks)
        return out.values.get() +
               static_cast<std::size_t>(local) * static_cast<std::size_t>(cols) * out.cell_bytes;
    const std::size_t block_cells =
        static_cast<std::size_t>(out.block_cols) * static_cast<std::size_t>(out.block_rows);
    const std::size_t block =
        static_cast<std::size_t>(local / out.block_rows) * out.blocks_across + block_x;
    const std::size_t in_block = static_cast<std::size_t>(local % out.block_rows) * out.block_cols;
    return out.values.get() + (block * block_cells + in_block) * out.cell_bytes;
}

// Blocks of the last block column reach beyond the last column; those cells
// are written too, as nulls, so that the file is the same from run to run.
// Rows never write them, so they stay null in every strip; every other cell
// of the strip is written by a row before the strip goes out (rows below the
// raster as null rows), and is not filled here.
void null_right_padding(output_strips &out, int cols, RASTER_MAP_TYPE type) {
    const int last_x = out.blocks_across - 1;
    const int width = cols - last_x * out.block_cols;
    if (width == out.block_cols)
        return;
    for (int local = 0; local < out.strip_rows; ++local)
        Rast_set_null_value(strip_row_part(out, cols, out.first_row + local, last_x) +
                                static_cast<std::size_t>(width) * out.cell_bytes,
                            static_cast<std::size_t>(out.block_cols - width), type);
}

// A row of floating-point cells of type T with its NaN nulls as the
// format's numeric null, in out.nulled. Returns the column of a value that
// is the numeric null itself, which would read back as null, or -1.
template <typename T> int replace_nulls(output_strips &out, int cols, const std::byte *cells) {
    const T *from = reinterpret_cast<const T *>(cells);
    T *to = reinterpret_cast<T *>(out.nulled.get());
    const T null_value = static_cast<T>(out.float_null);
    int clash = -1;
    for (int col = 0; col < cols; ++col) {
        if (from[col] == null_value && clash < 0)
            clash = col;
        to[col] = std::isnan(from[col]) ? null_value : from[col];
    }
    return clash;
}

// The row as the file stores it: floating-point nulls as the format's
// numeric null where it has one. `clash` gets the column of a value that is
// that null itself, or -1.
const std::byte *stored_row(output_strips &out, int cols, const std::byte *cells, int &clash) {
    clash = -1;
    if (!out.nulled)
        return cells;
    clash = out.type == GDT_Float32 ? replace_nulls<FCELL>(out, cols, cells)
                                    : replace_nulls<DCELL>(out, cols, cells);
    return out.nulled.get();
}

// Copies one row of cells of the raster's type into the strip.
void store_row(output_strips &out, int cols, int row, const std::byte *cells) {
    if (!out.by_blocks) {
        std::memcpy(strip_row_part(out, cols, row, 0), cells,
                    static_cast<std::size_t>(cols) * out.cell_bytes);
        return;
    }
    for (int block_x = 0; block_x < out.blocks_across; ++block_x) {
        const int first_col = block_x * out.block_cols;
        const int width = std::min(out.block_cols, cols - first_col);
        std::memcpy(strip_row_part(out, cols, row, block_x),
                    cells + static_cast<std::size_t>(first_col) * out.cell_bytes,
                    static_cast<std::size_t>(width) * out.cell_bytes);
    }
}

// Hands the strip gathered so far to GDAL. Block by block: each block is
// compressed on the driver's threads while the caller fills the next strip.
// Else through GDAL's block cache, flushed at once so that the cache holds at
// most one strip.
void write_strip(raster_descriptor &raster) {
    output_strips &out = raster.out;
    const int count = out.next_row - out.first_row;
    if (count <= 0)
        return;
    gdal_failure_watch watch;
    CPLErr error = CE_None;
    if (out.by_blocks) {
        const int block_rows_held = (count + out.block_rows - 1) / out.block_rows;
        const int first_block_y = out.first_row / out.block_rows;
        for (int block_y = 0; block_y < block_rows_held && error == CE_None; ++block_y)
            for (int block_x = 0; block_x < out.blocks_across && error == CE_None; ++block_x)
                error = raster.band->WriteBlock(
                    block_x, first_block_y + block_y,
                    strip_row_part(out, raster.cols, out.first_row + block_y * out.block_rows,
                                   block_x));
    } else {
        error =
            raster.band->RasterIO(GF_Write, 0, out.first_row, raster.cols, count, out.values.get(),
                                  raster.cols, count, out.type, 0, 0, nullptr);
        if (error == CE_None)
            error = raster.band->FlushCache(false);
    }
    if (error != CE_None || watch.failed())
        G_fatal_error(G_lib_text("Unable to write rows %d to %d of raster <%s>: %s"), out.first_row,
                      out.first_row + count - 1, raster.name.c_str(), gdal_error_text().c_str());
    out.first_row = out.next_row;
    out.writeback.start();
}

template <typename T> constexpr T null_of() {
    if constexpr (std::is_floating_point_v<T>)
        return std::numeric_limits<T>::quiet_NaN();
    else
        return INT_MIN;
}

template <typename T> bool is_null(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return std::isnan(value);
    else
        return value == INT_MIN;
}

// Converts a row between cell types, nulls to nulls. Returns the column of a
// floating-point value that does not fit a CELL, or -1.
template <typename From, typename To> int convert_row(const From *from, To *to, int cols) {
    for (int col = 0; col < cols; ++col) {
        const From value = from[col];
        if (is_null(value)) {
            to[col] = null_of<To>();
        } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
            const double wide = static_cast<double>(value);
            if (!(wide > -2147483649.0 && wide < 2147483648.0))
                return col;
            to[col] = static_cast<To>(value);
        } else {
            to[col] = static_cast<To>(value);
        }
    }
    return -1;
}

template <typename From>
int convert_row_to(const From *from, void *to, GDALDataType to_type, int cols) {
    switch (to_type) {
    case GDT_Int32:
        return convert_row(from, static_cast<CELL *>(to), cols);
    case GDT_Float32:
        return convert_row(from, static_cast<FCELL *>(to), cols);
    default:
        return convert_row(from, static_cast<DCELL *>(to), cols);
    }
}

GDALDataType gdal_type_of(RASTER_MAP_TYPE type) {
    switch (type) {
    case CELL_TYPE:
        return GDT_Int32;
    case FCELL_TYPE:
        return GDT_Float32;
    default:
        return GDT_Float64;
    }
}

} // namespace

bool hold_strip(raster_descriptor &raster, int row, std::string &failure) {
    input_strips &in = raster.in;
    int first = 0;
    int end = 0;
    strip_extent(raster, row, first, end);
    const int count = end - first;
    if (in.first_row == first && in.held_rows == count)
        return true;
    in.first_row = -1; // nothing valid if a read below fails
    gdal_failure_watch watch;
    CPLErr error = raster.band->RasterIO(GF_Read, 0, first, raster.cols, count, in.values.get(),
                                         raster.cols, count, in.native_type, 0, 0, nullptr);
    if (error == CE_None && in.mask)
        error = in.nulls.mask->RasterIO(GF_Read, 0, first, raster.cols, count, in.mask.get(),
                                        raster.cols, count, GDT_Byte, 0, 0, nullptr);
    if (error != CE_None || watch.failed()) {
        failure = gdal_error_text();
        return false;
    }
    in.first_row = first;
    in.held_rows = count;
    return true;
}

strip_limits get_strip_limits() { return limits; }

void set_strip_limits(strip_limits new_limits) { limits = new_limits; }

void prepare_input_strips(raster_descriptor &raster) {
    input_strips &in = raster.in;
    int block_cols = 0;
    int block_rows = 0;
    raster.band->GetBlockSize(&block_cols, &block_rows);
    const std::size_t cols = static_cast<std::size_t>(raster.cols);
    const std::size_t row_bytes = cols * (in.native_bytes + (in.nulls.mask != nullptr ? 1 : 0));
    in.strip_rows = rows_per_strip(block_rows, row_bytes, raster.rows);
    const std::size_t cells = cols * static_cast<std::size_t>(in.strip_rows);
    in.values = new_buffer<std::byte>(cells * in.native_bytes, G_lib_text("a strip of input rows"));
    if (in.nulls.mask != nullptr)
        in.mask = new_buffer<std::uint8_t>(cells, G_lib_text("a strip of the input mask"));
    // GDAL decodes through its block cache, which may be much smaller than a
    // strip; but a strip shorter than a block must find that block still
    // cached when the next strip needs it.
    if (in.strip_rows < block_rows)
        reserve_block_cache(static_cast<std::size_t>(block_rows) * row_bytes +
                            (std::size_t{4} << 20));
}

long long blocks_per_strip(const raster_descriptor &raster) {
    int block_cols = 0;
    int block_rows = 0;
    raster.band->GetBlockSize(&block_cols, &block_rows);
    if (block_cols <= 0 || block_rows <= 0)
        return 1;
    const long long across = (raster.cols + block_cols - 1) / block_cols;
    const long long down = (raster.in.strip_rows + block_rows - 1) / block_rows;
    return across * down;
}

void prepare_output_strips(raster_descriptor &raster) {
    output_strips &out = raster.out;
    out.type = gdal_type_of(raster.map_type);
    out.cell_bytes = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(out.type));
    int block_cols = 0;
    int block_rows = 0;
    raster.band->GetBlockSize(&block_cols, &block_rows);
    const std::size_t row_bytes = static_cast<std::size_t>(raster.cols) * out.cell_bytes;
    const bool geotiff =
        std::strcmp(raster.band->GetDataset()->GetDriver()->GetDescription(), "GTiff") == 0;
    // Block by block, a row takes the whole width of its blocks, padding
    // beyond the last column included: a raster of one column in blocks
    // of 256 x 256 takes 256 cells a row, and strips are sized by that.
    const std::size_t padded_row_bytes =
        block_cols > 0 ? static_cast<std::size_t>((raster.cols + block_cols - 1) / block_cols) *
                             static_cast<std::size_t>(block_cols) * out.cell_bytes
                       : row_bytes;
    const std::size_t block_row_bytes =
        static_cast<std::size_t>(std::max(block_rows, 1)) * padded_row_bytes;
    out.by_blocks =
        geotiff && block_cols > 0 && block_rows > 0 && block_row_bytes <= limits.cap_bytes;
    out.strip_rows =
        rows_per_strip(block_rows, out.by_blocks ? padded_row_bytes : row_bytes, raster.rows);
    std::size_t strip_bytes = row_bytes * static_cast<std::size_t>(out.strip_rows);
    if (out.by_blocks) {
        // Whole blocks, the padding beyond the last column and row included.
        out.block_cols = block_cols;
        out.block_rows = block_rows;
        out.blocks_across = (raster.cols + block_cols - 1) / block_cols;
        const int strip_block_rows = (out.strip_rows + block_rows - 1) / block_rows;
        out.strip_rows = strip_block_rows * block_rows;
        strip_bytes = static_cast<std::size_t>(strip_block_rows) *
                      static_cast<std::size_t>(out.blocks_across) *
                      static_cast<std::size_t>(block_cols) * static_cast<std::size_t>(block_rows) *
                      out.cell_bytes;
    } else {
        // The blocks of one strip stay in the cache until the strip is flushed.
        reserve_block_cache(strip_bytes + (std::size_t{4} << 20));
    }
    out.values = new_buffer<std::byte>(strip_bytes, G_lib_text("a strip of output rows"));
    if (out.by_blocks)
        null_right_padding(out, raster.cols, raster.map_type);
    out.converted = new_buffer<std::byte>(row_bytes, G_lib_text("an output row"));
    if (out.type != GDT_Int32 && !std::isnan(out.float_null))
        out.nulled = new_buffer<std::byte>(row_bytes, G_lib_text("an output row"));
}

void write_remaining_rows(raster_descriptor &raster) {
    output_strips &out = raster.out;
    Rast_set_null_value(out.converted.get(), static_cast<std::size_t>(raster.cols),
                        raster.map_type);
    int clash = -1;
    const std::byte *nulls = stored_row(out, raster.cols, out.converted.get(), clash);
    // Rows never written are null.
    while (out.next_row < raster.rows) {
        store_row(out, raster.cols, out.next_row, nulls);
        if (++out.next_row - out.first_row == out.strip_rows)
            write_strip(raster);
    }
    if (out.next_row == out.first_row)
        return;
    // The last strip; the padding rows of its blocks below the raster are null.
    if (out.by_blocks) {
        const int held = out.next_row - out.first_row;
        const int padded = (held + out.block_rows - 1) / out.block_rows * out.block_rows;
        for (int local = held; local < padded; ++local)
            store_row(out, raster.cols, out.first_row + local, nulls);
    }
    write_strip(raster);
}

} // namespace korvane_raster

using namespace korvane_raster;

void Rast_get_c_row(int descriptor, CELL *cells, int row) {
    raster_descriptor &raster = descriptor_of(descriptor, "Rast_get_c_row");
    if (raster.is_new)
        G_fatal_error(G_lib_text("Raster <%s> is open for writing, not reading"),
                      raster.name.c_str());
    if (row < 0 || row >= raster.rows)
        G_fatal_error(G_lib_text("Row %d is outside raster <%s> (%d rows)"), row,
                      raster.name.c_str(), raster.rows);

    input_strips &in = raster.in;
    if (in.first_row < 0 || row < in.first_row || row >= in.first_row + in.held_rows)
        load_strip(raster, row);

    const std::size_t offset =
        static_cast<std::size_t>(row - in.first_row) * static_cast<std::size_t>(raster.cols);
    const std::uint8_t *mask = in.mask ? in.mask.get() + offset : nullptr;
    int bad_col = -1;
    std::string bad_value;
    with_native_type(in.native_type, in.signed_bytes, [&]<typename T>(T *) {
        const T *values = reinterpret_cast<const T *>(in.values.get()) + offset;
        const cell_decoder<T> decoder(in.nulls);
        bad_col = decode_row(values, mask, decoder, raster.cols, cells);
        if (bad_col >= 0)
            bad_value = value_text(values[bad_col]);
    });
    if (bad_col >= 0)
        G_fatal_error(
            G_lib_text("Raster <%s> holds the value %s (row %d, column %d), which does not fit a "
                       "32-bit integer cell"),
            raster.name.c_str(), bad_value.c_str(), row, bad_col);
}

void Rast_put_row(int descriptor, const void *cells, RASTER_MAP_TYPE type) {
    raster_descriptor &raster = descriptor_of(descriptor, "Rast_put_row");
    if (!raster.is_new)
        G_fatal_error(G_lib_text("Raster <%s> is open for reading, not writing"),
                      raster.name.c_str());
    output_strips &out = raster.out;
    if (out.next_row >= raster.rows)
        G_fatal_error(G_lib_text("Raster <%s> has %d rows: no row left to write"),
                      raster.name.c_str(), raster.rows);

    const std::byte *row = static_cast<const std::byte *>(cells);
    int bad_col = -1;
    if (type != raster.map_type) {
        void *converted = out.converted.get();
        if (type == CELL_TYPE)
            bad_col =
                convert_row_to(static_cast<const CELL *>(cells), converted, out.type, raster.cols);
        else if (type == FCELL_TYPE)
            bad_col =
                convert_row_to(static_cast<const FCELL *>(cells), converted, out.type, raster.cols);
        else if (type == DCELL_TYPE)
            bad_col =
                convert_row_to(static_cast<const DCELL *>(cells), converted, out.type, raster.cols);
        else
            G_fatal_error(G_lib_text("Rast_put_row: %d is not a cell type"), type);
        row = out.converted.get();
    }
    if (bad_col >= 0)
        G_fatal_error(
            G_lib_text(
                "Row %d of raster <%s> holds a value at column %d that does not fit a 32-bit "
                "integer cell"),
            out.next_row, raster.name.c_str(), bad_col);

    int clash = -1;
    row = stored_row(out, raster.cols, row, clash);
    if (clash >= 0)
        G_fatal_error(G_lib_text("Row %d of raster <%s> holds the value %g at column %d, which its "
                                 "format stores only for null cells"),
                      out.next_row, raster.name.c_str(), out.float_null, clash);
    store_row(out, raster.cols, out.next_row, row);
    if (++out.next_row - out.first_row == out.strip_rows)
        write_strip(raster);
}

int Rast_has_null_marking(int descriptor) {
    const null_source &nulls = descriptor_of(descriptor, "Rast_has_null_marking").in.nulls;
    return nulls.has_nodata || nulls.mask != nullptr;
}

void Rast_set_c_null_value(CELL *cells, size_t count) { std::fill(cells, cells + count, INT_MIN); }

// Writes only the given cells: callers use it from several threads at once on
// cells of their own.
void Rast_set_null_value(void *cells, size_t count, RASTER_MAP_TYPE type) {
    switch (type) {
    case CELL_TYPE:
        Rast_set_c_null_value(static_cast<CELL *>(cells), count);
        break;
    case FCELL_TYPE: {
        FCELL *values = static_cast<FCELL *>(cells);
        std::fill(values, values + count, std::numeric_limits<FCELL>::quiet_NaN());
        break;
    }
    case DCELL_TYPE: {
        DCELL *values = static_cast<DCELL *>(cells);
        std::fill(values, values + count, std::numeric_limits<DCELL>::quiet_NaN());
        break;
    }
    default:
        G_fatal_error(G_lib_text("Rast_set_null_value: %d is not a cell type"), type);
    }
}
