// The plan of a run, decided once before its first stage and the same for
// every host: the whole grid in this process, tiles of it, or tiles shared
// out over ranks; the tiles; the memory a process may use; the thread count.
#pragma once

#include <cstdint>

#include "tile_layout.h"

struct run_request;
class direction_source;
class length_sink;

// How the stages are carried out.
enum class run_layout { whole_grid, tiles, ranks };

// The processes of a run and what their machines hold: one for uflen, the
// ranks for uflen-mpi.
struct run_processes {
    bool over_ranks = false; // uflen-mpi: tiles shared out over ranks, however many
    int count = 1;           // processes of the run
    int on_this_machine = 1; // of them, those on this process's machine
    // Bytes each process may use: what a machine has available, shared by
    // its processes, the least over the machines.
    uint64_t available = 0;
    bool reports = true; // this process says the plan's warnings and lines
};

// The one process of uflen, uflen-lfp and the Python module.
run_processes this_process();

struct run_plan {
    run_layout layout = run_layout::whole_grid;
    int32_t rows = 0; // of the whole grid
    int32_t cols = 0;
    uint64_t memory = 0; // bytes a process may use on tiles
    tile_layout tiles{}; // on tiles and over ranks
    int ranks = 1;       // the processes, over ranks as across x down
    int ranks_across = 1;
    int ranks_down = 1;
    int threads = 1; // of each process's loops
    // Over ranks at nprocs=0: the cores of a machine (0 otherwise), shared
    // by the ranks there.
    long cores = 0;
    int machine_ranks = 1;
};

// The plan: the thread count from nprocs= (over ranks at nprocs=0, the
// cores of a machine shared by its ranks; left as it stands where the
// request names none), the grid's size from the source (whose first open
// sets the current region and fits the thread count to it), then the
// memory= rule, the same for uflen and uflen-mpi: memory= (bytes; where not
// given, what is available) lowered to what a process has, with a warning;
// the whole grid where the sink keeps it or where one process holds it
// within that; else tiles within that memory (half of it where memory= is
// not given: the page cache and GDAL's share), raised with a warning where
// the values that cross the tiles' borders need more; over ranks without
// memory=, a few tiles a rank.
run_plan plan_run(const run_request &request, direction_source &source, const length_sink &sink,
                  const run_processes &processes);

// The thread count of the plan: "Parallel computing using N threads...".
void report_plan_threads(const run_plan &plan);
// The tiles of the plan: "Computing on N tiles of R x C cells within M MB...".
void report_plan_tiles(const run_plan &plan);

// Whether a grid of rows by cols cells is computed whole within `memory`
// bytes: the grid's 4 bytes a cell and the run's own needs.
bool fits_whole(int32_t rows, int32_t cols, uint64_t memory);
// Tiles for a grid of rows by cols cells within `memory` bytes: a row of
// tiles read and one written take a third of it, a tile's grid and its
// working state another.
tile_layout tiles_within(int32_t rows, int32_t cols, uint64_t memory);
// memory= (bytes; 0 where not given: what is available), lowered with a
// warning (where `warn`) to the `available` bytes.
uint64_t memory_within_machine(uint64_t asked, uint64_t available, bool warn);
// The least memory, from `memory` up, whose tiles keep the values that
// cross their borders within a sixth of it (a bound far below the grid's
// width gives thin tiles with many borders); a raised bound is said in a
// warning (where `warn`).
uint64_t memory_for_tiles(int32_t rows, int32_t cols, uint64_t memory, bool warn);
