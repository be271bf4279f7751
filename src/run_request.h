// The request of a run, the one place where encoding= and -o reach the
// reader's conversion, and the two ends of a run: where its directions come
// from (a source) and where its lengths go (a sink).
#pragma once

#include <cstdint>
#include <string>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "raster_map.h"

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
