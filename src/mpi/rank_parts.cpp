// Every rank writes its part of a VRT output (rank_parts.h).
#include "rank_parts.h"

#include <mpi.h>

#include <algorithm>

#include "gis.h"
#include "raster.h"

namespace {

// Rows read from the finished rows at a time: about this many bytes, at
// least one row.
constexpr uint64_t strip_bytes = uint64_t{8} << 20;

Part_window window_of(const rank_layout &layout, int rank) {
    const span rows = layout.rows_of(rank);
    const span cols = layout.cols_of(rank);
    return {rank, rows.first, cols.first, rows.end - rows.first, cols.end - cols.first};
}

bool has_tiles(const rank_layout &layout, int rank) {
    return !layout.tile_rows_of(rank).empty() && !layout.tile_cols_of(rank).empty();
}

// Writes this rank's finished rows, if it has tiles, as its part, and
// closes the part.
void write_rank_part(const rank_layout &layout, int finished, const char *name,
                     const std::string &entry) {
    if (!has_tiles(layout, layout.rank))
        return;
    const Part_window window = window_of(layout, layout.rank);
    const int part = Rast_open_part(name, entry.c_str(), window);
    const uint64_t row_bytes = sizeof(float) * static_cast<uint64_t>(window.cols);
    const int32_t per_strip =
        static_cast<int32_t>(std::clamp<uint64_t>(strip_bytes / row_bytes, 1, window.rows));
    std::vector<float> strip(static_cast<size_t>(per_strip) * static_cast<size_t>(window.cols));
    for (int32_t first = 0; first < window.rows; first += per_strip) {
        const int32_t count = std::min(per_strip, window.rows - first);
        read_scratch(finished, strip.data(), row_bytes * static_cast<uint64_t>(count),
                     row_bytes * static_cast<uint64_t>(first), name);
        for (int32_t row = 0; row < count; row++) {
            G_percent(first + row, window.rows, 1);
            Rast_put_row(part,
                         strip.data() + static_cast<size_t>(row) * static_cast<size_t>(window.cols),
                         FCELL_TYPE);
        }
    }
    G_percent(1, 1, 1);
    Rast_close_part(part);
}

// The parts of the output: one for each rank with tiles, numbered by rank,
// over the rank's own cells.
std::vector<Part_window> part_windows(const rank_layout &layout) {
    std::vector<Part_window> windows;
    for (int rank = 0; rank < layout.ranks; rank++)
        if (has_tiles(layout, rank))
            windows.push_back(window_of(layout, rank));
    return windows;
}

} // namespace

std::string share_parts_directory(const std::string &entry) {
    int length = static_cast<int>(entry.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::string shared = entry;
    shared.resize(static_cast<size_t>(length));
    MPI_Bcast(shared.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    return shared;
}

void write_parts_of_ranks(const rank_layout &layout, int finished, const char *name,
                          const std::string &entry) {
    const double start = MPI_Wtime();
    write_rank_part(layout, finished, name, entry);
    const double own = MPI_Wtime() - start;
    // Rank 0 has every rank's time once every part is closed.
    double slowest = 0.0;
    MPI_Request reduced = MPI_REQUEST_NULL;
    MPI_Ireduce(&own, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD, &reduced);
    wait_quietly(1, &reduced);
    if (layout.rank != 0)
        return;
    G_verbose_message(_("Parts written on every rank at once in %f seconds (the slowest rank)"),
                      slowest);
    Rast_finish_parts(name, part_windows(layout));
}
