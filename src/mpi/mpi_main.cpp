// The driver of uflen-mpi: uflen on a grid split into blocks of rows, one
// per MPI rank, each rank with the module's thread count inside. The same
// options, messages (printed by rank 0 alone) and refusals as uflen; the
// same bits in every output cell.
#include <mpi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include "diagnostics.h"
#include "direction_reader.h"
#include "encoding_turns.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "module_options.h"
#include "raster.h"
#include "timeval_diff.h"
#include "uflen_mpi.h"

namespace {

double seconds_between(const timeval &later, const timeval &earlier) {
    return static_cast<double>(timeval_diff(nullptr, &later, &earlier)) / 1000000.0;
}

// A fatal error on any rank ends every rank, once its message is out and
// the handlers registered after this one (removing a half-written output)
// have run.
void abort_every_rank(void *) { MPI_Abort(MPI_COMM_WORLD, EXIT_FAILURE); }

// A process that ends through exit() (after --help, or when the parser
// refuses the command line, which every rank does alike) leaves MPI first.
void finalize_at_exit() {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (!finalized)
        MPI_Finalize();
}

// Every rank parses the command line alike; only rank 0's standard error
// shows what the parser says (help, refusals).
int parse_on_every_rank(int rank, int argc, char *argv[]) {
    if (rank == 0)
        return G_parser(argc, argv);
    const int saved = dup(STDERR_FILENO);
    const int null_device = open("/dev/null", O_WRONLY);
    if (saved < 0 || null_device < 0)
        G_fatal_error(_("Unable to silence the standard error of rank %d"), rank);
    dup2(null_device, STDERR_FILENO);
    close(null_device);
    const int refused = G_parser(argc, argv);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return refused;
}

void run(const char *input, const char *format, const char *encoding, const char *output,
         bool metres, bool outlets, int rank) {
    timeval stage_start;
    timeval stage_end;

    G_message(_("Reading flow direction raster <%s>..."), input);
    gettimeofday(&stage_start, nullptr);
    const timeval run_start = stage_start;
    // The step table covers every row of the grid: 12 bytes a row.
    float *row_steps = nullptr;
    on_rank_zero_first(rank, [&] { row_steps = metres ? metre_steps(input) : nullptr; });
    const bool in_metres = row_steps != nullptr;
    input_census census;
    block_layout layout;
    raster_map *map = read_direction_block(input, format, encoding, outlets, layout, census);
    const int32_t rows = layout.rows;
    const int32_t cols = layout.cols;
    // The region's grid set the thread count; a rank's block may keep fewer busy.
    G_fit_omp_num_threads(layout.end_row - layout.first_row, cols);
    wait_for_all_ranks();
    gettimeofday(&stage_end, nullptr);
    G_message(_("Input time for flow direction: %f seconds"),
              seconds_between(stage_end, stage_start));
    const turn_counts turns =
        census.detected ? count_block_turns(map, layout, census.encoding.format) : turn_counts{};
    std::string units;
    if (rank == 0) {
        report_input(input, census);
        if (census.detected)
            report_encoding_turns(input, census.encoding.format, turns);
        units = report_units(input, in_metres);
    }
    G_message(_("Number of cells: %zu"),
              static_cast<size_t>(static_cast<int64_t>(rows) * static_cast<int64_t>(cols)));

    G_message(_("Calculating upstream flow length..."));
    gettimeofday(&stage_start, nullptr);
    const exchange_totals exchange = compute_block(map, layout, row_steps);
    G_free(row_steps);
    const length_census lengths = nullify_block(map, layout);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Computation time for upstream flow length: %lf seconds"),
              seconds_between(stage_end, stage_start));
    G_verbose_message(_("Blocks of rows: %d, rounds of border exchange: %lld, bytes sent: %llu"),
                      layout.ranks < rows ? layout.ranks : rows,
                      static_cast<long long>(exchange.rounds),
                      static_cast<unsigned long long>(exchange.bytes_sent));
    if (rank == 0)
        report_lengths(census, lengths);

    G_message(_("Writing upstream flow length raster <%s>..."), output);
    gettimeofday(&stage_start, nullptr);
    write_blocks(map, layout, output);
    if (map)
        free_raster_map(map);
    if (rank == 0)
        store_output_description(output, units);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Output time for upstream flow length: %lf seconds"),
              seconds_between(stage_end, stage_start));

    gettimeofday(&stage_end, nullptr);
    G_message(_("Total elapsed time: %lf seconds"), seconds_between(stage_end, run_start));
    const uint64_t peak = peak_memory_of_ranks();
    G_verbose_message(_("Peak memory of a rank: %llu bytes"),
                      static_cast<unsigned long long>(peak));
}

} // namespace

int main(int argc, char *argv[]) {
    // Only the main thread of each rank calls MPI; the engine's threads never do.
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::atexit(finalize_at_exit);

    G_gisinit(argv[0]);
    G_add_error_handler(abort_every_rank, nullptr);
    G_add_version_text("uflen-mpi " UFLEN_VERSION);
    Rast_describe_library();
    const module_options opt = define_module_options();

    if (parse_on_every_rank(rank, argc, argv))
        exit(EXIT_FAILURE);
    if (rank != 0)
        G_silence_messages();

    const char *input = opt.input->answer;
    const char *format = opt.format->answer;
    const char *encoding = opt.encoding->answer;
    const char *output = opt.output->answer;

    if (strcmp(format, "custom") == 0 && encoding == nullptr)
        on_rank_zero_first(
            rank, [&] { G_fatal_error(_("Custom format requires <%s>"), opt.encoding->key); });
    warn_ignored_encoding(format, encoding);

    const int nprocs = G_set_omp_num_threads(opt.nprocs);
    if (nprocs > 1)
        G_message(_("Parallel computing using %d threads..."), nprocs);
    else
        G_message(_("Serial computing..."));

    run(input, format, encoding, output, opt.metres->answer != 0, opt.outlets->answer != 0, rank);
    MPI_Finalize();
    return EXIT_SUCCESS;
}
