// The parts of uflen-mpi, the module on a grid split into blocks of rows,
// one block per MPI process (rank): the layout of the blocks, the reading of
// each block, the rounds that carry values across the block borders and the
// writing of the blocks into one raster.
#pragma once

#include <cstdint>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "length_writer.h"

// Where this rank's block lies. The rows are split as evenly as they go
// over min(ranks, rows) ranks; ranks beyond hold no rows (and no ring) but
// take part in every collective call.
struct block_layout {
    int rank = 0;
    int ranks = 1;
    int32_t rows = 0; // the whole grid
    int32_t cols = 0;
    int32_t first_row = 0; // own rows of the whole grid, first and one past the last
    int32_t end_row = 0;
    int32_t ring_above = 0; // 1 where a block lies above, else 0
    int32_t ring_below = 0;
    int up = -1; // the rank of the block above, or MPI_PROC_NULL
    int down = -1;

    bool empty() const { return end_row == first_row; }
    // Rows of the block's grid: the own rows and the ring rows.
    int32_t grid_rows() const { return end_row - first_row + ring_above + ring_below; }
    // The row of the whole grid that is the block grid's first row.
    int32_t grid_first_row() const { return first_row - ring_above; }
    row_span own() const { return {ring_above, ring_above + end_row - first_row}; }
};

block_layout layout_blocks(int32_t rows, int32_t cols);
// The rows of the whole grid that rank `rank` of `ranks` owns.
row_span rows_of_rank(int32_t rows, int ranks, int rank);

// Returns when every rank has called it.
void wait_for_all_ranks();

// Runs `step` on rank 0 before the other ranks, for steps that every rank
// takes with the same outcome: a failure then ends the run from rank 0,
// which prints its message once, before any other rank gets there.
template <typename Step> void on_rank_zero_first(int rank, Step step) {
    if (rank == 0)
        step();
    wait_for_all_ranks();
    if (rank != 0)
        step();
}

// Lays out the blocks over the grid of the direction raster and reads this
// rank's block (own rows and ring) into a new grid of canonical direction
// codes, null (0.0) where the input is; null when the block is empty. The
// census counts the own cells of every rank, summed on rank 0.
raster_map *read_direction_block(const char *name, const char *format, const char *encoding,
                                 bool outlets, block_layout &layout, input_census &census);

// The counts of the check of "auto" against a turn of the encoding `format`
// that it settled, over the whole grid and on every rank: each rank counts
// its own rows and the blocks of 2 x 2 cells whose top row is one of them,
// with its ring row below, so each block is counted once.
turn_counts count_block_turns(const raster_map *map, const block_layout &layout,
                              const char *format);

// What the rounds of the border exchange took, over all ranks.
struct exchange_totals {
    int64_t rounds = 0;
    uint64_t bytes_sent = 0;
};

// The engine on the block, with rounds of border exchange until no rank has
// a newly resolved border cell to send. `row_steps` is the step table of
// the whole grid, or null.
exchange_totals compute_block(raster_map *map, const block_layout &layout, const float *row_steps);

// The null marking of the own rows, with the counts of every rank summed on
// rank 0.
length_census nullify_block(raster_map *map, const block_layout &layout);

// Writes the own rows of every rank into the raster `name`: rank 0 creates
// it and writes, the others send it their rows in order, in bounded pieces.
void write_blocks(raster_map *map, const block_layout &layout, const char *name);

// The largest peak resident size of any rank, in bytes, on rank 0.
uint64_t peak_memory_of_ranks();
