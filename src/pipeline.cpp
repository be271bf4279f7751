// The run of the module, the same for both programs: the stages in their
// order, with their messages and timings (see pipeline.h).
#include "pipeline.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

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

void run_pipeline(const run_request &request, run_strategy &strategy) {
    G_message(_("Reading flow direction raster <%s>..."), request.input);
    const timeval run_start = now();
    timeval stage_start = run_start;
    float *row_steps = request.metres ? strategy.step_table(request) : nullptr;
    // A step table: in metres on the ellipsoid of a geographic raster, or
    // each step as it lies on cells that are not square.
    const bool step_table = row_steps != nullptr;
    input_census census;
    raster_map *map = strategy.read(request, census);
    strategy.end_stage();
    G_message(_("Input time for flow direction: %f seconds"), seconds_between(now(), stage_start));
    std::string units;
    if (strategy.reports()) {
        report_input(request.input, census);
        report_encoding_turns(request.input, census.checked_format, census.turns, census.detected);
        units = report_units(request.input, step_table);
    }
    G_message(_("Number of cells: %zu"), static_cast<size_t>(strategy.cells()));

    G_message(_("Calculating upstream flow length..."));
    stage_start = now();
    const length_census lengths = strategy.compute(map, row_steps);
    G_free(row_steps);
    G_message(_("Computation time for upstream flow length: %lf seconds"),
              seconds_between(now(), stage_start));
    strategy.report_computation();
    if (strategy.reports())
        report_lengths(census, lengths);

    G_message(_("Writing upstream flow length raster <%s>..."), request.output);
    stage_start = now();
    strategy.write(map, request.output);
    if (strategy.reports())
        store_output_description(request.output, units);
    G_message(_("Output time for upstream flow length: %lf seconds"),
              seconds_between(now(), stage_start));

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

run_request start_run(const module_options &opt, void (*refuse)(const char *key)) {
    const run_request request{
        opt.input->answer,       opt.format->answer,       opt.encoding->answer, opt.output->answer,
        opt.metres->answer != 0, opt.outlets->answer != 0, memory_of(opt.memory)};
    if (std::strcmp(request.format, "custom") == 0 && request.encoding == nullptr)
        refuse(opt.encoding->key);
    warn_ignored_encoding(request.format, request.encoding);

    const int nprocs = G_set_omp_num_threads(opt.nprocs);
    if (nprocs > 1)
        G_message(_("Parallel computing using %d threads..."), nprocs);
    else
        G_message(_("Serial computing..."));
    return request;
}
