// Every rank writes its part of a VRT output (rank_parts.h).
#include "rank_parts.h"

#include <mpi.h>

#include <vector>

#include "gis.h"
#include "raster.h"

namespace {

Part_window window_of(const rank_layout &layout, int rank) {
    const span rows = layout.rows_of(rank);
    const span cols = layout.cols_of(rank);
    return {rank, rows.first, cols.first, rows.end - rows.first, cols.end - cols.first};
}

bool has_tiles(const rank_layout &layout, int rank) {
    return !layout.tile_rows_of(rank).empty() && !layout.tile_cols_of(rank).empty();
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

int open_rank_part(const rank_layout &layout, const char *name, const std::string &entry) {
    if (!has_tiles(layout, layout.rank))
        return -1;
    return Rast_open_part(name, entry.c_str(), window_of(layout, layout.rank));
}

void close_parts_of_ranks(const rank_layout &layout, int part, const char *name) {
    const double start = MPI_Wtime();
    if (part >= 0)
        Rast_close_part(part);
    const double own = MPI_Wtime() - start;
    // Rank 0 has every rank's time once every part is closed.
    double slowest = 0.0;
    MPI_Request reduced = MPI_REQUEST_NULL;
    MPI_Ireduce(&own, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD, &reduced);
    wait_quietly(1, &reduced);
    if (layout.rank != 0)
        return;
    G_verbose_message(_("Parts closed and synced on every rank in %f seconds (the slowest rank)"),
                      slowest);
    Rast_finish_parts(name, part_windows(layout));
}
