// The driver of uflen-mpi: uflen on a grid cut into tiles, each MPI rank
// owning a rectangle of them, with the module's thread count inside. The same
// options, messages (printed by rank 0 alone) and refusals as uflen; the
// same bits in every output cell.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unistd.h>

#include <fcntl.h>
#include <omp.h>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "gis.h"
#include "length_writer.h"
#include "module_options.h"
#include "pipeline.h"
#include "rank_parts.h"
#include "raster.h"
#include "tile_passes.h"
#include "tiled_grid.h"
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

// Whether the parser refused the command line on any rank. The checks of the
// outputs may find otherwise on another rank (the disk filled meanwhile):
// every rank then ends alike, and rank 0 says why where its own parser
// passed.
bool refused_on_any_rank(int rank, int refused) {
    int anywhere = 0;
    MPI_Allreduce(&refused, &anywhere, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (anywhere != 0 && refused == 0 && rank == 0)
        G_important_message(_("ERROR: The command line was refused on another rank, whose "
                              "check of the output found otherwise than rank 0's"));
    return anywhere != 0;
}

// The stages on this rank's tiles; rank 0 reports, writes the output and
// stores its description.
class tiles_over_ranks final : public run_strategy {
  public:
    tiles_over_ranks(int rank, const run_plan &plan)
        : rank_(rank), plan_(plan), layout_(layout_ranks(plan)) {}
    ~tiles_over_ranks() override {
        if (conversion_)
            free_direction_conversion(conversion_);
    }
    tiles_over_ranks(const tiles_over_ranks &) = delete;
    tiles_over_ranks &operator=(const tiles_over_ranks &) = delete;

    bool reports() const override { return rank_ == 0; }
    raster_map *read(const run_request &request, const float *row_steps,
                     input_census &census) override;
    int64_t cells() const override {
        return static_cast<int64_t>(layout_.tiles.rows) * static_cast<int64_t>(layout_.tiles.cols);
    }
    std::optional<length_census> compute(raster_map *, const float *) override {
        exchange_ = solve_across_ranks(passes_->solve(), layout_);
        return std::nullopt;
    }
    // Pass 3 reads the input again, only as the earlier reads found it, and
    // finishes each rank's tiles into its file of finished rows, which rank 0
    // writes into the output, or into the rank's part of a VRT output.
    std::optional<length_census> write(raster_map *, const run_request &request) override {
        Rast_check_unchanged(input_);
        const int part = parts_ ? open_rank_part(layout_, request.output, parts_entry_) : -1;
        if (part >= 0) {
            const span cols = layout_.cols_of(rank_);
            keep_rows_ = rows_into_raster(part, cols.end - cols.first);
        }
        passes_->finish_tiles(*io_);
        Rast_check_unchanged(input_);
        const length_census lengths = sum_lengths(io_->lengths());
        if (parts_)
            close_parts_of_ranks(layout_, part, request.output);
        else
            write_rank_tiles(layout_, *finished_, output_);
        Rast_close(input_);
        if (rank_ == 0 && !parts_)
            Rast_close(output_);
        return lengths;
    }
    void end_stage() override { wait_for_all_ranks(); }
    void report_computation() override {
        G_verbose_message(_("Tiles: %d of %d x %d cells on %d x %d ranks, rounds of chain value "
                            "exchange: %lld, bytes sent: %llu"),
                          layout_.tiles.count(), layout_.tiles.tile_rows, layout_.tiles.tile_cols,
                          layout_.across, layout_.down, static_cast<long long>(exchange_.rounds),
                          static_cast<unsigned long long>(exchange_.bytes_sent));
    }
    void report_totals() override {
        const uint64_t peak = peak_memory_of_ranks();
        G_verbose_message(_("Peak memory of a rank: %llu bytes"),
                          static_cast<unsigned long long>(peak));
    }

  private:
    void open_input(const run_request &request);
    void open_files(const run_request &request);
    // Pass 1 on this rank's tiles, the input converted in the encoding
    // `format` (settled under auto from `max`).
    void chain_in(const run_request &request, const char *format, int32_t max,
                  const raster_map &like);

    int rank_;
    run_plan plan_;
    // The step table covers every row of the grid (12 bytes a row), held
    // by the source until the computation has ended.
    const float *steps_ = nullptr;
    int input_ = -1;
    bool marks_nulls_ = false;  // a nodata value or a mask
    bool nulls_marked_ = false; // those, or NaN in floating-point cells
    int output_ = -1;
    bool parts_ = false;                     // a VRT over a part from every rank
    std::string parts_entry_;                // the parts' private directory
    std::unique_ptr<scratch_file> scratch_;  // the chain graphs
    std::unique_ptr<scratch_file> finished_; // the finished rows, until rank 0 writes them
    // Where pass 3's finished rows go: the file of finished rows, or the
    // rank's part of a VRT output once it is open.
    output_band::finished_rows keep_rows_;
    direction_conversion *conversion_ = nullptr;
    rank_layout layout_;
    std::unique_ptr<band_tiles> io_;
    std::unique_ptr<tile_passes> passes_;
    exchange_totals exchange_;
};

// Rank 0 creates the output (or, for a VRT over the ranks' parts, the
// parts' private directory), then every other rank makes its scratch files
// beside it.
// A single output compresses on the threads of every rank of rank 0's machine,
// which only send it their rows while it writes.
void tiles_over_ranks::open_files(const run_request &request) {
    const int threads = omp_get_max_threads();
    const int writer_threads = std::min(threads * ranks_on_this_machine(), omp_get_num_procs());
    parts_ = Rast_is_written_in_parts(request.output) != 0;
    on_rank_zero_first(rank_, [&] {
        if (rank_ == 0 && !parts_) {
            omp_set_num_threads(writer_threads);
            output_ = Rast_open_new(request.output, FCELL_TYPE);
            omp_set_num_threads(threads);
            scratch_ = std::make_unique<scratch_file>(Rast_open_scratch(output_), request.output);
            finished_ = std::make_unique<scratch_file>(Rast_open_scratch(output_), request.output);
        } else {
            if (rank_ == 0)
                parts_entry_ = Rast_begin_parts(request.output);
            scratch_ = std::make_unique<scratch_file>(Rast_open_scratch_beside(request.output),
                                                      request.output);
            // A VRT's parts take the finished rows as they come.
            if (!parts_)
                finished_ = std::make_unique<scratch_file>(Rast_open_scratch_beside(request.output),
                                                           request.output);
        }
        // Beside the output: the output and every rank's finished rows.
        if (rank_ == 0)
            check_disk_room(scratch_->descriptor(), request.input, request.output,
                            layout_.tiles.rows, layout_.tiles.cols,
                            least_output_bytes_per_cell + (parts_ ? 0 : sizeof(float)));
    });
    if (parts_)
        parts_entry_ = share_parts_directory(parts_entry_);
}

void tiles_over_ranks::open_input(const run_request &request) {
    on_rank_zero_first(rank_, [&] {
        input_ = Rast_open_old(request.input, "");
        // Rank 0 alone scans a floating-point raster for fractional values.
        if (rank_ == 0)
            check_direction_type(request.input, input_);
        marks_nulls_ = Rast_has_null_marking(input_) != 0;
        nulls_marked_ = nulls_are_marked(input_);
    });
}

raster_map *tiles_over_ranks::read(const run_request &request, const float *row_steps,
                                   input_census &census) {
    steps_ = row_steps;
    open_input(request);
    report_plan_tiles(plan_);
    if (!layout_.empty()) {
        const span rows = layout_.rows_of(rank_);
        Rast_set_read_rows(input_, rows.first > 0 ? rows.first - 1 : 0,
                           std::min(rows.end + 1, layout_.tiles.rows));
    }
    // Before the first scan of the input: a run whose files cannot fit on
    // the disk ends here.
    open_files(request);
    // The range of the whole raster decides the encoding under "auto", and
    // only there.
    const bool detected = std::strcmp(request.format, "auto") == 0;
    const int32_t max = detected ? largest_value_of_ranks(input_, layout_) : INT32_MIN;
    if (detected)
        Rast_check_unchanged(input_);
    Cell_head region;
    Rast_get_window(&region);
    const raster_map like = reader_grid_record(region);
    chain_in(request, request.format, max, like);
    census.checked_format = settled_format(*conversion_);
    census.turns = sum_turns(io_->turns());
    // Every rank has the same counts, and takes the same reading.
    if (detected) {
        if (const char *winner = settle_detected_encoding(census.checked_format, census.turns)) {
            Rast_check_unchanged(input_);
            chain_in(request, winner, max, like);
        }
    }

    take_direction_census(*conversion_, nulls_marked_, census);
    census.detected = detected;
    census.marks_nulls = marks_nulls_;
    reduce_census(census, layout_);
    return nullptr;
}

void tiles_over_ranks::chain_in(const run_request &request, const char *format, int32_t max,
                                const raster_map &like) {
    passes_.reset();
    io_.reset();
    if (conversion_)
        free_direction_conversion(conversion_);
    conversion_ = nullptr;
    on_rank_zero_first(rank_, [&] { conversion_ = new_request_conversion(request, format, max); });
    if (finished_)
        keep_rows_ = rows_into_scratch(*finished_, layout_);
    io_ = rank_tiles(
        input_,
        [this](int32_t first, int32_t rows, const float *cells) { keep_rows_(first, rows, cells); },
        *conversion_, layout_, like, settled_format(*conversion_));
    passes_ = std::make_unique<tile_passes>(layout_.tiles, like, steps_, *scratch_,
                                            plan_.memory / 6, layout_.local());
    passes_->chain_tiles(*io_);
}

// The input, opened on rank 0 before the other ranks: a failure ends the
// run from there.
class raster_on_ranks final : public raster_source {
  public:
    explicit raster_on_ranks(int rank) : rank_(rank) {}
    grid_size open_grid(const run_request &request) override {
        grid_size size{};
        on_rank_zero_first(rank_, [&] { size = raster_source::open_grid(request); });
        return size;
    }
    const float *row_steps(const run_request &request) override {
        const float *steps = nullptr;
        on_rank_zero_first(rank_, [&] { steps = raster_source::row_steps(request); });
        return steps;
    }

  private:
    int rank_;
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
    Rast_write_vrt_in_parts();
    const module_options opt = define_module_options();

    if (refused_on_any_rank(rank, parse_on_every_rank(rank, argc, argv)))
        exit(EXIT_FAILURE);
    if (rank != 0)
        G_silence_messages();

    this_rank = rank;
    const run_request request = start_run(opt, refuse_custom_without_encoding);
    raster_on_ranks source(rank);
    raster_sink sink;
    run_messages messages;
    const run_plan plan = plan_run(request, source, sink, processes_of_ranks());
    tiles_over_ranks strategy(rank, plan);
    run_upstream_length(request, plan, source, sink, messages, strategy);
    MPI_Finalize();
    return EXIT_SUCCESS;
}
