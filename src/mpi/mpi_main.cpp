// The driver of uflen-mpi: uflen on a grid split into blocks of rows, one
// per MPI rank, each rank with the module's thread count inside. The same
// options, messages (printed by rank 0 alone) and refusals as uflen; the
// same bits in every output cell.
#include <mpi.h>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include <fcntl.h>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "module_options.h"
#include "pipeline.h"
#include "raster.h"
#include "uflen_mpi.h"

namespace {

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

// The stages on this rank's block of rows; rank 0 reports and stores the
// output's description.
class blocks_of_rows final : public run_strategy {
  public:
    explicit blocks_of_rows(int rank) : rank_(rank) {}
    bool reports() const override { return rank_ == 0; }
    float *step_table(const run_request &request) override {
        // The step table covers every row of the grid: 12 bytes a row.
        float *row_steps = nullptr;
        on_rank_zero_first(rank_, [&] { row_steps = metre_steps(request.input); });
        return row_steps;
    }
    raster_map *read(const run_request &request, input_census &census) override {
        raster_map *map = read_direction_block(request.input, request.format, request.encoding,
                                               request.outlets, layout_, census);
        // The region's grid set the thread count; a rank's block may keep
        // fewer busy.
        G_fit_omp_num_threads(layout_.end_row - layout_.first_row, layout_.cols);
        return map;
    }
    int64_t cells() const override {
        return static_cast<int64_t>(layout_.rows) * static_cast<int64_t>(layout_.cols);
    }
    turn_counts count_turns(const raster_map *map, const char *format) override {
        return count_block_turns(map, layout_, format);
    }
    length_census compute(raster_map *map, const float *row_steps) override {
        exchange_ = compute_block(map, layout_, row_steps);
        return nullify_block(map, layout_);
    }
    void write(raster_map *map, const char *output) override {
        write_blocks(map, layout_, output);
        if (map)
            free_raster_map(map);
    }
    void end_stage() override { wait_for_all_ranks(); }
    void report_computation() override {
        G_verbose_message(
            _("Blocks of rows: %d, rounds of border exchange: %lld, bytes sent: %llu"),
            layout_.ranks < layout_.rows ? layout_.ranks : layout_.rows,
            static_cast<long long>(exchange_.rounds),
            static_cast<unsigned long long>(exchange_.bytes_sent));
    }
    void report_totals() override {
        const uint64_t peak = peak_memory_of_ranks();
        G_verbose_message(_("Peak memory of a rank: %llu bytes"),
                          static_cast<unsigned long long>(peak));
    }

  private:
    int rank_;
    block_layout layout_;
    exchange_totals exchange_;
};

// This process's rank, for the refusal that rank 0 prints first.
int this_rank = 0;

void refuse_custom_without_encoding(const char *key) {
    on_rank_zero_first(this_rank, [&] { G_fatal_error(_("Custom format requires <%s>"), key); });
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

    this_rank = rank;
    const run_request request = start_run(opt, refuse_custom_without_encoding);
    blocks_of_rows strategy(rank);
    run_pipeline(request, strategy);
    MPI_Finalize();
    return EXIT_SUCCESS;
}
