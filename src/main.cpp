// The module's driver: start-up (toolkit, module record, options, parsing,
// threads), then the run of its stages on the whole grid in this process.
#include <cstdint>
#include <cstdlib>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "flow_length.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "module_options.h"
#include "pipeline.h"
#include "raster.h"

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
    turn_counts count_turns(const raster_map *map, const char *format) override {
        return count_encoding_turns(*map, {0, map->rows}, format);
    }
    length_census compute(raster_map *map, const float *row_steps) override {
        uflen_leastmem(*map, row_steps);
        return nullify_raster_map(map);
    }
    void write(raster_map *map, const char *output) override {
        write_raster_map(map, output);
        free_raster_map(map);
    }

  private:
    int64_t cells_ = 0;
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
    whole_grid strategy;
    run_pipeline(request, strategy);
    return EXIT_SUCCESS;
}
