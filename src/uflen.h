// The grid record that passes between the module's stages, and the
// functions that cross the module's source files.
#pragma once

#include <cstdint>
#include <sys/time.h>

// A dense grid of single-precision cells over the current region. One
// four-byte value per cell carries the direction code, the engine's whole
// working state and finally the length, so this is the run's only grid.
struct raster_map {
    int32_t map_type;    // toolkit cell type of `cells`: always 1 (FCELL)
    uint64_t cell_size;  // bytes per cell: 4
    int32_t rows;
    int32_t cols;
    float *cells;        // rows * cols values, row-major, indexed in 64 bits
    double null_value;   // the value that stands for "no data" at this stage
    double x_res;        // east-west resolution, map units
    double y_res;        // north-south resolution, map units
};

struct Option;

// The module's option records, in definition order; the toolkit owns them,
// the driver keeps them until their answers have been read.
struct module_options {
    Option *input;
    Option *format;
    Option *encoding;
    Option *output;
    Option *nprocs;
};

// Defines the module record (keywords, description) and its five options.
module_options define_module_options();

// Engine: rewrites every cell in place with its upstream flow length.
void uflen_leastmem(raster_map &map);

// Reader: a new grid of canonical direction codes from a direction raster.
raster_map *read_direction(const char *name, const char *format, const char *encoding);
double recode_encoding(double value, const int32_t table[8]);
// Parses the custom encoding text into eight integers (E, SE, S, SW, W, NW,
// N, NE); false when the text does not hold eight integers of 32 bits.
bool parse_encoding(const char *text, int32_t table[8]);

// Writer.
void nullify_raster_map(raster_map *map);
void write_raster_map(raster_map *map, const char *name);
void free_raster_map(raster_map *map);

// Elapsed microseconds from `earlier` to `later`; the normalised difference
// goes into `difference` when it is not null.
int64_t timeval_diff(struct timeval *difference, const struct timeval *later,
                     const struct timeval *earlier);
