// The run of the module, the same for both programs: the stages in their
// order, with their messages and timings (see pipeline.h).
#include "pipeline.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

#include <omp.h>

#include "diagnostics.h"
#include "gis.h"
#include "module_options.h"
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

} // namespace

stage_messages whole_grid_stages() {
    return {_("Reading flow direction raster <%s>..."),
            _("Input time for flow direction: %f seconds"),
            _("Calculating upstream flow length..."),
            _("Computation time for upstream flow length: %lf seconds"),
            _("Writing upstream flow length raster <%s>..."),
            _("Output time for upstream flow length: %lf seconds")};
}

stage_messages tile_stages() {
    return {_("Reading flow direction raster <%s> in pass 1 on tiles..."),
            _("Input and pass 1 time on tiles: %f seconds"),
            _("Calculating upstream flow length across tiles..."),
            _("Computation time across tiles: %lf seconds"),
            _("Writing upstream flow length raster <%s> in pass 3 on tiles..."),
            _("Pass 3 and output time on tiles: %lf seconds")};
}

void run_strategy::report_threads() {
    const int threads = omp_get_max_threads();
    if (threads > 1)
        G_message(_("Parallel computing using %d threads..."), threads);
    else
        G_message(_("Serial computing..."));
}

void run_pipeline(const run_request &request, run_strategy &strategy) {
    strategy.prepare(request);
    strategy.report_threads();
    const stage_messages stages = strategy.stages();
    G_message(stages.reading, request.input);
    const timeval run_start = now();
    timeval stage_start = run_start;
    float *row_steps = request.metres ? strategy.step_table(request) : nullptr;
    // A step table: in metres on the ellipsoid of a geographic raster, or
    // each step as it lies on cells that are not square.
    const bool step_table = row_steps != nullptr;
    input_census census;
    raster_map *map = strategy.read(request, census);
    strategy.end_stage();
    G_message(stages.input_time, seconds_between(now(), stage_start));
    std::string units;
    if (strategy.reports()) {
        report_input(request.input, census);
        report_encoding_turns(request.input, census.checked_format, census.turns, census.detected);
        units = report_units(request.input, step_table);
    }
    G_message(_("Number of cells: %zu"), static_cast<size_t>(strategy.cells()));

    G_message("%s", stages.calculating);
    stage_start = now();
    const std::optional<length_census> lengths = strategy.compute(map, row_steps);
    G_message(stages.computation_time, seconds_between(now(), stage_start));
    strategy.report_computation();
    if (lengths && strategy.reports())
        report_lengths(census, *lengths);

    G_message(stages.writing, request.output);
    stage_start = now();
    const std::optional<length_census> written = strategy.write(map, request.output);
    G_free(row_steps);
    if (strategy.reports())
        store_output_description(request.output, units);
    G_message(stages.output_time, seconds_between(now(), stage_start));
    if (written && strategy.reports())
        report_lengths(census, *written);

    G_message(_("Total elapsed time: %lf seconds"), seconds_between(now(), run_start));
    strategy.report_totals();
}

namespace {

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

run_request start_run(const module_options &opt, void (*refuse)(const char *key), int threads) {
    const run_request request{
        opt.input->answer,       opt.format->answer,       opt.encoding->answer, opt.output->answer,
        opt.metres->answer != 0, opt.outlets->answer != 0, memory_of(opt.memory)};
    if (std::strcmp(request.format, "custom") == 0 && request.encoding == nullptr)
        refuse(opt.encoding->key);
    warn_ignored_encoding(request.format, request.encoding);

    if (threads > 0)
        omp_set_num_threads(threads);
    else
        G_set_omp_num_threads(opt.nprocs);
    return request;
}
