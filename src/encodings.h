// The direction encodings of the input: their words and values, what a
// value is in one, and the two table functions of the custom and TauDEM
// encodings.
#pragma once

#include <cstdint>

// The encodings of the format option but auto; the named ones in the order
// of named_encodings.
enum class direction_format { degree45, power2, degree, taudem, saga, whitebox, custom };

// The input values of the directions E, SE, S, SW, W, NW, N, NE in one
// encoding; the six named encodings are 45degree, power2, degree, taudem,
// saga (0..7 clockwise from N) and whitebox (WhiteboxTools' pointer, powers
// of 2 clockwise from NE). Two of them have a value of their own for a cell
// without a direction, an outlet: SAGA's -1 and WhiteboxTools' 0.
struct encoding_values {
    direction_format id;
    const char *format; // the format word
    int32_t values[8];
    bool has_outlet = false;
    int32_t outlet = 0; // with has_outlet: the value of an outlet
};
constexpr int named_encoding_count = 6;
extern const encoding_values named_encodings[named_encoding_count];

// What an input value is to the run. A direction is one of the eight values
// of the encoding in force; the module also reads a negative value by its
// absolute value (the sign marks flow that leaves the region in the
// toolkit's own grids) and a whole value by its low eight bits (257 as 1 in
// power2). A value with no direction is never routed: flow ends in it. Under
// power2 and taudem a 0 is null. With -o only the eight values are
// directions and every other value has no direction. The outlet value of an
// encoding that has one is an outlet, with or without -o.
enum class value_class : uint8_t {
    direction,
    by_absolute_value,
    by_low_byte,
    no_direction,
    zero_null,
    outlet
};
constexpr int value_classes = 6;

// The canonical code (1..128) of the first table entry, E to NE, equal to
// |value| truncated to 32 bits; else value unchanged, sign and all. Pure.
double recode_encoding(double value, const int32_t table[8]);
// Parses the custom encoding text into eight integers (E, SE, S, SW, W, NW,
// N, NE); false when the text does not hold eight integers of 32 bits.
bool parse_encoding(const char *text, int32_t table[8]);
// Reads the integers of a custom encoding text in order, at most eight, as
// parse_encoding does; returns how many it read, with `rest` at the text
// after the last of them.
int read_encoding(const char *text, int32_t table[8], const char *&rest);
