// The module's driver: start-up (toolkit, module record, options, parsing),
// then the plan and the run of its stages in this process, on the whole grid
// or on tiles of it.
#include <cstdlib>

#include "gis.h"
#include "module_options.h"
#include "pipeline.h"
#include "raster.h"
#include "tiled_grid.h"

namespace {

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
    raster_source source;
    raster_sink sink;
    run_messages messages;
    const run_plan plan = plan_run(request, source, sink, this_process());
    run_upstream_length(request, plan, source, sink, messages, *strategy_of(plan, source, sink));
    return EXIT_SUCCESS;
}
