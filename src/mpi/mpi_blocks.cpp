// The layout of the blocks over the ranks, and the few collective calls that
// the other parts of uflen-mpi share.
#include <mpi.h>

#include <sys/resource.h>

#include "uflen_mpi.h"

row_span rows_of_rank(int32_t rows, int ranks, int rank) {
    const int64_t blocks = ranks < rows ? ranks : rows;
    if (rank >= blocks)
        return {rows, rows};
    // Formed in 64 bits: rows times ranks may exceed 2^31.
    return {static_cast<int32_t>(rows * static_cast<int64_t>(rank) / blocks),
            static_cast<int32_t>(rows * static_cast<int64_t>(rank + 1) / blocks)};
}

block_layout layout_blocks(int32_t rows, int32_t cols) {
    block_layout layout;
    MPI_Comm_rank(MPI_COMM_WORLD, &layout.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &layout.ranks);
    layout.rows = rows;
    layout.cols = cols;
    const row_span own = rows_of_rank(rows, layout.ranks, layout.rank);
    layout.first_row = own.first;
    layout.end_row = own.end;
    layout.up = MPI_PROC_NULL;
    layout.down = MPI_PROC_NULL;
    if (layout.empty())
        return layout;
    if (layout.rank > 0) {
        layout.ring_above = 1;
        layout.up = layout.rank - 1;
    }
    if (layout.end_row < rows) {
        layout.ring_below = 1;
        layout.down = layout.rank + 1;
    }
    return layout;
}

void wait_for_all_ranks() { MPI_Barrier(MPI_COMM_WORLD); }

uint64_t peak_memory_of_ranks() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux.
    const uint64_t own = static_cast<uint64_t>(usage.ru_maxrss) * 1024u;
    uint64_t largest = 0;
    MPI_Reduce(&own, &largest, 1, MPI_UINT64_T, MPI_MAX, 0, MPI_COMM_WORLD);
    return largest;
}
