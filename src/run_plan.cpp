// The plan of a run: the thread count, the grid's size, and the memory=
// rule that chooses the whole grid, tiles or ranks, and the tiles.
#include "run_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <omp.h>
#include <unistd.h>

#include "gis.h"
#include "run_request.h"

namespace {

// Bytes a cell of the whole grid takes in a run on the whole grid: its
// 4-byte value and what the run needs besides (measured: 4.83).
constexpr uint64_t whole_bytes_per_cell = 5;
// The longest side of a tile: larger tiles gain nothing once the bands of
// rows are long, and a tile's chain graph stays a bounded piece of work.
constexpr int32_t longest_side = 8192;
// Bytes a cell of a tile may take: its value, the node index of the chain
// graph's construction and, where every cell is a node, the graph itself.
constexpr uint64_t tile_bytes_per_cell = 32;
// Tiles a rank gets along each side of its rectangle where memory= is not
// given: enough for the passes to be spread, few enough that each tile is
// a good piece of work.
constexpr int32_t tiles_per_side = 2;

// Every own cell beside a border between two tiles may send one value
// across it, which its receiver keeps until pass 3 (16 bytes); the edges of
// the grid are no such border.
bool borders_fit(int32_t rows, int32_t cols, uint64_t memory) {
    constexpr uint64_t value_bytes = 16;
    const tile_layout layout = tiles_within(rows, cols, memory);
    const uint64_t border_cells =
        2 * (static_cast<uint64_t>(layout.down - 1) * static_cast<uint64_t>(cols) +
             static_cast<uint64_t>(layout.across - 1) * static_cast<uint64_t>(rows));
    return border_cells * value_bytes <= memory / 6;
}

// The factor `across` of `ranks` = across x down whose rank cells are
// closest to square on a grid of rows by cols.
int ranks_across(int ranks, int32_t rows, int32_t cols) {
    int best = 1;
    double best_skew = HUGE_VAL;
    for (int across = 1; across <= ranks; across++) {
        if (ranks % across != 0)
            continue;
        const int down = ranks / across;
        const double skew = std::fabs(
            std::log((static_cast<double>(cols) / across) / (static_cast<double>(rows) / down)));
        if (skew < best_skew) {
            best = across;
            best_skew = skew;
        }
    }
    return best;
}

// The side of a tile that gives each of `ranks` along a side of `cells`
// tiles_per_side tiles.
int32_t side_for(int32_t cells, int ranks) {
    const int64_t parts = static_cast<int64_t>(ranks) * tiles_per_side;
    return static_cast<int32_t>(std::clamp<int64_t>((cells + parts - 1) / parts, 1, longest_side));
}

// The thread count from nprocs=, before the grid fits it.
void set_threads(const run_request &request, const run_processes &processes, run_plan &plan) {
    if (request.nprocs == nullptr)
        return;
    if (processes.over_ranks && std::atoll(request.nprocs) == 0) {
        // No more than the processors the rank may run on (its binding).
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        const long shared = std::max(1L, cores / processes.on_this_machine);
        plan.cores = cores;
        omp_set_num_threads(static_cast<int>(std::min<long>(shared, omp_get_num_procs())));
        return;
    }
    Option nprocs{};
    nprocs.key = "nprocs";
    nprocs.answer = request.nprocs;
    G_set_omp_num_threads(&nprocs);
}

// The tiles of a grid of plan.rows by plan.cols cells within plan.memory,
// over the plan's ranks where there are several.
void lay_out_tiles(const run_request &request, run_plan &plan) {
    plan.tiles = tiles_within(plan.rows, plan.cols, plan.memory);
    if (plan.layout != run_layout::ranks)
        return;
    plan.ranks_across = ranks_across(plan.ranks, plan.rows, plan.cols);
    plan.ranks_down = plan.ranks / plan.ranks_across;
    if (request.memory != 0)
        return;
    plan.tiles = layout_tiles(
        plan.rows, plan.cols, std::min(plan.tiles.tile_rows, side_for(plan.rows, plan.ranks_down)),
        std::min(plan.tiles.tile_cols, side_for(plan.cols, plan.ranks_across)));
}

} // namespace

run_processes this_process() {
    run_processes processes;
    processes.available = G_available_memory();
    return processes;
}

run_plan plan_run(const run_request &request, direction_source &source, const length_sink &sink,
                  const run_processes &processes) {
    run_plan plan;
    plan.ranks = processes.count;
    plan.machine_ranks = processes.on_this_machine;
    set_threads(request, processes, plan);
    const grid_size size = source.open_grid(request);
    plan.rows = size.rows;
    plan.cols = size.cols;
    plan.threads = omp_get_max_threads();
    if (sink.keeps_grid() || !source.is_raster_file())
        return plan;

    const bool alone = !processes.over_ranks;
    const uint64_t memory =
        memory_within_machine(request.memory, processes.available, processes.reports);
    if (alone && fits_whole(plan.rows, plan.cols, memory))
        return plan;
    const uint64_t needed = memory_for_tiles(
        plan.rows, plan.cols, request.memory != 0 ? memory : memory / 2, processes.reports);
    if (alone && fits_whole(plan.rows, plan.cols, needed))
        return plan;
    plan.layout = alone ? run_layout::tiles : run_layout::ranks;
    plan.memory = needed;
    lay_out_tiles(request, plan);
    return plan;
}

void report_plan_threads(const run_plan &plan) {
    if (plan.layout != run_layout::ranks) {
        if (plan.threads > 1)
            G_message(_("Parallel computing using %d threads..."), plan.threads);
        else
            G_message(_("Serial computing..."));
        return;
    }
    const std::string share =
        plan.cores > 0 ? G_format_text(_(" (the %ld cores of its machine shared by the %d ranks "
                                         "there)"),
                                       plan.cores, plan.machine_ranks)
                       : std::string();
    if (plan.threads > 1)
        G_message(_("Parallel computing using %d threads in each of %d ranks%s..."), plan.threads,
                  plan.ranks, share.c_str());
    else
        G_message(_("Serial computing in each of %d ranks%s..."), plan.ranks, share.c_str());
}

void report_plan_tiles(const run_plan &plan) {
    G_message(_("Computing on %d tiles of %d x %d cells within %llu MB..."), plan.tiles.count(),
              plan.tiles.tile_rows, plan.tiles.tile_cols,
              static_cast<unsigned long long>(plan.memory >> 20));
}

bool fits_whole(int32_t rows, int32_t cols, uint64_t memory) {
    return whole_bytes_per_cell * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) <=
           memory;
}

tile_layout tiles_within(int32_t rows, int32_t cols, uint64_t memory) {
    const uint64_t third = memory / 3;
    const uint64_t band_rows = third / (2 * sizeof(float) * static_cast<uint64_t>(cols));
    const auto tile_rows = static_cast<int32_t>(
        std::clamp<uint64_t>(band_rows > 2 ? band_rows - 2 : 1, 1, longest_side));
    const uint64_t tile_cols = third / (tile_bytes_per_cell * static_cast<uint64_t>(tile_rows + 2));
    return layout_tiles(rows, cols, tile_rows,
                        static_cast<int32_t>(std::clamp<uint64_t>(tile_cols > 2 ? tile_cols - 2 : 1,
                                                                  1, longest_side)));
}

uint64_t memory_within_machine(uint64_t asked, uint64_t available, bool warn) {
    if (asked == 0)
        return available;
    if (asked > available) {
        if (warn)
            G_warning(_("memory=%llu is more than the %llu MB available: using memory=%llu"),
                      static_cast<unsigned long long>(asked >> 20),
                      static_cast<unsigned long long>(available >> 20),
                      static_cast<unsigned long long>(available >> 20));
        return available;
    }
    return asked;
}

uint64_t memory_for_tiles(int32_t rows, int32_t cols, uint64_t memory, bool warn) {
    uint64_t bound = std::max<uint64_t>(memory, 1);
    while (!borders_fit(rows, cols, bound))
        bound *= 2;
    if (bound > memory && warn)
        G_warning(_("memory=%llu is too small for tiles of a grid of %d x %d cells: the values "
                    "that cross their borders alone would take more; using memory=%llu"),
                  static_cast<unsigned long long>(memory >> 20), rows, cols,
                  static_cast<unsigned long long>(bound >> 20));
    return bound;
}
