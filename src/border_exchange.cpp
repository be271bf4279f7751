// The engine over blocks of rows: each rank runs the engine's passes on its
// block, then in rounds sends the values of its border cells that have just
// been resolved to the rank whose block they drain into, which resumes its
// walks from them, until a round in which no rank has anything to send.
//
// Why this gives uflen's bits: a cell's length is the largest, over the
// paths that reach it, of the path's steps added one at a time in single
// precision; rounding to nearest is monotone, so that largest value does not
// depend on the order in which cells are resolved. Every schedule that
// resolves a cell exactly when all its upstream neighbours are resolved, from
// their values with the same steps, gives the same bits. The blocks hold
// the same masks as the whole grid (the ring's direction codes go into
// them), a cell that waits for a ring cell stays unresolved until that
// cell's value arrives, and values cross a border one cell at a time, never
// as sums over several steps. Cells that no round resolves are those that
// uflen leaves unresolved: on flow cycles, or downstream of one.
#include <mpi.h>

#include <vector>

#include "uflen_mpi.h"

namespace {

// The border cells of one side of a block: those still to be resolved, and
// what goes out and comes in during a round.
struct border_side {
    int neighbour = MPI_PROC_NULL;
    int32_t row = 0;      // own border row
    int32_t ring_row = 0; // the ring row beyond it
    std::vector<border_cell> pending;
    int32_t pending_count = 0;
    std::vector<border_cell> outgoing;
    int32_t outgoing_count = 0;
    std::vector<border_cell> incoming;
    int32_t incoming_count = 0;
};

border_side side_of(raster_map *map, int neighbour, int32_t row, int32_t ring_row, int32_t drow) {
    border_side side;
    side.neighbour = neighbour;
    side.row = row;
    side.ring_row = ring_row;
    if (neighbour == MPI_PROC_NULL)
        return side;
    const size_t cols = static_cast<size_t>(map->cols);
    side.pending.resize(cols);
    side.outgoing.resize(cols);
    side.incoming.resize(cols);
    side.pending_count = block_outflows(*map, row, drow, side.pending.data());
    return side;
}

// Sends this side's outgoing cells to its neighbour and receives the
// neighbour's for this side, which comes from the opposite direction in
// the same call: `from` is the rank that sends to this rank on this side.
void swap_cells(border_side &to, border_side &from, int tag) {
    MPI_Sendrecv(&to.outgoing_count, 1, MPI_INT32_T, to.neighbour, tag, &from.incoming_count, 1,
                 MPI_INT32_T, from.neighbour, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (from.neighbour == MPI_PROC_NULL)
        from.incoming_count = 0;
    constexpr int cell_bytes = static_cast<int>(sizeof(border_cell));
    MPI_Sendrecv(to.outgoing.data(), to.outgoing_count * cell_bytes, MPI_BYTE, to.neighbour,
                 tag + 1, from.incoming.data(), from.incoming_count * cell_bytes, MPI_BYTE,
                 from.neighbour, tag + 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

} // namespace

exchange_totals compute_block(raster_map *map, const block_layout &layout, const float *row_steps) {
    const row_span own = layout.own();
    border_side above;
    border_side below;
    if (map) {
        block_pack(*map, own,
                   row_steps ? row_steps + 3 * static_cast<int64_t>(layout.grid_first_row())
                             : nullptr);
        above = side_of(map, layout.up, own.first, own.first - 1, -1);
        below = side_of(map, layout.down, own.end - 1, own.end, +1);
        block_seed(*map, own);
    }

    exchange_totals totals;
    uint64_t sent = 0;
    for (;;) {
        for (border_side *side : {&above, &below})
            side->outgoing_count =
                side->pending_count > 0
                    ? block_take_resolved(*map, side->row, side->pending.data(),
                                          side->pending_count, side->outgoing.data())
                    : 0;
        const uint64_t outgoing = static_cast<uint64_t>(above.outgoing_count) +
                                  static_cast<uint64_t>(below.outgoing_count);
        uint64_t everywhere = 0;
        MPI_Allreduce(&outgoing, &everywhere, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
        if (everywhere == 0)
            break;
        totals.rounds++;
        sent += outgoing * sizeof(border_cell);
        // Upward first (what goes to the block above arrives from the block
        // below), then downward.
        swap_cells(above, below, 0);
        swap_cells(below, above, 2);
        for (border_side *side : {&above, &below})
            if (side->incoming_count > 0)
                block_bring_in(*map, side->ring_row, side->row, side->incoming.data(),
                               side->incoming_count);
    }
    if (map)
        block_finish(*map, own);
    MPI_Reduce(&sent, &totals.bytes_sent, 1, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    return totals;
}
