// The warnings where the input does not fit what the run assumed.
#pragma once

#include "direction_reader.h"
#include "length_writer.h"
#include <string>

// Diagnostics: warnings where the input does not fit what the run assumed,
// with exact counts, and the counts for --verbose.
// Warns that the encoding option is ignored when the format is not custom.
void warn_ignored_encoding(const char *format, const char *encoding);
// Ends the run, before any output, where more than half of the non-null
// cells hold no direction in the encoding settled, with the likely cause.
void check_directions_held(const char *name, const input_census &census);
// What the reader saw, as warnings (and the encoding for --verbose); first
// the check above.
void report_input(const char *name, const input_census &census);
void report_lengths(const input_census &input, const length_census &lengths);
// Warns where lengths are not what they seem: without georeferencing (in
// cells), in geographic coordinates, without a coordinate system, on cells
// that are not square (unless `step_table`: -m measures their steps), in a
// projection whose scale factor lies more than 1 % from 1 on the grid.
// Returns the unit for the output's band: "metre" for the step table (-m) of
// a geographic grid, else the region's unit, empty where there is none.
std::string report_units(const char *name, bool step_table);
