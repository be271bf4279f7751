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

// What the host asks for: the answers of the module's options.
struct run_request {
    const char *input; // the source's name in messages
    const char *format;
    const char *encoding; // may be null
    const char *output;   // the raster file that the lengths go to; null for another sink
    bool metres;          // -m
    bool outlets;         // -o
    uint64_t memory;      // memory=, in bytes; 0 where not given
    // nprocs= (0 every processor, -n all but n); null: the count as the
    // host set it.
    const char *nprocs;
};

// The reader's conversion of the request's input in the encoding `format`
// (the request's, or the reading that won under auto), settled from the
// largest value `max`: the one place where encoding= and -o reach it.
direction_conversion *new_request_conversion(const run_request &request, const char *format,
                                             int32_t max);
// The whole grid of the raster request.input, read in the request's format
// as new_request_conversion converts it (read_direction).
raster_map *read_request_grid(const run_request &request, input_census &census);
// The format word that a read of request.input settles on, without holding
// its grid (settled_direction_format).
const char *settled_request_format(const run_request &request);

struct grid_size {
    int32_t rows;
    int32_t cols;
};

// Where the directions come from.
class direction_source {
  public:
    virtual ~direction_source() = default;
    // The grid's size, from the open that sets the current region to it.
    virtual grid_size open_grid(const run_request &request) = 0;
    // Whether it is a raster file, which a strategy on tiles reads itself.
    virtual bool is_raster_file() const = 0;
    // The step table of -m (held by the source until it ends), or null
    // where the engine's steps are these.
    virtual const float *row_steps(const run_request &request) = 0;
    // The whole grid and its census with the turn check, under "auto" in the
    // reading that the turn check makes plain, with the line that names it;
    // into `cells` where it is not null.
    virtual raster_map *read_grid(const run_request &request, input_census &census,
                                  float *cells) = 0;
};

// The raster file request.input.
class raster_source : public direction_source {
  public:
    raster_source() = default;
    // With the step table that the host has already made (or null): the
    // host keeps it.
    explicit raster_source(const float *given_steps) : steps_(given_steps), steps_given_(true) {}
    ~raster_source() override;
    raster_source(const raster_source &) = delete;
    raster_source &operator=(const raster_source &) = delete;

    grid_size open_grid(const run_request &request) override;
    bool is_raster_file() const override { return true; }
    const float *row_steps(const run_request &request) override;
    // Into a grid of the reader's own: no sink of a raster file's run offers
    // cells.
    raster_map *read_grid(const run_request &request, input_census &census, float *cells) override;

  private:
    const float *steps_ = nullptr;
    bool steps_given_ = false;
};

// Where the lengths go.
class length_sink {
  public:
    virtual ~length_sink() = default;
    // Whether the lengths stay in memory: the whole grid, never tiles.
    virtual bool keeps_grid() const = 0;
    // Where the grid lies: the caller's cells, or null for the reader's own.
    virtual float *cells() { return nullptr; }
    // Takes the finished grid: writes and releases it, or keeps it.
    virtual void take(raster_map *map, const run_request &request) = 0;
    // After the write: a raster file's title, units and history.
    virtual void describe(const run_request &, const std::string &) {}
};

// The new raster file request.output.
class raster_sink final : public length_sink {
  public:
    bool keeps_grid() const override { return false; }
    void take(raster_map *map, const run_request &request) override;
    void describe(const run_request &request, const std::string &units) override;
};

// The grid kept in memory for the host (released with free_raster_map).
class kept_grid_sink final : public length_sink {
  public:
    bool keeps_grid() const override { return true; }
    void take(raster_map *map, const run_request &) override { map_ = map; }
    raster_map *grid() const { return map_; }

  private:
    raster_map *map_ = nullptr;
};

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
