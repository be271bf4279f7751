// The run of the module, the same for every host: the stages in their
// order, with their messages and timings (see pipeline.h).
#include "pipeline.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

#include "diagnostics.h"
#include "flow_length.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "module_options.h"
#include "raster.h"
#include "timeval_diff.h"

namespace {

// Seconds from one wall-clock reading to a later one.
double seconds_between(const timeval &later, const timeval &earlier) {
    return static_cast<double>(timeval_diff(nullptr, &later, &earlier)) / 1000000.0;
}

timeval now() {
    timeval reading;
    gettimeofday(&reading, nullptr);
    return reading;
}

// What the run says of its three stages: each announced (with the input's
// or the output's name) and then timed (with its seconds). Translated
// format strings.
struct stage_messages {
    const char *reading;
    const char *input_time;
    const char *calculating;
    const char *computation_time;
    const char *writing;
    const char *output_time;
};

// The stages on the whole grid: read, compute, write. On tiles: pass 1
// reads the input, the solve runs across the tiles, pass 3 reads it again
// and writes the output.
stage_messages stages_of(run_layout layout) {
    if (layout == run_layout::whole_grid)
        return {_("Reading flow direction raster <%s>..."),
                _("Input time for flow direction: %f seconds"),
                _("Calculating upstream flow length..."),
                _("Computation time for upstream flow length: %lf seconds"),
                _("Writing upstream flow length raster <%s>..."),
                _("Output time for upstream flow length: %lf seconds")};
    return {_("Reading flow direction raster <%s> in pass 1 on tiles..."),
            _("Input and pass 1 time on tiles: %f seconds"),
            _("Calculating upstream flow length across tiles..."),
            _("Computation time across tiles: %lf seconds"),
            _("Writing upstream flow length raster <%s> in pass 3 on tiles..."),
            _("Pass 3 and output time on tiles: %lf seconds")};
}

// The stages on the whole grid, one after another on this thread.
class whole_grid final : public run_strategy {
  public:
    whole_grid(direction_source &source, length_sink &sink) : source_(source), sink_(sink) {}
    raster_map *read(const run_request &request, const float *, input_census &census) override {
        raster_map *map = source_.read_grid(request, census, sink_.cells());
        // Formed in 64 bits: a grid may hold more than 2^32 cells.
        cells_ = static_cast<int64_t>(map->rows) * static_cast<int64_t>(map->cols);
        return map;
    }
    int64_t cells() const override { return cells_; }
    std::optional<length_census> compute(raster_map *map, const float *row_steps) override {
        uflen_leastmem(*map, row_steps);
        return nullify_raster_map(map);
    }
    std::optional<length_census> write(raster_map *map, const run_request &request) override {
        sink_.take(map, request);
        return std::nullopt;
    }

  private:
    direction_source &source_;
    length_sink &sink_;
    int64_t cells_ = 0;
};

// memory= in bytes, 0 where not given; a value below one megabyte ends the
// run.
uint64_t memory_of(const Option *memory) {
    if (memory == nullptr || memory->answer == nullptr)
        return 0;
    const long long megabytes = std::atoll(memory->answer);
    if (megabytes < 1)
        G_fatal_error(_("Option <%s> must be a number of megabytes of at least 1: <%s>"),
                      memory->key, memory->answer);
    return static_cast<uint64_t>(megabytes) << 20;
}

} // namespace

void run_messages::plan(const run_plan &plan) { report_plan_threads(plan); }

void run_messages::stage_begins(run_stage, const char *text, const char *name) {
    G_message(text, name);
}

void run_messages::stage_ends(run_stage, const char *text, double seconds) {
    G_message(text, seconds);
}

void run_messages::cells(int64_t cells) {
    G_message(_("Number of cells: %zu"), static_cast<size_t>(cells));
}

void run_messages::total(double seconds) {
    G_message(_("Total elapsed time: %lf seconds"), seconds);
}

std::unique_ptr<run_strategy> whole_grid_strategy(direction_source &source, length_sink &sink) {
    return std::make_unique<whole_grid>(source, sink);
}

run_outcome run_upstream_length(const run_request &request, const run_plan &plan,
                                direction_source &source, length_sink &sink, run_messages &messages,
                                run_strategy &strategy) {
    run_outcome outcome;
    messages.plan(plan);
    const stage_messages stages = stages_of(plan.layout);
    messages.stage_begins(run_stage::read, stages.reading, request.input);
    const timeval run_start = now();
    timeval stage_start = run_start;
    const float *row_steps = request.metres ? source.row_steps(request) : nullptr;
    raster_map *map = strategy.read(request, row_steps, outcome.input);
    strategy.end_stage();
    messages.stage_ends(run_stage::read, stages.input_time, seconds_between(now(), stage_start));
    if (strategy.reports()) {
        report_input(request.input, outcome.input);
        report_encoding_turns(request.input, outcome.input.checked_format, outcome.input.turns,
                              outcome.input.detected);
        // A step table: in metres on the ellipsoid of a geographic raster,
        // or each step as it lies on cells that are not square.
        if (messages.says_units())
            outcome.units = report_units(request.input, row_steps != nullptr);
    }
    messages.cells(strategy.cells());

    messages.stage_begins(run_stage::compute, stages.calculating, nullptr);
    stage_start = now();
    const std::optional<length_census> lengths = strategy.compute(map, row_steps);
    messages.stage_ends(run_stage::compute, stages.computation_time,
                        seconds_between(now(), stage_start));
    strategy.report_computation();
    if (lengths && strategy.reports())
        report_lengths(outcome.input, *lengths);

    messages.stage_begins(run_stage::write, stages.writing, request.output);
    stage_start = now();
    const std::optional<length_census> written = strategy.write(map, request);
    if (strategy.reports())
        sink.describe(request, outcome.units);
    messages.stage_ends(run_stage::write, stages.output_time, seconds_between(now(), stage_start));
    if (written && strategy.reports())
        report_lengths(outcome.input, *written);
    outcome.lengths = lengths ? *lengths : written.value_or(length_census{});

    messages.total(seconds_between(now(), run_start));
    strategy.report_totals();
    return outcome;
}

run_request start_run(const module_options &opt, void (*refuse)(const char *key)) {
    const run_request request{opt.input->answer,       opt.format->answer,
                              opt.encoding->answer,    opt.output->answer,
                              opt.metres->answer != 0, opt.outlets->answer != 0,
                              memory_of(opt.memory),   opt.nprocs->answer};
    if (std::strcmp(request.format, "custom") == 0 && request.encoding == nullptr)
        refuse(opt.encoding->key);
    warn_ignored_encoding(request.format, request.encoding);
    return request;
}
