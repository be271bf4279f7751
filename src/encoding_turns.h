// The check of the encoding that auto settled against its turns.
#pragma once

#include "raster_map.h"
#include <cstdint>

// The check of an encoding against the common encodings that are a turn or
// a mirror of it: 45degree against TauDEM's (turned one step) and SAGA's
// 0..7 (mirrored, 0 for North), power2 against WhiteboxTools' pointer
// (turned one step), and TauDEM's and WhiteboxTools' against 45degree and
// power2. A reading is
// judged by its blocks of 2 x 2 cells whose diagonal flows cross (the
// top-left cell flowing SE or the bottom-right NW, and the top-right
// flowing SW or the bottom-left NE), which directions derived from a
// surface by steepest descent never have.
enum turn_reading { settled_reading, turned_reading, mirrored_reading, turn_readings };
struct turn_counts {
    uint64_t non_null_cells = 0;
    uint64_t crossings[turn_readings] = {}; // blocks with crossing diagonal flows, per reading
    uint64_t east_cells = 0;                // cells of code 1 (E): a 45degree 8
    uint64_t zero_cells = 0;                // cells of 256.0: a 45degree 0, no direction as settled

    // The counts of another part of the grid added to these.
    turn_counts &operator+=(const turn_counts &part) {
        non_null_cells += part.non_null_cells;
        for (int reading = 0; reading < turn_readings; reading++)
            crossings[reading] += part.crossings[reading];
        east_cells += part.east_cells;
        zero_cells += part.zero_cells;
        return *this;
    }
};
// The counts of the cells of the rows `top_rows` and of the blocks whose
// top row they are (with the grid's next row, where there is one), on the
// grid as the reader leaves it, for the encoding `format` settled; all zero
// for an encoding without a turn to check. The grid is only read; parallel
// over rows, the same counts for every thread count.
turn_counts count_encoding_turns(const raster_map &map, row_span top_rows, const char *format);
// The same for the cells of the columns `left_cols` (a span of columns) of
// those rows, and the blocks whose left column is one of them.
turn_counts count_encoding_turns(const raster_map &map, row_span top_rows, row_span left_cols,
                                 const char *format);
enum class turn_verdict { settled, turned, mirrored, undecided, unchecked };
// Which reading the counts make plausible, by the rule stated with its
// thresholds in encoding_turns.cpp. Pure.
turn_verdict decide_encoding_turn(const char *format, const turn_counts &counts);
// Whether the encoding of the format word has a turn to check.
bool has_turn_check(const char *format);
// The format word of the reading that the verdict makes plain instead of
// `format`'s (taudem, saga, whitebox, 45degree, power2), or null where it
// keeps `format`.
const char *winning_format(const char *format, turn_verdict verdict);
// Under auto, after the grid is read in the encoding `format` of the
// largest value: the format word of the reading that wins clearly over it,
// or null where `format` stays; prints the line that names the encoding to
// be read, with the counts where it is not `format`.
const char *settle_detected_encoding(const char *format, const turn_counts &counts);
// After the read, with the counts of the grid read in `format`: under auto
// (`detected`), warns when the settled and the turned reading both fit;
// for a named format, warns with the option to give when the turned or
// mirrored reading wins (the grid is read as named). With --verbose, the
// counts.
void report_encoding_turns(const char *name, const char *format, const turn_counts &counts,
                           bool detected);
