// The reader of the flow direction raster: its conversion of every value
// into the grid, and what it saw of the values.
#pragma once

#include "encoding_turns.h"
#include "encodings.h"
#include "raster_map.h"
#include <cstdint>
#include <vector>

struct Cell_head;

// With -o, the grid value of an input 0: without direction like
// no_direction_value (its code byte is 255 too), but told apart from the
// other values without direction, so that the check of auto still sees
// SAGA's 0 for North.
constexpr float zero_without_direction = 511.0f;

// An input value and the number of non-null cells that hold it.
struct value_count {
    int32_t value;
    uint64_t cells;
};

// What the reader saw of the input's values, counted while it converted them.
// A value is "unknown" when it is a non-null value that is none of the
// eight values of the encoding in force (so not a 0 read as null).
struct input_census {
    encoding_values encoding{direction_format::custom, "", {}}; // the encoding in force
    bool detected = false;    // settled by "auto" from the range maximum
    bool marks_nulls = false; // the raster has a nodata value or a mask
    bool outlets = false;     // -o: every value but the eight has no direction
    uint8_t present = 0;      // bit i set when a cell holds encoding.values[i]
    // Null cells: those the raster marks, those holding the toolkit's integer
    // null, and the 0s read as null. Counted by the reader before any of them
    // is told apart below, so that every later count agrees with these.
    uint64_t null_cells = 0;
    uint64_t non_null_cells = 0;
    uint64_t unknown_cells = 0; // by_absolute_value + by_low_byte + no_direction
    uint64_t by_absolute_value_cells = 0;
    uint64_t by_low_byte_cells = 0;
    uint64_t no_direction_cells = 0;
    uint64_t outlet_cells = 0;       // the encoding's outlet value (SAGA's -1, WhiteboxTools' 0)
    uint64_t zero_null_cells = 0;    // included in null_cells
    uint64_t integer_null_cells = 0; // -2147483648 on a raster without null marking; in null_cells
    // Unknown values with their cells, most cells first, then by value. Every
    // unknown value is listed unless more than a bounded number of distinct
    // ones lie beyond the reader's lookup range; then complete is false.
    std::vector<value_count> unknown_values;
    bool unknown_values_complete = true;
    // The turn check: its counts of the grid read in `checked_format` (the
    // encoding of the largest value under auto, or the one named), the
    // encoding in force unless auto took the reading that won.
    turn_counts turns;
    const char *checked_format = "";
};

// The record of a grid as the reader leaves it, for the region, without
// rows or cells: single-precision cells, the toolkit's integer null as its
// null marker, the region's resolutions.
raster_map reader_grid_record(const Cell_head &region);
// A new grid of rows by cols cells of 0.0 for the raster `name`, with the
// resolutions of the region and `null_cell` (the toolkit's integer null) as
// its null marker; ends the run, naming the raster and the bytes needed,
// when the memory is not there.
raster_map *allocate_grid(const char *name, int32_t rows, int32_t cols, int32_t null_cell,
                          const Cell_head &region);
// Ends the run unless the open raster `name` holds whole numbers: integer
// cells, or floating-point cells whose non-null values are all whole (NaN
// and the nodata value are null). A fractional value is refused with the
// count of such cells and the first of them, as elevations.
void check_direction_type(const char *name, int descriptor);
// Ends the run for a raster whose `cells` non-null cells hold values that
// are not whole numbers, the first at (row, col) holding `value`.
[[noreturn]] void refuse_fractional_directions(const char *name, uint64_t cells, int64_t row,
                                               int64_t col, double value);
// The largest non-null value of the integer raster `name` (its range, which
// scans the raster unless the range is stored); ends the run where it cannot
// be read.
int32_t largest_direction_value(const char *name);
// Ends the run when a grid of rows by cols cells, read from raster `name`,
// cannot fit in the memory available.
void check_grid_fits(const char *name, int32_t rows, int32_t cols);

// The reader's conversion of input values, for rows read elsewhere (the
// block of rows that one of several processes reads): settled from the
// largest value of the whole raster, with the reader's messages and
// refusals. Null cells of a converted row are left as they are, so rows
// start as 0.0; only counted rows go into the census.
struct direction_conversion;
direction_conversion *new_direction_conversion(const char *name, const char *format,
                                               const char *encoding, int32_t max, bool outlets);
void convert_direction_row(direction_conversion &reading, const int32_t *input, float *row,
                           int32_t cols, bool counted);
// Whether an open raster's null cells are all marked (a nodata value, a
// mask, or NaN in floating-point cells), so that no cell is null only by
// holding the toolkit's integer null.
bool nulls_are_marked(int descriptor);
// The encoding and the counts of the census (not `detected`, `marks_nulls`),
// with the integer nulls counted as such where the raster marks no nulls.
void take_direction_census(const direction_conversion &reading, bool marks_nulls,
                           input_census &census);
void free_direction_conversion(direction_conversion *reading);
// The format word of the encoding that the conversion settled on.
const char *settled_format(const direction_conversion &reading);

// The format word of the encoding that a read of the raster `name` settles
// on (under "auto", after the turn check, with the line that names it),
// reading it without holding its grid.
const char *settled_direction_format(const char *name, const char *format, const char *encoding,
                                     bool outlets);

// Reader: a new grid of canonical direction codes from a direction raster.
// On return the grid (owned by the caller, released with free_raster_map)
// holds one converted value per cell, 0.0 where the input is null, and its
// null_value is the toolkit's integer null as a double; the raster is closed.
// Under "auto" the grid is read in the reading that the turn check makes
// plain (checked on the values read, before they are converted) and the
// line that names it is printed. The raster is decoded once, on the run's
// threads. With a census, also what it saw of the values
// (counted in every case).
// With `outlets` (-o), a value is a direction only when it is one of the
// eight of the encoding, and every other non-null value becomes
// no_direction_value, 0 included. Every failure ends the run; nothing is
// returned then.
raster_map *read_direction(const char *name, const char *format, const char *encoding,
                           input_census *census = nullptr, bool outlets = false);
