// The module's driver: start-up (toolkit, module record, options, parsing,
// threads), then the run of its three stages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

#include "diagnostics.h"
#include "direction_reader.h"
#include "encoding_turns.h"
#include "flow_length.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "module_options.h"
#include "raster.h"
#include "timeval_diff.h"

namespace {

// Seconds from one wall-clock reading to a later one.
double seconds_between(const timeval &later, const timeval &earlier) {
    return static_cast<double>(timeval_diff(nullptr, &later, &earlier)) / 1000000.0;
}

// Input, computation and output, one after another on this thread, each
// announced and timed. Every failure ends the process inside the stage.
// With `metres`, the lengths of a geographic raster are measured in metres
// on its ellipsoid; with `outlets`, every value that is not one of the
// encoding's eight is an outlet.
void run(const char *input, const char *format, const char *encoding, const char *output,
         bool metres, bool outlets) {
    timeval stage_start;
    timeval stage_end;

    G_message(_("Reading flow direction raster <%s>..."), input);
    gettimeofday(&stage_start, nullptr);
    const timeval run_start = stage_start;
    float *row_steps = metres ? metre_steps(input) : nullptr;
    // Lengths in metres on the ellipsoid of a geographic raster.
    const bool in_metres = row_steps != nullptr;
    input_census census;
    raster_map *map = read_direction(input, format, encoding, &census, outlets);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Input time for flow direction: %f seconds"),
              seconds_between(stage_end, stage_start));
    report_input(input, census);
    if (census.detected)
        report_encoding_turns(input, census.encoding.format,
                              count_encoding_turns(*map, {0, map->rows}, census.encoding.format));
    const std::string units = report_units(input, in_metres);
    // Formed in 64 bits: a grid may hold more than 2^32 cells.
    G_message(_("Number of cells: %zu"), static_cast<size_t>(static_cast<int64_t>(map->rows) *
                                                             static_cast<int64_t>(map->cols)));

    G_message(_("Calculating upstream flow length..."));
    gettimeofday(&stage_start, nullptr);
    if (in_metres) {
        uflen_leastmem(*map, row_steps);
        G_free(row_steps);
    } else {
        uflen_leastmem(*map);
    }
    const length_census lengths = nullify_raster_map(map);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Computation time for upstream flow length: %lf seconds"),
              seconds_between(stage_end, stage_start));
    report_lengths(census, lengths);

    G_message(_("Writing upstream flow length raster <%s>..."), output);
    gettimeofday(&stage_start, nullptr);
    write_raster_map(map, output);
    free_raster_map(map);
    store_output_description(output, units);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Output time for upstream flow length: %lf seconds"),
              seconds_between(stage_end, stage_start));

    gettimeofday(&stage_end, nullptr);
    G_message(_("Total elapsed time: %lf seconds"), seconds_between(stage_end, run_start));
}

} // namespace

int main(int argc, char *argv[]) {
    G_gisinit(argv[0]);
    G_add_version_text("uflen " UFLEN_VERSION);
    Rast_describe_library();
    const module_options opt = define_module_options();

    if (G_parser(argc, argv))
        exit(EXIT_FAILURE);

    const char *input = opt.input->answer;
    const char *format = opt.format->answer;
    const char *encoding = opt.encoding->answer;
    const char *output = opt.output->answer;

    if (strcmp(format, "custom") == 0 && encoding == nullptr)
        G_fatal_error(_("Custom format requires <%s>"), opt.encoding->key);
    warn_ignored_encoding(format, encoding);

    const int nprocs = G_set_omp_num_threads(opt.nprocs);
    if (nprocs > 1)
        G_message(_("Parallel computing using %d threads..."), nprocs);
    else
        G_message(_("Serial computing..."));

    run(input, format, encoding, output, opt.metres->answer != 0, opt.outlets->answer != 0);
    return EXIT_SUCCESS;
}
