// The run of the module, the same for uflen and uflen-mpi: the stages read,
// compute and write, in this order, each announced and timed, with the
// warnings of what the run found between them. A strategy carries out the
// stages on the whole grid in this process or on blocks of it over several.
#pragma once

#include <cstdint>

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

// How the stages are carried out. Every failure ends the process inside the
// stage. A process that does not report (a block's rank other than the
// first) still runs every stage; its messages are silenced elsewhere.
class run_strategy {
  public:
    virtual ~run_strategy() = default;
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
    // The engine and the null marking; the counts of the whole grid.
    virtual length_census compute(raster_map *map, const float *row_steps) = 0;
    // Writes the grid into the new raster `output` and releases it.
    virtual void write(raster_map *map, const char *output) = 0;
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
// encoding, sets the thread count and says it.
struct module_options;
run_request start_run(const module_options &opt, void (*refuse)(const char *key));
