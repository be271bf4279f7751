// The warnings where the input does not fit what the run assumed.
#pragma once

#include "direction_reader.h"
#include "length_writer.h"
#include <string>

// Diagnostics: warnings where the input does not fit what the run assumed,
// with exact counts, and the counts for --verbose.
void report_input(const char *name, const input_census &census);
void report_lengths(const input_census &input, const length_census &lengths);
// Warns where lengths are not in linear map units and returns the unit for
// the output's band: "metre" for lengths on the ellipsoid, else the region's
// unit, empty where there is none to state.
std::string report_units(const char *name, bool in_metres);
