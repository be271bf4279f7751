// The parts of uflen-mpi, the module on a grid cut into tiles shared out over
// MPI processes (ranks) arranged as a grid: the layout of the ranks and
// their tiles, the reading of each rank's tiles, the rounds that carry chain
// values between the ranks' tiles, and the writing of the tiles into one
// raster.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <mpi.h>

#include "chain_solve.h"
#include "direction_reader.h"
#include "encoding_turns.h"
#include "length_writer.h"
#include "run_plan.h"
#include "scratch_file.h"
#include "tile_bands.h"
#include "tile_layout.h"
#include "tile_passes.h"

// The ranks as a grid of `across` by `down` ranks over the tiles, numbered
// row by row, each owning a rectangle of tiles: the rows and the columns of
// tiles are split as evenly as they go (a rank beyond the tiles owns none
// but takes part in every collective call).
struct rank_layout {
    int rank = 0;
    int ranks = 1;
    int across = 1;
    int down = 1;
    tile_layout tiles{};
    std::vector<int> row_owner; // the rank row that owns each row of tiles
    std::vector<int> col_owner; // the rank column that owns each column of tiles

    // The tiles of a rank, as spans of rows and columns of tiles.
    span tile_rows_of(int rank) const;
    span tile_cols_of(int rank) const;
    bool empty() const { return tile_rows_of(rank).empty() || tile_cols_of(rank).empty(); }
    // The own cells of a rank, as spans of rows and columns of the grid.
    span rows_of(int rank) const;
    span cols_of(int rank) const;
    int owner_of(int32_t tile) const;
    // The tiles of this rank, as tile_passes takes them.
    std::vector<uint8_t> local() const;
};

// The ranks and their tiles of the plan, for this rank.
rank_layout layout_ranks(const run_plan &plan);
// The ranks of the run for the plan: their count, those on this machine,
// and the memory each may use, the least over the machines of a machine's
// available memory shared by its ranks (collective calls).
run_processes processes_of_ranks();
// The ranks that share this machine (a collective call).
int ranks_on_this_machine();

// Returns when every rank has called it.
void wait_for_all_ranks();
// Returns when the requests are complete, pausing between the checks.
void wait_quietly(int count, MPI_Request *requests);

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

// The largest non-null value of this rank's own cells of the open raster,
// over every rank's.
int32_t largest_value_of_ranks(int descriptor, const rank_layout &layout);
// The counts of every rank's census, summed (or joined) on rank 0.
void reduce_census(input_census &census, const rank_layout &layout);
// The counts of the turn check of every rank, summed on every rank.
turn_counts sum_turns(const turn_counts &own);
// The counts of the null marking of every rank, summed on rank 0.
length_census sum_lengths(const length_census &own);

// The tiles of this rank: read a row of tiles at a time from the input's
// rows (converted, with the census and the turn check's counts of the own
// cells in pass 1), and written a row of tiles at a time, null marked and
// counted, into `finished`. `format`: the encoding that the turn check
// counts with.
std::unique_ptr<band_tiles> rank_tiles(int input, output_band::finished_rows finished,
                                       direction_conversion &conversion, const rank_layout &layout,
                                       const raster_map &like, const char *format);
// Finished rows of this rank's own columns into `finished`, the rank's file
// of its finished rows, where they lie as a grid of those columns.
output_band::finished_rows rows_into_scratch(scratch_file &finished, const rank_layout &layout);

// What the rounds of the solve took, over all ranks.
struct exchange_totals {
    int64_t rounds = 0;
    uint64_t bytes_sent = 0;
    uint64_t values_sent = 0;
};

// The solve of every rank's chain graphs, in rounds: each rank solves, sends
// the values for tiles of other ranks to their owners and takes in those it
// receives, until a round in which no rank has anything to send.
exchange_totals solve_across_ranks(chain_solve &solve, const rank_layout &layout);

// Writes the finished rows of every rank into the raster open as `output`
// on rank 0, a row of tiles at a time: rank 0 writes, the others send it
// their rows of each row of tiles, in bounded pieces.
void write_rank_tiles(const rank_layout &layout, const scratch_file &finished, int output);

// The largest peak resident size of any rank, in bytes, on rank 0.
uint64_t peak_memory_of_ranks();
