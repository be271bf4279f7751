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

#include <optional>
#include <vector>

#include "flow_length.h"
#include "uflen_mpi.h"

namespace {

// What goes out and comes in on one side of a block during a round.
struct border_side {
    block_side side = block_side::above;
    int neighbour = MPI_PROC_NULL;
    std::vector<border_cell> outgoing;
    int32_t outgoing_count = 0;
    std::vector<border_cell> incoming;
    int32_t incoming_count = 0;
};

border_side side_of(block_side which, int neighbour, int32_t cols) {
    border_side side;
    side.side = which;
    side.neighbour = neighbour;
    if (neighbour != MPI_PROC_NULL) {
        side.outgoing.resize(static_cast<size_t>(cols));
        side.incoming.resize(static_cast<size_t>(cols));
    }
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
    border_side above = side_of(block_side::above, layout.up, layout.cols);
    border_side below = side_of(block_side::below, layout.down, layout.cols);
    std::optional<block_engine> engine;
    if (map)
        engine.emplace(*map, layout.own(),
                       row_steps ? row_steps +
                                       steps_per_row * static_cast<int64_t>(layout.grid_first_row())
                                 : nullptr);

    exchange_totals totals;
    uint64_t sent = 0;
    for (;;) {
        for (border_side *side : {&above, &below})
            side->outgoing_count = engine && engine->pending(side->side) > 0
                                       ? engine->take_resolved(side->side, side->outgoing.data())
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
                engine->bring_in(side->side, side->incoming.data(), side->incoming_count);
    }
    if (engine)
        engine->finish();
    MPI_Reduce(&sent, &totals.bytes_sent, 1, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    return totals;
}
