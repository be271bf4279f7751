// The solve over the ranks: rounds of a distributed readiness order. Each
// rank propagates the values over its own tiles' chain graphs as far as they
// go; the values that flow into another rank's tiles go to their owner in
// one exchange of every rank with every other; a round in which no rank has
// anything to send ends the solve.
//
// Why this gives uflen's bits: a chain graph's cell is computed once every
// upstream neighbour is final, from their values with the engine's own
// single-precision steps, whichever rank computed them and in whichever
// round they arrived; cells that never become ready (on a cycle within or
// across tiles, or downstream of one) stay unresolved, as on the whole grid.
#include <mpi.h>

#include <vector>

#include "uflen_mpi.h"

namespace {

// The values grouped by the rank that owns their tile, with their counts.
std::vector<tile_value> by_owner(const std::vector<tile_value> &values, const rank_layout &layout,
                                 std::vector<int> &counts) {
    counts.assign(static_cast<size_t>(layout.ranks), 0);
    std::vector<int> owner(values.size());
    for (size_t k = 0; k < values.size(); k++) {
        owner[k] = layout.owner_of(values[k].tile);
        counts[static_cast<size_t>(owner[k])]++;
    }
    std::vector<int> next(static_cast<size_t>(layout.ranks), 0);
    for (int r = 1; r < layout.ranks; r++)
        next[static_cast<size_t>(r)] =
            next[static_cast<size_t>(r - 1)] + counts[static_cast<size_t>(r - 1)];
    std::vector<tile_value> grouped(values.size());
    for (size_t k = 0; k < values.size(); k++)
        grouped[static_cast<size_t>(next[static_cast<size_t>(owner[k])]++)] = values[k];
    return grouped;
}

std::vector<int> offsets_of(const std::vector<int> &counts) {
    std::vector<int> offsets(counts.size(), 0);
    for (size_t r = 1; r < counts.size(); r++)
        offsets[r] = offsets[r - 1] + counts[r - 1];
    return offsets;
}

} // namespace

exchange_totals solve_across_ranks(chain_solve &solve, const rank_layout &layout) {
    MPI_Datatype value_type = MPI_DATATYPE_NULL;
    MPI_Type_contiguous(static_cast<int>(sizeof(tile_value)), MPI_BYTE, &value_type);
    MPI_Type_commit(&value_type);
    exchange_totals totals;
    std::vector<int> send_counts;
    std::vector<int> receive_counts(static_cast<size_t>(layout.ranks));
    for (;;) {
        solve.solve();
        const std::vector<tile_value> sent = solve.take_sent();
        const uint64_t outgoing = sent.size();
        uint64_t everywhere = 0;
        MPI_Allreduce(&outgoing, &everywhere, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
        if (everywhere == 0)
            break;
        totals.rounds++;
        totals.values_sent += everywhere;
        const std::vector<tile_value> grouped = by_owner(sent, layout, send_counts);
        MPI_Alltoall(send_counts.data(), 1, MPI_INT, receive_counts.data(), 1, MPI_INT,
                     MPI_COMM_WORLD);
        const std::vector<int> send_offsets = offsets_of(send_counts);
        const std::vector<int> receive_offsets = offsets_of(receive_counts);
        std::vector<tile_value> received(
            static_cast<size_t>(receive_offsets.back() + receive_counts.back()));
        MPI_Alltoallv(grouped.data(), send_counts.data(), send_offsets.data(), value_type,
                      received.data(), receive_counts.data(), receive_offsets.data(), value_type,
                      MPI_COMM_WORLD);
        solve.receive(received.data(), received.size());
    }
    MPI_Type_free(&value_type);
    totals.bytes_sent = totals.values_sent * sizeof(tile_value);
    return totals;
}
