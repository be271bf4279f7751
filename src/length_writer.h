// The writer of the lengths: the null marking after the engine, the rows of
// the output raster, its title, unit and history, and the grid's release.
#pragma once

#include "raster_map.h"
#include <cstdint>
#include <string>

// What the null marking found after the engine.
struct length_census {
    uint64_t null_cells = 0;
    uint64_t sources = 0;           // length 0: nothing drains in
    uint64_t resolved = 0;          // every cell with a length, sources included
    uint64_t on_cycles = 0;         // below -1 with a direction: on a flow cycle
    uint64_t without_direction = 0; // below -1 without a direction, receiving flow

    // The counts of another part of the grid added to these.
    length_census &operator+=(const length_census &part) {
        null_cells += part.null_cells;
        sources += part.sources;
        resolved += part.resolved;
        on_cycles += part.on_cycles;
        without_direction += part.without_direction;
        return *this;
    }
};

// Writer.
// In place, after the engine (null_value -1.0): every cell equal to
// null_value becomes the toolkit's single-precision null (NaN), every other
// cell is left as it is; counts the cells of each kind in the same parallel
// pass (the same counts for every thread count). Nothing else runs meanwhile.
length_census nullify_raster_map(raster_map *map);
void write_raster_map(raster_map *map, const char *name);
void free_raster_map(raster_map *map);
// The output's title, the unit of its lengths (none when empty) and its
// history, stored by name after the raster is closed, and its commit: the
// raster then replaces any earlier one.
void store_output_description(const char *name, const std::string &units);
