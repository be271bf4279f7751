// The writer of the lengths: marks the engine's null cells as toolkit
// nulls, counting the cells of each kind, writes the grid as the output
// raster with its title, unit and history, and releases the grid.
#include <algorithm>
#include <cmath>

#include "gis.h"
#include "length_writer.h"
#include "raster.h"

namespace {

// Whether the code byte of an unresolved value, the low eight bits of its
// magnitude truncated toward zero as the engine reads them, is one of the
// eight directions. A cell that the engine leaves unresolved with a
// direction is on a flow cycle; one without a direction is a cell into
// which something drains and out of which nothing does.
bool has_direction(float unresolved) {
    const float magnitude = std::fabs(unresolved);
    const uint32_t code = magnitude < 2147483648.0f ? static_cast<uint32_t>(magnitude) & 0xFFu : 0u;
    return code != 0 && (code & (code - 1)) == 0;
}

// Cells that the null marking counts at a time: a few KiB, in the cache
// when a chunk is visited again.
constexpr int32_t count_chunk = 1024;

float *row_start(const raster_map *map, int32_t row) {
    return map->cells + static_cast<uint64_t>(row) * static_cast<uint64_t>(map->cols);
}

} // namespace

length_census nullify_raster_map(raster_map *map) {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;

    // Each row belongs to the one thread that takes it, so threads write
    // disjoint cells and need no lock; the record's fields are only read.
    // An unordered comparison (NaN on either side) marks nothing. A row goes
    // by chunks: a loop without branches, which the compiler vectorises,
    // counts a chunk's cells of each kind, and only a chunk that holds null
    // cells is visited again (in the cache) to mark them. The counts are per
    // thread, summed at the end: integer sums, the same for every thread
    // count.
    uint64_t nulls = 0;
    uint64_t sources = 0;
    uint64_t unresolved = 0;
    uint64_t on_cycles = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : nulls, sources, unresolved, on_cycles)
    for (int32_t row = 0; row < rows; row++) {
        float *cells = row_start(map, row);
        const double null_value = map->null_value;
        // A cell equals the marker exactly when the marker is a float and
        // the cell equals it as a float, a test that vectorises.
        const float null_float = static_cast<float>(null_value);
        const int32_t nulls_possible = static_cast<double>(null_float) == null_value;
        for (int32_t first = 0; first < cols; first += count_chunk) {
            const int32_t end = std::min(cols, first + count_chunk);
            int32_t chunk_nulls = 0;
            int32_t chunk_sources = 0;
            int32_t chunk_unresolved = 0;
            for (int32_t col = first; col < end; col++) {
                const float value = cells[col];
                const int32_t null = nulls_possible & static_cast<int32_t>(value == null_float);
                chunk_nulls += null;
                chunk_sources += static_cast<int32_t>(value == 0.0f) & ~null;
                chunk_unresolved += static_cast<int32_t>(value < -1.0f) & ~null;
            }
            nulls += static_cast<uint64_t>(chunk_nulls);
            sources += static_cast<uint64_t>(chunk_sources);
            unresolved += static_cast<uint64_t>(chunk_unresolved);
            if (chunk_unresolved > 0)
                for (int32_t col = first; col < end; col++)
                    if (cells[col] < -1.0f && static_cast<double>(cells[col]) != null_value)
                        on_cycles += has_direction(cells[col] + 1.0f);
            if (chunk_nulls > 0)
                for (int32_t col = first; col < end; col++)
                    if (static_cast<double>(cells[col]) == null_value)
                        Rast_set_null_value(&cells[col], 1, map->map_type);
        }
    }

    length_census census;
    census.null_cells = nulls;
    census.sources = sources;
    census.resolved =
        static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) - nulls - unresolved;
    census.on_cycles = on_cycles;
    census.without_direction = unresolved - on_cycles;
    return census;
}

void write_raster_map(raster_map *map, const char *name) {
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

void free_raster_map(raster_map *map) {
    G_free(map->cells);
    G_free(map);
}

void store_output_description(const char *name, const std::string &units) {
    Rast_put_cell_title(name, _("Upstream flow length"));
    if (!units.empty())
        Rast_write_units(name, units.c_str());
    History history;
    Rast_short_history(name, "raster", &history);
    Rast_command_history(&history);
    Rast_write_history(name, &history);
    Rast_commit_new_raster(name);
}
