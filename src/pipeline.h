// The run of the module, the one that every host calls (uflen, uflen-mpi,
// uflen-lfp and the Python module): the plan, then the stages read, compute
// and write, in this order, each announced and timed, with the warnings of
// what the run found between them. The directions come from a source (a
// raster file, an array in memory), the lengths go to a sink (a raster
// file, the caller's array, a grid kept in memory), the lines to a message
// sink, and a strategy carries out the stages on the whole grid in this
// process, on tiles of it, or on tiles over several processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "length_writer.h"
#include "raster_map.h"
#include "run_plan.h"
#include "run_request.h"

// The stages of the run.
enum class run_stage { read, compute, write };

// Where the run's own lines go (its warnings go through G_warning, which a
// caller scope may take): the command line says every line; a host may say
// fewer, and may end the run between the stages.
class run_messages {
  public:
    virtual ~run_messages() = default;
    // The thread count, before the first stage.
    virtual void plan(const run_plan &plan);
    // A stage begins, announced with the input's or the output's name
    // (`text` a format string), and ends after `seconds`.
    virtual void stage_begins(run_stage stage, const char *text, const char *name);
    virtual void stage_ends(run_stage stage, const char *text, double seconds);
    // The cells of the whole grid, after the read.
    virtual void cells(int64_t cells);
    // The whole run's time.
    virtual void total(double seconds);
    // Whether the run says the units of its lengths (report_units).
    virtual bool says_units() const { return true; }
};

// How the stages are carried out. Every failure ends the process inside the
// stage. A process that does not report (a block's rank other than the
// first) still runs every stage; its messages are silenced elsewhere.
class run_strategy {
  public:
    virtual ~run_strategy() = default;
    // Whether this process says what the run found (warnings and counts).
    virtual bool reports() const { return true; }
    // The grid of this process (null where it holds no rows) and the
    // census of the whole raster with its turn check, in the reporting
    // process; under "auto" read in the reading that the turn check makes
    // plain, with the line that names it. `row_steps`: the step table of
    // -m, or null.
    virtual raster_map *read(const run_request &request, const float *row_steps,
                             input_census &census) = 0;
    // The whole grid's rows and columns.
    virtual int64_t cells() const = 0;
    // The engine and the null marking; the counts of the whole grid, where
    // this stage makes them.
    virtual std::optional<length_census> compute(raster_map *map, const float *row_steps) = 0;
    // The grid into the sink; the counts of the whole grid where this stage
    // makes them.
    virtual std::optional<length_census> write(raster_map *map, const run_request &request) = 0;
    // Returns when every process of the run has ended the stage.
    virtual void end_stage() {}
    // Further counts for --verbose, after the computation and after the run.
    virtual void report_computation() {}
    virtual void report_totals() {}
};

// The stages on the whole grid in this process: the source's grid, the
// engine in place, the sink.
std::unique_ptr<run_strategy> whole_grid_strategy(direction_source &source, length_sink &sink);

// What a run found.
struct run_outcome {
    input_census input;
    length_census lengths;
    std::string units; // of the lengths: "metre", the coordinate system's unit, or empty
};

// The whole run on the plan that plan_run made: the thread count, read,
// compute, write, the sink's description.
run_outcome run_upstream_length(const run_request &request, const run_plan &plan,
                                direction_source &source, length_sink &sink, run_messages &messages,
                                run_strategy &strategy);

// Before the run, after the parser: refuses the custom format without an
// encoding (through `refuse`, which ends the run) and warns of an ignored
// encoding.
struct module_options;
run_request start_run(const module_options &opt, void (*refuse)(const char *key));
