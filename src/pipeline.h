// The run of the module, the same for uflen and uflen-mpi: the stages read,
// compute and write, in this order, each announced and timed, with the
// warnings of what the run found between them. A strategy carries out the
// stages on the whole grid in this process or on blocks of it over several.
#pragma once

#include <cstdint>
#include <optional>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "length_writer.h"
#include "raster_map.h"

// What the command line asks for: the answers of the module's options.
struct run_request {
    const char *input;
    const char *format;
    const char *encoding; // may be null
    const char *output;
    bool metres;     // -m
    bool outlets;    // -o
    uint64_t memory; // memory=, in bytes; 0 where not given
};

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
// The stages on the whole grid: read, compute, write.
stage_messages whole_grid_stages();
// The stages on tiles: pass 1 reads the input, the solve runs across the
// tiles, pass 3 reads it again and writes the output.
stage_messages tile_stages();

// How the stages are carried out. Every failure ends the process inside the
// stage. A process that does not report (a block's rank other than the
// first) still runs every stage; its messages are silenced elsewhere.
class run_strategy {
  public:
    virtual ~run_strategy() = default;
    // What the stages are called.
    virtual stage_messages stages() const { return whole_grid_stages(); }
    // Before the first stage: the input opened where the strategy needs it
    // to settle the thread count, which is said next.
    virtual void prepare(const run_request &) {}
    // Says the thread count of the run's loops.
    virtual void report_threads();
    // Whether this process says what the run found (warnings and counts).
    virtual bool reports() const = 0;
    // The step table of -m, or null (released with G_free).
    virtual float *step_table(const run_request &request) = 0;
    // The grid of this process (null where it holds no rows) and the
    // census of the whole raster with its turn check, in the reporting
    // process; under "auto" read in the reading that the turn check makes
    // plain, with the line that names it.
    virtual raster_map *read(const run_request &request, input_census &census) = 0;
    // The whole grid's rows and columns.
    virtual int64_t cells() const = 0;
    // The engine and the null marking; the counts of the whole grid, where
    // this stage makes them.
    virtual std::optional<length_census> compute(raster_map *map, const float *row_steps) = 0;
    // Writes the grid into the new raster `output` and releases it; the
    // counts of the whole grid where this stage makes them.
    virtual std::optional<length_census> write(raster_map *map, const char *output) = 0;
    // Returns when every process of the run has ended the stage.
    virtual void end_stage() {}
    // Further counts for --verbose, after the computation and after the run.
    virtual void report_computation() {}
    virtual void report_totals() {}
};

// The whole run: read, compute, write, title and history.
void run_pipeline(const run_request &request, run_strategy &strategy);

// Before the run, after the parser: refuses the custom format without an
// encoding (through `refuse`, which ends the run), warns of an ignored
// encoding and sets the thread count: `threads` where it is positive, else
// from nprocs=. The run says the count once it has fitted it to the grid.
struct module_options;
run_request start_run(const module_options &opt, void (*refuse)(const char *key), int threads = 0);
