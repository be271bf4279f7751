// The command line's stages on a direction grid held in memory: the same
// conversion, census, diagnostics and engine, with the messages handed back
// to the caller and the refusals thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "direction_reader.h"
#include "encoding_turns.h"
#include "flow_length.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "pipeline.h"

// A 2-D array of integers or floating-point numbers as NumPy describes it:
// strides in bytes, so that C and Fortran order and views are read where
// they lie.
struct direction_array {
    const std::byte *data;
    int64_t rows;
    int64_t cols;
    int64_t row_stride;
    int64_t col_stride;
    bool is_signed;
    int item_size;         // 1, 2, 4 or 8
    bool is_float = false; // float32 (item_size 4) or float64 (8)
};

// The value that marks null cells: an integer, or a number that matches
// the cells of a type only where the type holds it exactly.
struct nodata_value {
    bool given = false;
    bool integral = false; // given as an integer: its sign and magnitude
    bool negative = false;
    unsigned long long magnitude = 0;
    double number = 0.0; // given as a number that is not an integer
};

struct array_request {
    std::string name = "array"; // the grid's name in messages
    std::string format = "auto";
    std::optional<std::string> encoding;
    std::optional<std::vector<double>> transform; // GDAL's geotransform order
    std::optional<std::string> crs;
    nodata_value nodata;
    bool geodesic = false;
    bool outlets = false;
    int threads = 0; // as nprocs: 0 every processor, -n all but n
    // Asked on the calling thread between the stages and every few rows of
    // the reading (never inside a parallel loop): true ends the run with
    // run_interrupted. Null: the run is never interrupted.
    bool (*interrupted)(void *closure) = nullptr;
    void *interrupt_closure = nullptr;
};

// The end of a run that `interrupted` asked to stop; nothing of the grid
// is complete.
class run_interrupted : public std::exception {
  public:
    const char *what() const noexcept override { return "the run was interrupted"; }
};

// What a run on an array saw, with the warnings of its diagnostics in the
// order the command line gives them.
struct array_outcome {
    input_census input;
    length_census lengths;
    std::vector<std::string> warnings;
    std::string units; // of the lengths: "metre", the coordinate system's unit, or empty
};

// A refusal of a grid for the memory it needs (the caller's MemoryError);
// every other refusal is a G_fatal_exception.
class memory_refusal : public G_fatal_exception {
  public:
    using G_fatal_exception::G_fatal_exception;
};

// Refuses, with the command line's message, a grid of rows by cols cells
// that cannot fit in the memory available.
void check_array_grid_fits(const array_request &request, int64_t rows, int64_t cols);

// Writes the upstream flow length of every cell of `directions` into
// `lengths` (rows * cols floats, row-major, NaN for null cells). One run at
// a time in a process: the caller serialises the calls.
array_outcome upstream_length_of_array(const direction_array &directions,
                                       const array_request &request, float *lengths);

// Called in a child forked from this process: the child's runs take one
// thread, since the OpenMP workers of the parent are not in it.
void mark_forked_child();
