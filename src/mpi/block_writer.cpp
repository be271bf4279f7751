// The output of uflen-mpi: the null marking of each block's own rows, and
// one raster written by rank 0 through the raster layer (with its creation
// options and its safety: private files, committed when complete) from the
// rows that every rank sends it in order, a bounded piece at a time.
#include <mpi.h>

#include <algorithm>
#include <vector>

#include "gis.h"
#include "raster.h"
#include "uflen_mpi.h"

namespace {

// Bytes of rows that one message carries at most (at least one row).
constexpr uint64_t piece_bytes = uint64_t{4} << 20;

// The own rows of a block as a grid of their own, sharing its cells.
raster_map own_rows(const raster_map &map, const block_layout &layout) {
    raster_map rows = map;
    rows.cells =
        map.cells + static_cast<uint64_t>(layout.own().first) * static_cast<uint64_t>(map.cols);
    rows.rows = layout.end_row - layout.first_row;
    return rows;
}

// Rows of the whole grid that one message carries.
int32_t rows_per_piece(int32_t cols) {
    const uint64_t row_bytes = sizeof(float) * static_cast<uint64_t>(cols);
    return static_cast<int32_t>(std::max<uint64_t>(1, piece_bytes / row_bytes));
}

// The own rows of rank `owner` from `first` to `end`, received in pieces
// and written in order.
void write_received_rows(int descriptor, int owner, int32_t first, int32_t end, int32_t rows,
                         int32_t cols, std::vector<float> &piece) {
    const int32_t per_piece = rows_per_piece(cols);
    for (int32_t start = first; start < end; start += per_piece) {
        const int32_t count = std::min(per_piece, end - start);
        MPI_Recv(piece.data(), count * cols, MPI_FLOAT, owner, 0, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        for (int32_t row = 0; row < count; row++) {
            G_percent(start + row, rows, 1);
            Rast_put_row(descriptor, piece.data() + static_cast<uint64_t>(row) * cols, FCELL_TYPE);
        }
    }
}

} // namespace

length_census nullify_block(raster_map *map, const block_layout &layout) {
    length_census own{};
    if (map) {
        raster_map rows = own_rows(*map, layout);
        own = nullify_raster_map(&rows);
    }
    uint64_t counts[5] = {own.null_cells, own.sources, own.resolved, own.on_cycles,
                          own.without_direction};
    uint64_t sums[5] = {};
    MPI_Reduce(counts, sums, 5, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    return {sums[0], sums[1], sums[2], sums[3], sums[4]};
}

void write_blocks(raster_map *map, const block_layout &layout, const char *name) {
    const int32_t cols = layout.cols;
    if (layout.rank != 0) {
        if (!map)
            return;
        // Blocking sends: each waits for rank 0 to take the piece, so no
        // more than one piece is in flight.
        const raster_map rows = own_rows(*map, layout);
        const int32_t per_piece = rows_per_piece(cols);
        for (int32_t start = 0; start < rows.rows; start += per_piece) {
            const int32_t count = std::min(per_piece, rows.rows - start);
            MPI_Send(rows.cells + static_cast<uint64_t>(start) * cols, count * cols, MPI_FLOAT, 0,
                     0, MPI_COMM_WORLD);
        }
        return;
    }

    const int descriptor = Rast_open_new(name, FCELL_TYPE);
    const raster_map own = own_rows(*map, layout);
    for (int32_t row = 0; row < own.rows; row++) {
        G_percent(row, layout.rows, 1);
        Rast_put_row(descriptor, own.cells + static_cast<uint64_t>(row) * cols, FCELL_TYPE);
    }
    std::vector<float> piece(static_cast<size_t>(rows_per_piece(cols)) * static_cast<size_t>(cols));
    for (int owner = 1; owner < layout.ranks; owner++) {
        const row_span owned = rows_of_rank(layout.rows, layout.ranks, owner);
        write_received_rows(descriptor, owner, owned.first, owned.end, layout.rows, cols, piece);
    }
    G_percent(1, 1, 1);
    Rast_close(descriptor);
}
