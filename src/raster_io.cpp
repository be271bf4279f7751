// The grid's input and output: reading the flow direction raster into a
// grid of canonical direction codes, marking the engine's null cells as
// toolkit nulls, writing the grid as the output raster and releasing it.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "gis.h"
#include "raster.h"
#include "uflen.h"

namespace {

enum class direction_format { degree45, power2, degree, taudem, custom };

// TauDEM's encoding in the order of the canonical codes: E, SE, S, SW, W,
// NW, N, NE.
constexpr int32_t taudem_table[8] = {1, 8, 7, 6, 5, 4, 3, 2};

// How one input value becomes a grid value.
struct conversion {
    direction_format format;
    int32_t table[8]; // taudem and custom only
};

// Settles the encoding from the format word and, under "auto", from the
// range maximum; the bounds are inclusive and the first test that holds wins.
direction_format settle_format(const char *name, const char *format, CELL max)
{
    const bool detect = std::strcmp(format, "auto") == 0;
    if (std::strcmp(format, "45degree") == 0 || (detect && max <= 8)) {
        if (detect)
            G_important_message(
                "%s", _("Flow direction format assumed to be degrees CCW from East divided by 45"));
        return direction_format::degree45;
    }
    if (std::strcmp(format, "power2") == 0 || (detect && max <= 128)) {
        if (detect)
            G_important_message("%s",
                                _("Flow direction format assumed to be powers of 2 CW from East"));
        return direction_format::power2;
    }
    if (std::strcmp(format, "degree") == 0 || (detect && max <= 360)) {
        if (detect)
            G_important_message("%s", _("Flow direction format assumed to be degrees CCW from East"));
        return direction_format::degree;
    }
    if (detect)
        G_fatal_error(_("Unable to detect format of input direction map <%s>"), name);
    if (std::strcmp(format, "taudem") == 0)
        return direction_format::taudem;
    return direction_format::custom;
}

conversion settle_conversion(const char *name, const char *format, const char *encoding,
                             CELL max)
{
    conversion result{settle_format(name, format, max), {}};
    if (result.format == direction_format::taudem)
        std::memcpy(result.table, taudem_table, sizeof taudem_table);
    else if (result.format == direction_format::custom && !parse_encoding(encoding, result.table))
        G_fatal_error(_("%s: Invalid direction encoding"), encoding);
    return result;
}

// The grid value of one non-null input value.
float convert_value(const conversion &conv, CELL value)
{
    const double magnitude = std::fabs(static_cast<double>(value));
    switch (conv.format) {
    case direction_format::power2:
        return static_cast<float>(magnitude);
    case direction_format::degree45:
        return static_cast<float>(std::pow(2.0, 8.0 - magnitude));
    case direction_format::degree:
        return static_cast<float>(std::pow(2.0, 8.0 - magnitude / 45.0));
    case direction_format::taudem:
    case direction_format::custom:
        break;
    }
    return static_cast<float>(recode_encoding(value, conv.table));
}

// Input values of direction rasters are small: their conversions are
// computed once, by convert_value itself, so the per-cell work is a lookup.
constexpr CELL lookup_limit = 1024;

struct conversion_lookup {
    float values[2 * lookup_limit + 1];
};

void fill_lookup(const conversion &conv, conversion_lookup &lookup)
{
    for (CELL value = -lookup_limit; value <= lookup_limit; value++)
        lookup.values[value + lookup_limit] = convert_value(conv, value);
}

// Stores the converted value of every non-null input cell of one row; null
// cells are left as they are (0.0 from the zero-filled allocation).
void convert_row(const conversion &conv, const conversion_lookup &lookup, CELL null_cell,
                 const CELL *input, float *row, int32_t cols)
{
    for (int32_t col = 0; col < cols; col++) {
        const CELL value = input[col];
        if (value == null_cell)
            continue;
        row[col] = value >= -lookup_limit && value <= lookup_limit
                       ? lookup.values[value + lookup_limit]
                       : convert_value(conv, value);
    }
}

// Asks the kernel to back the grid with huge pages where it can (a hint: on
// failure, or where the kernel has none, the grid keeps ordinary pages).
// The engine's walks step between rows, a page apart on wide grids; with
// 4 KiB pages nearly every such step on a grid of hundreds of millions of
// cells misses the address translation cache as well as the data cache.
// Only whole huge pages inside the allocation are advised, before any of
// them is touched.
void advise_huge_pages(void *start, uint64_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge_page = uintptr_t{2} << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(huge_page - 1);
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

raster_map *allocate_grid(int32_t rows, int32_t cols, CELL null_cell, const Cell_head &region)
{
    auto *map = static_cast<raster_map *>(G_malloc(sizeof(raster_map)));
    map->map_type = FCELL_TYPE;
    map->cell_size = sizeof(FCELL);
    map->rows = rows;
    map->cols = cols;
    // The byte count is formed in 64 bits: grids may exceed 2^31 cells.
    const uint64_t bytes = map->cell_size * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    map->cells = static_cast<float *>(G_calloc(bytes, 1));
    advise_huge_pages(map->cells, bytes);
    map->null_value = static_cast<double>(null_cell);
    map->x_res = region.ew_res;
    map->y_res = region.ns_res;
    return map;
}

// The grid takes 4 bytes per cell of the region. That is known as soon as
// the raster is open, so a grid that cannot fit in memory is refused then,
// before the range is read (which scans the whole raster) and before an
// allocation that overcommit would grant and the out-of-memory killer end.
void check_grid_fits(const char *name, int32_t rows, int32_t cols)
{
    // At most 4 * (2^31 - 1)^2, which fits 64 bits.
    const uint64_t needed = sizeof(float) * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    const size_t available = G_available_memory();
    if (needed > available)
        G_fatal_error(_("Flow direction raster <%s> of %d rows and %d columns needs %llu bytes of "
                        "memory for its grid, but only %zu bytes are available"),
                      name, rows, cols, static_cast<unsigned long long>(needed), available);
}

float *row_start(const raster_map *map, int32_t row)
{
    return map->cells + static_cast<uint64_t>(row) * static_cast<uint64_t>(map->cols);
}

} // namespace

bool parse_encoding(const char *text, int32_t table[8])
{
    // Eight integers separated by single commas: white space may precede an
    // integer but not a comma, and text after the eighth integer is ignored.
    const char *cursor = text;
    for (int i = 0; i < 8; i++) {
        if (i > 0) {
            if (*cursor != ',')
                return false;
            cursor++;
        }
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(cursor, &end, 10);
        if (end == cursor || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
            return false;
        table[i] = static_cast<int32_t>(value);
        cursor = end;
    }
    return true;
}

double recode_encoding(double value, const int32_t table[8])
{
    // Truncation toward zero in double precision: the same comparison as
    // with a 32-bit integer for every input cell value, without overflow.
    const double magnitude = std::trunc(std::fabs(value));
    for (int i = 0; i < 8; i++)
        if (static_cast<double>(table[i]) == magnitude)
            return static_cast<double>(1 << i);
    return value;
}

raster_map *read_direction(const char *name, const char *format, const char *encoding)
{
    const int descriptor = Rast_open_old(name, "");
    if (Rast_get_map_type(descriptor) != CELL_TYPE)
        G_fatal_error(_("Type of flow direction raster <%s> must be CELL"), name);
    check_grid_fits(name, Rast_window_rows(), Rast_window_cols());

    Range range;
    if (Rast_read_range(name, "", &range) < 0)
        G_fatal_error(_("Unable to read range file of flow direction raster <%s>"), name);
    CELL min = 0;
    CELL max = 0;
    Rast_get_range_min_max(&range, &min, &max);
    const conversion conv = settle_conversion(name, format, encoding, max);

    const int32_t rows = Rast_window_rows();
    const int32_t cols = Rast_window_cols();
    CELL null_cell;
    Rast_set_c_null_value(&null_cell, 1);
    Cell_head region;
    Rast_get_window(&region);

    raster_map *map = allocate_grid(rows, cols, null_cell, region);
    auto *input = static_cast<CELL *>(G_malloc(sizeof(CELL) * static_cast<size_t>(cols)));
    conversion_lookup lookup;
    fill_lookup(conv, lookup);

    for (int32_t row = 0; row < rows; row++) {
        G_percent(row, rows, 1);
        Rast_get_c_row(descriptor, input, row);
        convert_row(conv, lookup, null_cell, input, row_start(map, row), cols);
    }
    G_percent(1, 1, 1);

    G_free(input);
    Rast_close(descriptor);
    return map;
}

void nullify_raster_map(raster_map *map)
{
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;

    // Each row belongs to the one thread that takes it, so threads write
    // disjoint cells and need no lock; the record's fields are only read.
    // An unordered comparison (NaN on either side) marks nothing.
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = 0; row < rows; row++) {
        float *cells = row_start(map, row);
        for (int32_t col = 0; col < cols; col++)
            if (static_cast<double>(cells[col]) == map->null_value)
                Rast_set_null_value(&cells[col], 1, map->map_type);
    }
}

void write_raster_map(raster_map *map, const char *name)
{
    const int descriptor = Rast_open_new(name, map->map_type);
    const auto *bytes = reinterpret_cast<const unsigned char *>(map->cells);
    const uint64_t row_bytes = static_cast<uint64_t>(map->cols) * map->cell_size;
    for (int32_t row = 0; row < map->rows; row++) {
        G_percent(row, map->rows, 1);
        Rast_put_row(descriptor, bytes + static_cast<uint64_t>(row) * row_bytes, map->map_type);
    }
    G_percent(1, 1, 1);
    Rast_close(descriptor);
}

void free_raster_map(raster_map *map)
{
    G_free(map->cells);
    G_free(map);
}
