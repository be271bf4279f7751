// The module's driver: start-up (toolkit, module record, options, parsing,
// threads), then the run of its stages in this process, on the whole grid or
// on tiles of it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "direction_reader.h"
#include "flow_length.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "module_options.h"
#include "pipeline.h"
#include "raster.h"
#include "tiled_grid.h"

namespace {

// The stages on the whole grid, one after another on this thread.
class whole_grid final : public run_strategy {
  public:
    bool reports() const override { return true; }
    float *step_table(const run_request &request) override { return metre_steps(request.input); }
    raster_map *read(const run_request &request, input_census &census) override {
        raster_map *map = read_direction(request.input, request.format, request.encoding, &census,
                                         request.outlets);
        // Formed in 64 bits: a grid may hold more than 2^32 cells.
        cells_ = static_cast<int64_t>(map->rows) * static_cast<int64_t>(map->cols);
        return map;
    }
    int64_t cells() const override { return cells_; }
    std::optional<length_census> compute(raster_map *map, const float *row_steps) override {
        uflen_leastmem(*map, row_steps);
        return nullify_raster_map(map);
    }
    std::optional<length_census> write(raster_map *map, const char *output) override {
        write_raster_map(map, output);
        free_raster_map(map);
        return std::nullopt;
    }

  private:
    int64_t cells_ = 0;
};

// The stages on the whole grid where it fits in the memory the run may use
// (memory=, or what is available), on tiles of it where it does not. The
// choice is made at the first stage, from the input's size.
class module_run final : public run_strategy {
  public:
    bool reports() const override { return true; }
    stage_messages stages() const override { return chosen_->stages(); }
    // The input's size chooses, and its grid fits the thread count.
    void prepare(const run_request &request) override { chosen(request); }
    float *step_table(const run_request &request) override {
        return chosen(request).step_table(request);
    }
    raster_map *read(const run_request &request, input_census &census) override {
        return chosen(request).read(request, census);
    }
    int64_t cells() const override { return chosen_->cells(); }
    std::optional<length_census> compute(raster_map *map, const float *row_steps) override {
        return chosen_->compute(map, row_steps);
    }
    std::optional<length_census> write(raster_map *map, const char *output) override {
        return chosen_->write(map, output);
    }
    void report_computation() override { chosen_->report_computation(); }

  private:
    run_strategy &chosen(const run_request &request) {
        if (chosen_)
            return *chosen_;
        const int input = Rast_open_old(request.input, "");
        const int32_t rows = Rast_window_rows();
        const int32_t cols = Rast_window_cols();
        Rast_close(input);
        const uint64_t memory = memory_within_machine(request.memory, G_available_memory(), true);
        if (fits_whole(rows, cols, memory)) {
            chosen_ = std::make_unique<whole_grid>();
            return *chosen_;
        }
        // Without memory=, half of what is available: the page cache and
        // GDAL's share.
        const uint64_t needed =
            memory_for_tiles(rows, cols, request.memory != 0 ? memory : memory / 2, true);
        if (fits_whole(rows, cols, needed))
            chosen_ = std::make_unique<whole_grid>();
        else
            chosen_ = tiled_grid_strategy(needed);
        return *chosen_;
    }

    std::unique_ptr<run_strategy> chosen_;
};

void refuse_custom_without_encoding(const char *key) {
    G_fatal_error(_("Custom format requires <%s>"), key);
}

} // namespace

int main(int argc, char *argv[]) {
    G_gisinit(argv[0]);
    G_add_version_text("uflen " UFLEN_VERSION);
    Rast_describe_library();
    const module_options opt = define_module_options();

    if (G_parser(argc, argv))
        exit(EXIT_FAILURE);

    const run_request request = start_run(opt, refuse_custom_without_encoding);
    module_run strategy;
    run_pipeline(request, strategy);
    return EXIT_SUCCESS;
}
