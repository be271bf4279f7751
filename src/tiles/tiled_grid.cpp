// The run of the module on tiles of a raster. Pass 1 reads the input a row of
// tiles at a time (with the ring rows above and below), converts it as the
// reader does, counts what it held and the turn check's blocks, and stores
// each tile's chain graph in a scratch file in the output's private
// directory. The computation solves the chain graphs, reads the input again
// and runs pass 3 on each tile, and writes each finished row of tiles into
// the output with its null marking and its counts.
#include "tiled_grid.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <sys/statvfs.h>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "gis.h"
#include "length_writer.h"
#include "raster.h"
#include "scratch_file.h"
#include "tile_bands.h"
#include "tile_passes.h"

namespace {

class tiled_grid final : public run_strategy {
  public:
    explicit tiled_grid(const run_plan &plan) : plan_(plan) {}
    ~tiled_grid() override {
        if (conversion_)
            free_direction_conversion(conversion_);
    }
    tiled_grid(const tiled_grid &) = delete;
    tiled_grid &operator=(const tiled_grid &) = delete;

    raster_map *read(const run_request &request, const float *row_steps,
                     input_census &census) override;
    int64_t cells() const override {
        return static_cast<int64_t>(plan_.tiles.rows) * plan_.tiles.cols;
    }
    std::optional<length_census> compute(raster_map *, const float *) override {
        passes_->solve().solve();
        return std::nullopt;
    }
    // Pass 3 reads the input again and finishes the tiles a row of tiles at
    // a time into the output: only from the input that pass 1 read.
    std::optional<length_census> write(raster_map *, const run_request &) override {
        Rast_check_unchanged(input_);
        passes_->finish_tiles(*io_);
        Rast_check_unchanged(input_);
        Rast_close(output_);
        return io_->lengths();
    }
    void report_computation() override;

  private:
    // Pass 1 on every tile, the input converted in the encoding `format`.
    void chain_in(const run_request &request, const char *format, const raster_map &like);

    run_plan plan_;
    // The step table of -m, held by the source until pass 3 has ended; pass
    // 1 already needs it.
    const float *steps_ = nullptr;
    int input_ = -1;
    int output_ = -1;
    std::unique_ptr<scratch_file> scratch_;
    direction_conversion *conversion_ = nullptr;
    std::unique_ptr<band_tiles> io_;
    std::unique_ptr<tile_passes> passes_;
};

raster_map *tiled_grid::read(const run_request &request, const float *row_steps,
                             input_census &census) {
    steps_ = row_steps;
    input_ = Rast_open_old(request.input, "");
    check_direction_type(request.input, input_);
    Cell_head region;
    Rast_get_window(&region);
    report_plan_tiles(plan_);
    output_ = Rast_open_new(request.output, FCELL_TYPE);
    scratch_ = std::make_unique<scratch_file>(Rast_open_scratch(output_), request.output);
    check_disk_room(scratch_->descriptor(), request.input, request.output, plan_.tiles.rows,
                    plan_.tiles.cols, least_output_bytes_per_cell);

    const raster_map like = reader_grid_record(region);
    chain_in(request, request.format, like);
    census.checked_format = settled_format(*conversion_);
    census.turns = io_->turns();
    const bool detected = std::strcmp(request.format, "auto") == 0;
    if (detected) {
        // Pass 1 again in the reading that wins, with fresh chain graphs.
        if (const char *winner = settle_detected_encoding(census.checked_format, census.turns)) {
            Rast_check_unchanged(input_);
            chain_in(request, winner, like);
        }
    }

    const bool marks_nulls = Rast_has_null_marking(input_) != 0;
    take_direction_census(*conversion_, nulls_are_marked(input_), census);
    census.detected = detected;
    census.marks_nulls = marks_nulls;
    return nullptr;
}

void tiled_grid::chain_in(const run_request &request, const char *format, const raster_map &like) {
    passes_.reset();
    io_.reset();
    if (conversion_)
        free_direction_conversion(conversion_);
    conversion_ = nullptr;
    conversion_ = new_request_conversion(request, format, largest_direction_value(request.input));
    io_ = std::make_unique<band_tiles>(input_, *conversion_, plan_.tiles, span{0, plan_.tiles.cols},
                                       plan_.tiles.count(), like, settled_format(*conversion_),
                                       rows_into_raster(output_, plan_.tiles.cols));
    passes_ = std::make_unique<tile_passes>(plan_.tiles, like, steps_, *scratch_, plan_.memory / 6);
    passes_->chain_tiles(*io_);
}

void tiled_grid::report_computation() {
    const solve_totals &totals = passes_->totals();
    G_verbose_message(_("Tiles: %llu chain graph nodes, %llu values across tile borders, %llu "
                        "visits of tiles (%llu pages, %llu bytes read back), %llu bytes of "
                        "scratch"),
                      static_cast<unsigned long long>(totals.nodes),
                      static_cast<unsigned long long>(totals.crossings),
                      static_cast<unsigned long long>(totals.visits),
                      static_cast<unsigned long long>(totals.loads),
                      static_cast<unsigned long long>(totals.read_bytes),
                      static_cast<unsigned long long>(totals.scratch_bytes));
}

} // namespace

// A grid too large for memory is often too large for the disk as well: the
// run ends before any work where the file system of `on_disk` has less room
// than the files beside the output take at least.
void check_disk_room(int on_disk, const char *input, const char *output, int32_t rows, int32_t cols,
                     uint64_t bytes_per_cell) {
    struct statvfs room {};
    if (fstatvfs(on_disk, &room) != 0)
        return;
    const uint64_t free_bytes = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    const uint64_t needed =
        bytes_per_cell * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    if (needed > free_bytes)
        G_fatal_error(
            _("Flow direction raster <%s> of %d rows and %d columns is computed on tiles, "
              "whose files need at least %llu bytes of disk beside <%s>, but only %llu "
              "are free there"),
            input, rows, cols, static_cast<unsigned long long>(needed), output,
            static_cast<unsigned long long>(free_bytes));
}

std::unique_ptr<run_strategy> tiled_grid_strategy(const run_plan &plan) {
    return std::make_unique<tiled_grid>(plan);
}

std::unique_ptr<run_strategy> strategy_of(const run_plan &plan, direction_source &source,
                                          length_sink &sink) {
    if (plan.layout == run_layout::tiles)
        return tiled_grid_strategy(plan);
    return whole_grid_strategy(source, sink);
}
