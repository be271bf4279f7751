// The module's driver: start-up (toolkit, module record, options, parsing,
// threads), then the run of its three stages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "gis.h"
#include "raster.h"
#include "uflen.h"

namespace {

// The option records, kept until their answers have been read.
struct module_options {
    Option *input;
    Option *format;
    Option *encoding;
    Option *output;
    Option *nprocs;
};

void define_module() {
    GModule *module = G_define_module();
    G_add_keyword(_("raster"));
    G_add_keyword(_("hydrology"));
    G_add_keyword(_("upstream flow length"));
    module->description = _("Calculates upstream flow length from a flow direction raster map "
                            "using the Velstrand OpenMP parallel algorithm by Tormel (2026).");
}

module_options define_options() {
    module_options opt{};

    opt.input = G_define_standard_option(G_OPT_R_INPUT);
    opt.input->description = _("Name of input flow direction raster map");

    opt.format = G_define_option();
    opt.format->key = "format";
    opt.format->type = TYPE_STRING;
    opt.format->required = YES;
    opt.format->label = _("Format of input flow direction raster map");
    opt.format->options = "auto,degree,45degree,power2,taudem,custom";
    opt.format->answer = "auto";
    char *descriptions = nullptr;
    G_asprintf(&descriptions, "auto;%s;degree;%s;45degree;%s;power2;%s;taudem;%s;custom;%s",
               _("auto-detect direction format except taudem"), _("degrees CCW from East"),
               _("degrees CCW from East divided by 45 (e.g. stelbane)"),
               _("powers of 2 CW from East (e.g., morvick, ArcGIS)"),
               _("1-8 for E-SE CCW, not auto-detected (e.g., TauDEM D8FlowDir)"),
               _("use encoding"));
    opt.format->descriptions = descriptions; // lives until the process ends

    opt.encoding = G_define_option();
    opt.encoding->key = "encoding";
    opt.encoding->type = TYPE_STRING;
    opt.encoding->required = NO;
    opt.encoding->label = _("Flow direction encoding for custom format");
    opt.encoding->description = _("Eight integers for E,SE,S,SW,W,NW,N,NE");

    opt.output = G_define_standard_option(G_OPT_R_OUTPUT);
    opt.nprocs = G_define_standard_option(G_OPT_M_NPROCS);
    return opt;
}

// Seconds from one wall-clock reading to a later one.
double seconds_between(const timeval &later, const timeval &earlier) {
    return static_cast<double>(timeval_diff(nullptr, &later, &earlier)) / 1000000.0;
}

// Input, computation and output, one after another on this thread, each
// announced and timed. Every failure ends the process inside the stage.
void run(const char *input, const char *format, const char *encoding, const char *output) {
    timeval stage_start;
    timeval stage_end;

    G_message(_("Reading flow direction raster <%s>..."), input);
    gettimeofday(&stage_start, nullptr);
    const timeval run_start = stage_start;
    raster_map *map = read_direction(input, format, encoding);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Input time for flow direction: %f seconds"),
              seconds_between(stage_end, stage_start));
    // Formed in 64 bits: a grid may hold more than 2^32 cells.
    G_message(_("Number of cells: %zu"),
              static_cast<size_t>(static_cast<int64_t>(map->rows) * static_cast<int64_t>(map->cols)));

    G_message(_("Calculating upstream flow length..."));
    gettimeofday(&stage_start, nullptr);
    uflen_leastmem(*map);
    nullify_raster_map(map);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Computation time for upstream flow length: %lf seconds"),
              seconds_between(stage_end, stage_start));

    G_message(_("Writing upstream flow length raster <%s>..."), output);
    gettimeofday(&stage_start, nullptr);
    write_raster_map(map, output);
    free_raster_map(map);
    Rast_put_cell_title(output, _("Upstream flow length"));
    History history;
    Rast_short_history(output, "raster", &history);
    Rast_command_history(&history);
    Rast_write_history(output, &history);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Output time for upstream flow length: %lf seconds"),
              seconds_between(stage_end, stage_start));

    gettimeofday(&stage_end, nullptr);
    G_message(_("Total elapsed time: %lf seconds"), seconds_between(stage_end, run_start));
}

} // namespace

int main(int argc, char *argv[]) {
    G_gisinit(argv[0]);
    define_module();
    module_options opt = define_options();

    if (G_parser(argc, argv))
        exit(EXIT_FAILURE);

    const char *input = opt.input->answer;
    const char *format = opt.format->answer;
    const char *encoding = opt.encoding->answer;
    const char *output = opt.output->answer;

    if (strcmp(format, "custom") == 0 && encoding == nullptr)
        G_fatal_error(_("Custom format requires <%s>"), opt.encoding->key);

    const int nprocs = G_set_omp_num_threads(opt.nprocs);
    if (nprocs > 1)
        G_message(_("Parallel computing using %d threads..."), nprocs);
    else
        G_message(_("Serial computing..."));

    run(input, format, encoding, output);
    return EXIT_SUCCESS;
}
