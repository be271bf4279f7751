// The layout of the ranks over the tiles of the grid, and the few collective
// calls that the other parts of uflen-mpi share.
#include <mpi.h>

#include <algorithm>
#include <ctime>

#include <sys/resource.h>

#include "gis.h"
#include "run_plan.h"
#include "uflen_mpi.h"

namespace {

// The part `part` of `parts` of n things, split as evenly as they go.
span part_of(int32_t n, int parts, int part) {
    return {static_cast<int32_t>(static_cast<int64_t>(n) * part / parts),
            static_cast<int32_t>(static_cast<int64_t>(n) * (part + 1) / parts)};
}

std::vector<int> owners(int32_t n, int parts) {
    std::vector<int> owner(static_cast<size_t>(n));
    for (int part = 0; part < parts; part++) {
        const span mine = part_of(n, parts, part);
        for (int32_t k = mine.first; k < mine.end; k++)
            owner[static_cast<size_t>(k)] = part;
    }
    return owner;
}

} // namespace

span rank_layout::tile_rows_of(int which) const {
    return part_of(tiles.down, down, which / across);
}

span rank_layout::tile_cols_of(int which) const {
    return part_of(tiles.across, across, which % across);
}

span rank_layout::rows_of(int which) const {
    const span own = tile_rows_of(which);
    return {std::min(own.first * tiles.tile_rows, tiles.rows),
            std::min(own.end * tiles.tile_rows, tiles.rows)};
}

span rank_layout::cols_of(int which) const {
    const span own = tile_cols_of(which);
    return {std::min(own.first * tiles.tile_cols, tiles.cols),
            std::min(own.end * tiles.tile_cols, tiles.cols)};
}

int rank_layout::owner_of(int32_t tile) const {
    return row_owner[static_cast<size_t>(tile / tiles.across)] * across +
           col_owner[static_cast<size_t>(tile % tiles.across)];
}

std::vector<uint8_t> rank_layout::local() const {
    std::vector<uint8_t> mine(static_cast<size_t>(tiles.count()), 0);
    for (int32_t tile = 0; tile < tiles.count(); tile++)
        mine[static_cast<size_t>(tile)] = owner_of(tile) == rank ? 1 : 0;
    return mine;
}

rank_layout layout_ranks(const run_plan &plan) {
    rank_layout layout;
    MPI_Comm_rank(MPI_COMM_WORLD, &layout.rank);
    layout.ranks = plan.ranks;
    layout.across = plan.ranks_across;
    layout.down = plan.ranks_down;
    layout.tiles = plan.tiles;
    layout.row_owner = owners(layout.tiles.down, layout.down);
    layout.col_owner = owners(layout.tiles.across, layout.across);
    return layout;
}

int ranks_on_this_machine() {
    MPI_Comm machine = MPI_COMM_NULL;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &machine);
    int ranks = 1;
    MPI_Comm_size(machine, &ranks);
    MPI_Comm_free(&machine);
    return ranks;
}

run_processes processes_of_ranks() {
    run_processes processes;
    processes.over_ranks = true;
    MPI_Comm_size(MPI_COMM_WORLD, &processes.count);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // Every rank finds the same plan; rank 0 says it.
    processes.reports = rank == 0;
    processes.on_this_machine = ranks_on_this_machine();
    const uint64_t own = G_available_memory() / static_cast<uint64_t>(processes.on_this_machine);
    MPI_Allreduce(&own, &processes.available, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    return processes;
}

void wait_quietly(int count, MPI_Request *requests) {
    // MPI's own waits poll without pause, taking a core from the ranks and
    // the compression threads that still work on the same machine.
    constexpr timespec pause{0, 200000};
    int done = 0;
    MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
    while (done == 0) {
        nanosleep(&pause, nullptr);
        MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
    }
}

void wait_for_all_ranks() {
    MPI_Request barrier = MPI_REQUEST_NULL;
    MPI_Ibarrier(MPI_COMM_WORLD, &barrier);
    wait_quietly(1, &barrier);
}

uint64_t peak_memory_of_ranks() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux.
    const uint64_t own = static_cast<uint64_t>(usage.ru_maxrss) * 1024u;
    uint64_t largest = 0;
    MPI_Reduce(&own, &largest, 1, MPI_UINT64_T, MPI_MAX, 0, MPI_COMM_WORLD);
    return largest;
}
