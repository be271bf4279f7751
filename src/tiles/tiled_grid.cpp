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
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "raster.h"
#include "scratch_file.h"
#include "tile_bands.h"
#include "tile_passes.h"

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

class tiled_grid final : public run_strategy {
  public:
    explicit tiled_grid(uint64_t memory) : memory_(memory) {}
    ~tiled_grid() override {
        if (conversion_)
            free_direction_conversion(conversion_);
    }
    tiled_grid(const tiled_grid &) = delete;
    tiled_grid &operator=(const tiled_grid &) = delete;

    bool reports() const override { return true; }
    stage_messages stages() const override { return tile_stages(); }
    // The table stays with the run until pass 3 has ended; pass 1 already
    // needs it.
    float *step_table(const run_request &request) override {
        steps_ = metre_steps(request.input);
        return steps_;
    }
    raster_map *read(const run_request &request, input_census &census) override;
    int64_t cells() const override { return static_cast<int64_t>(layout_.rows) * layout_.cols; }
    std::optional<length_census> compute(raster_map *, const float *) override {
        passes_->solve().solve();
        return std::nullopt;
    }
    // Pass 3 reads the input again and finishes the tiles a row of tiles at
    // a time into the output: only from the input that pass 1 read.
    std::optional<length_census> write(raster_map *, const char *) override {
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

    uint64_t memory_;
    float *steps_ = nullptr;
    int input_ = -1;
    int output_ = -1;
    std::unique_ptr<scratch_file> scratch_;
    direction_conversion *conversion_ = nullptr;
    tile_layout layout_{};
    std::unique_ptr<band_tiles> io_;
    std::unique_ptr<tile_passes> passes_;
};

raster_map *tiled_grid::read(const run_request &request, input_census &census) {
    input_ = Rast_open_old(request.input, "");
    check_direction_type(request.input, input_);
    Cell_head region;
    Rast_get_window(&region);
    layout_ = tiles_within(region.rows, region.cols, memory_);
    G_message(_("Computing on %d tiles of %d x %d cells within %llu MB..."), layout_.count(),
              layout_.tile_rows, layout_.tile_cols, static_cast<unsigned long long>(memory_ >> 20));
    output_ = Rast_open_new(request.output, FCELL_TYPE);
    scratch_ = std::make_unique<scratch_file>(Rast_open_scratch(output_), request.output);
    check_disk_room(scratch_->descriptor(), request.input, request.output, layout_.rows,
                    layout_.cols, least_output_bytes_per_cell);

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
    conversion_ = new_direction_conversion(request.input, format, request.encoding,
                                           largest_direction_value(request.input), request.outlets);
    io_ = std::make_unique<band_tiles>(input_, *conversion_, layout_, span{0, layout_.cols},
                                       layout_.count(), like, settled_format(*conversion_),
                                       rows_into_raster(output_, layout_.cols));
    passes_ = std::make_unique<tile_passes>(layout_, like, steps_, *scratch_, memory_ / 6);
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

namespace {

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

} // namespace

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

std::unique_ptr<run_strategy> tiled_grid_strategy(uint64_t memory) {
    return std::make_unique<tiled_grid>(memory);
}
