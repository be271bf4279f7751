// The check of an encoding against the common encodings that are a turn or
// a mirror of it: the grid read three ways (as settled, turned by one step,
// mirrored as SAGA's 0..7), each judged by its diagonal flows that cross,
// which directions derived from a surface by steepest descent never have.
// Under auto the reading that wins clearly is taken, and the line that
// names the encoding says so; a named format is read as named, with a
// warning where the other reading wins.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "gis.h"

namespace {

// Where the turned reading lies from the settled one, in steps of 45
// degrees clockwise (E to SE is one): TauDEM's encoding read as 45degree is
// turned one step counter-clockwise, so its reading turns it back by +1;
// WhiteboxTools' pointer read as power2 by -1; and the other way round. 0:
// nothing to check.
int turn_step(const char *format) {
    if (std::strcmp(format, "45degree") == 0 || std::strcmp(format, "whitebox") == 0)
        return 1;
    if (std::strcmp(format, "power2") == 0 || std::strcmp(format, "taudem") == 0)
        return -1;
    return 0;
}

// Only 45degree has a mirror to check, SAGA's 0..7.
bool has_mirror(const char *format) { return std::strcmp(format, "45degree") == 0; }

// A cell's key: 0..7 for the canonical codes E (1) to NE (128), the index
// of the direction; zero_key for 256.0 (a 45degree 0, no direction as
// settled); other_key for every other value, nulls (0.0) included.
constexpr int zero_key = 8;
constexpr int other_key = 9;
constexpr int keys = 10;

// The canonical codes and 256.0 are the positive powers of two 2^0..2^8:
// sign and mantissa bits clear, an exponent of 0 to 8.
int cell_key(float value) {
    if (value == zero_without_direction) // a 0 read with -o
        return zero_key;
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t exponent = (bits >> 23) - 127u;
    return (bits & 0x807FFFFFu) == 0 && exponent <= 8 ? static_cast<int>(exponent) : other_key;
}

constexpr int no_direction = -1;

// The direction index (0 E, 1 SE, ... 7 NE) of a key in one reading.
int reading_direction(turn_reading reading, int step, bool mirror, int key) {
    switch (reading) {
    case settled_reading:
        return key < zero_key ? key : no_direction;
    case turned_reading:
        return key < zero_key ? (key + step + 8) % 8 : no_direction;
    case mirrored_reading:
        // SAGA's value v is 45degree's key 8 - v, and v flows (v + 6) % 8:
        // key k flows (6 - k) mod 8, 0 (key 8) North. SAGA has no 8 (key 0).
        if (!mirror || key == 0 || key == other_key)
            return no_direction;
        return (6 - key + 8) % 8;
    case turn_readings:
        break;
    }
    return no_direction;
}

// In a key's mask, four bits per reading (reading r at bit 4r): the
// diagonal flows that cross in a block of 2 x 2 cells.
constexpr uint32_t flows_se = 1; // top-left to bottom-right
constexpr uint32_t flows_nw = 2; // bottom-right to top-left
constexpr uint32_t flows_sw = 4; // top-right to bottom-left
constexpr uint32_t flows_ne = 8; // bottom-left to top-right
constexpr uint32_t reading_bits = 0x111;

uint32_t diagonal_bit(int direction) {
    switch (direction) {
    case 1:
        return flows_se;
    case 3:
        return flows_sw;
    case 5:
        return flows_nw;
    case 7:
        return flows_ne;
    default:
        return 0;
    }
}

struct key_masks {
    uint32_t masks[keys];
};

key_masks masks_for(int step, bool mirror) {
    key_masks table{};
    for (int key = 0; key < keys; key++)
        for (int reading = 0; reading < turn_readings; reading++)
            table.masks[key] |= diagonal_bit(reading_direction(static_cast<turn_reading>(reading),
                                                               step, mirror, key))
                                << (4 * reading);
    return table;
}

// The readings in which the block's two diagonals both hold a flow, one bit
// per reading at bit 4r: the top-left cell flows SE or the bottom-right NW,
// and the top-right flows SW or the bottom-left NE.
uint32_t crossing_readings(uint32_t top_left, uint32_t top_right, uint32_t bottom_left,
                           uint32_t bottom_right) {
    const uint32_t falling = (top_left | bottom_right >> 1) & reading_bits;
    const uint32_t rising = (top_right >> 2 | bottom_left >> 3) & reading_bits;
    return falling & rising;
}

const float *grid_row(const raster_map &map, int32_t row) {
    return map.cells + static_cast<uint64_t>(row) * static_cast<uint64_t>(map.cols);
}

// Counts of one row and the blocks below it: they fit 32 bits, as a row
// has at most 2^31 - 1 cells.
struct row_counts {
    int32_t non_null = 0;
    int32_t east = 0;
    int32_t zero = 0;
    int32_t crossings[turn_readings] = {};
};

// The keys of `count` cells, in a loop without branches that the compiler
// vectorises: each row's keys are formed once for each of its uses.
void row_keys(const float *row, int32_t count, uint8_t *row_key) {
    for (int32_t col = 0; col < count; col++)
        row_key[col] = static_cast<uint8_t>(cell_key(row[col]));
}

// The cells of the row's first `cols` and the blocks whose left column is
// one of them, as far as `block_cols` columns reach (cols, or one beyond).
// The keys go through buffers of the calling thread's own.
row_counts count_row(const key_masks &table, const float *top, const float *bottom, int32_t cols,
                     int32_t block_cols) {
    thread_local std::vector<uint8_t> top_keys;
    thread_local std::vector<uint8_t> bottom_keys;
    const int32_t reach = std::max(cols, block_cols);
    top_keys.resize(static_cast<size_t>(reach));
    row_keys(top, reach, top_keys.data());
    row_counts counts;
    for (int32_t col = 0; col < cols; col++) {
        const int key = top_keys[col];
        counts.non_null += static_cast<int32_t>(top[col] != 0.0f);
        counts.east += static_cast<int32_t>(key == 0);
        counts.zero += static_cast<int32_t>(key == zero_key);
    }
    if (bottom == nullptr || block_cols < 2)
        return counts;
    bottom_keys.resize(static_cast<size_t>(block_cols));
    row_keys(bottom, block_cols, bottom_keys.data());
    uint32_t left_top = table.masks[top_keys[0]];
    uint32_t left_bottom = table.masks[bottom_keys[0]];
    for (int32_t col = 1; col < block_cols; col++) {
        const uint32_t right_top = table.masks[top_keys[col]];
        const uint32_t right_bottom = table.masks[bottom_keys[col]];
        const uint32_t crossing = crossing_readings(left_top, right_top, left_bottom, right_bottom);
        for (int reading = 0; reading < turn_readings; reading++)
            counts.crossings[reading] += static_cast<int32_t>(crossing >> (4 * reading) & 1u);
        left_top = right_top;
        left_bottom = right_bottom;
    }
    return counts;
}

// The rule: a reading wins when the other has at least
// crossings_per_thousand per 1000 non-null cells and least_crossings in all,
// and it has at most a winner_share-th as many. Steepest descent leaves
// none; flats routed otherwise (the flood of a filled depression) leave a
// few, thousands of times fewer than a turn. SAGA's reading wins by its 0
// for North: the grid holds no 8 (its values are 0..7), holds 0 in at least
// zeros_per_thousand per 1000 non-null cells and least_zeros in all (SAGA
// grids hold about an eighth of their cells as 0), and read as SAGA's it
// has at most a winner_share-th of the crossings read as settled.
constexpr uint64_t crossings_per_thousand = 1;
constexpr uint64_t least_crossings = 10;
constexpr uint64_t winner_share = 100;
constexpr uint64_t zeros_per_thousand = 10;
constexpr uint64_t least_zeros = 10;

// Counts stay below 2^54 (a grid of 4 bytes a cell in memory), so the
// products fit 64 bits.
bool enough(uint64_t part, uint64_t non_null, uint64_t per_thousand, uint64_t least) {
    return part >= least && part * 1000 >= per_thousand * non_null;
}

bool few(uint64_t crossings, uint64_t other_crossings) {
    return crossings * winner_share <= other_crossings;
}

bool wins(uint64_t crossings, uint64_t other_crossings, uint64_t non_null) {
    return few(crossings, other_crossings) &&
           enough(other_crossings, non_null, crossings_per_thousand, least_crossings);
}

std::string per_thousand(uint64_t part, uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  whole > 0 ? 1000.0 * static_cast<double>(part) / static_cast<double>(whole)
                            : 0.0);
    return text;
}

unsigned long long count(uint64_t cells) { return static_cast<unsigned long long>(cells); }

// An encoding as the messages name it: its name, the name with its values,
// and its format word.
struct named_reading {
    std::string name;
    std::string described;
    const char *format;
};

named_reading reading_named(const char *format) {
    if (std::strcmp(format, "saga") == 0)
        return {_("SAGA's"), _("SAGA's encoding (0 to 7 clockwise from N)"), "saga"};
    if (std::strcmp(format, "taudem") == 0)
        return {_("TauDEM's"), _("TauDEM's encoding (1 to 8 counter-clockwise from E)"), "taudem"};
    if (std::strcmp(format, "whitebox") == 0)
        return {_("WhiteboxTools'"), _("WhiteboxTools' encoding (powers of 2 clockwise from NE)"),
                "whitebox"};
    if (std::strcmp(format, "45degree") == 0)
        return {"45degree", _("the 45degree encoding (1 to 8 counter-clockwise from NE)"),
                "45degree"};
    return {"power2", _("the power2 encoding (powers of 2 clockwise from E)"), "power2"};
}

// The format word of the turned or the mirrored reading of `format`.
const char *other_format(const char *format, turn_reading reading) {
    if (reading == mirrored_reading)
        return "saga";
    if (std::strcmp(format, "45degree") == 0)
        return "taudem";
    if (std::strcmp(format, "taudem") == 0)
        return "45degree";
    if (std::strcmp(format, "power2") == 0)
        return "whitebox";
    return "power2";
}

named_reading alternative_of(const char *format, turn_reading reading) {
    return reading_named(other_format(format, reading));
}

// The line that names the encoding that auto settled from the largest value
// and kept.
void announce_assumed(const char *format) {
    if (std::strcmp(format, "45degree") == 0)
        G_important_message(
            "%s", _("Flow direction format assumed to be degrees CCW from East divided by 45"));
    else if (std::strcmp(format, "power2") == 0)
        G_important_message("%s",
                            _("Flow direction format assumed to be powers of 2 CW from East"));
    else
        G_important_message("%s", _("Flow direction format assumed to be degrees CCW from East"));
}

// The line that names the encoding that auto took instead of the largest
// value's, with the counts that decided.
void announce_taken(const char *format, turn_verdict verdict, const turn_counts &counts) {
    const turn_reading reading =
        verdict == turn_verdict::mirrored ? mirrored_reading : turned_reading;
    const named_reading taken = alternative_of(format, reading);
    if (reading == mirrored_reading) {
        G_important_message(
            _("Flow direction format taken to be %s, not the %s encoding of the largest value: no "
              "cell holds 8, %llu cells (%s per 1000 non-null cells) hold 0, no direction in %s "
              "and North in %s, and read in it %llu blocks of 2x2 cells hold diagonal flows that "
              "cross, against %llu read as %s"),
            taken.described.c_str(), format, count(counts.zero_cells),
            per_thousand(counts.zero_cells, counts.non_null_cells).c_str(), format,
            taken.name.c_str(), count(counts.crossings[mirrored_reading]),
            count(counts.crossings[settled_reading]), format);
        return;
    }
    G_important_message(
        _("Flow direction format taken to be %s, not the %s encoding of the largest value: read "
          "in it, %llu blocks of 2x2 cells hold diagonal flows that cross, against %llu (%s per "
          "1000 non-null cells) read as %s, which directions derived from a surface do not have"),
        taken.described.c_str(), format, count(counts.crossings[turned_reading]),
        count(counts.crossings[settled_reading]),
        per_thousand(counts.crossings[settled_reading], counts.non_null_cells).c_str(), format);
}

void warn_turned(const char *name, const char *format, const turn_counts &counts) {
    const named_reading other = alternative_of(format, turned_reading);
    G_warning(_("Flow direction raster <%s> is likely in %s, not in the %s encoding named: read "
                "as named, %llu blocks of 2x2 cells (%s per 1000 non-null cells) hold diagonal "
                "flows that cross, which directions derived from a surface do not have, against "
                "%llu read in %s. It is read as named; run with format=%s for %s."),
              name, other.described.c_str(), format, count(counts.crossings[settled_reading]),
              per_thousand(counts.crossings[settled_reading], counts.non_null_cells).c_str(),
              count(counts.crossings[turned_reading]), other.name.c_str(), other.format,
              other.name.c_str());
}

void warn_mirrored(const char *name, const char *format, const turn_counts &counts) {
    const named_reading other = alternative_of(format, mirrored_reading);
    G_warning(_("Flow direction raster <%s> is likely in %s, not in the %s encoding named: no "
                "cell holds 8, %llu cells (%s per 1000 non-null cells) hold 0, no direction as "
                "named and North in %s, and read in it %llu blocks of 2x2 cells hold diagonal "
                "flows that cross, against %llu as named. It is read as named; run with "
                "format=%s for %s."),
              name, other.described.c_str(), format, count(counts.zero_cells),
              per_thousand(counts.zero_cells, counts.non_null_cells).c_str(), other.name.c_str(),
              count(counts.crossings[mirrored_reading]), count(counts.crossings[settled_reading]),
              other.format, other.name.c_str());
}

void warn_undecided(const char *name, const char *format, const turn_counts &counts) {
    const named_reading other = alternative_of(format, turned_reading);
    G_warning(_("The directions of flow direction raster <%s> fit both the %s encoding assumed "
                "from the largest value and %s: read in them, %llu and %llu blocks of 2x2 cells "
                "hold diagonal flows that cross, and a reading wins only with at most 1/%llu "
                "of the other's, which must reach %llu per 1000 non-null cells and %llu in all. "
                "Name the encoding: format=%s or format=%s."),
              name, format, other.described.c_str(), count(counts.crossings[settled_reading]),
              count(counts.crossings[turned_reading]), count(winner_share),
              count(crossings_per_thousand), count(least_crossings), format, other.format);
}

} // namespace

turn_counts count_encoding_turns(const raster_map &map, row_span top_rows, const char *format) {
    return count_encoding_turns(map, top_rows, {0, map.cols}, format);
}

turn_counts count_encoding_turns(const raster_map &map, row_span top_rows, row_span left_cols,
                                 const char *format) {
    turn_counts counts;
    const int step = turn_step(format);
    if (step == 0)
        return counts;
    const key_masks table = masks_for(step, has_mirror(format));
    uint64_t non_null = 0;
    uint64_t east = 0;
    uint64_t zero = 0;
    uint64_t settled = 0;
    uint64_t turned = 0;
    uint64_t mirrored = 0;
    const int32_t cols = left_cols.end - left_cols.first;
    const int32_t block_cols = cols + (left_cols.end < map.cols ? 1 : 0);
    // The grid is only read; each thread sums its own rows' counts, integer
    // sums that are the same for every thread count.
#pragma omp parallel for schedule(dynamic, 1)                                                      \
    reduction(+ : non_null, east, zero, settled, turned, mirrored)
    for (int32_t row = top_rows.first; row < top_rows.end; row++) {
        const float *bottom = row + 1 < map.rows ? grid_row(map, row + 1) : nullptr;
        const row_counts found =
            count_row(table, grid_row(map, row) + left_cols.first,
                      bottom ? bottom + left_cols.first : nullptr, cols, block_cols);
        non_null += static_cast<uint64_t>(found.non_null);
        east += static_cast<uint64_t>(found.east);
        zero += static_cast<uint64_t>(found.zero);
        settled += static_cast<uint64_t>(found.crossings[settled_reading]);
        turned += static_cast<uint64_t>(found.crossings[turned_reading]);
        mirrored += static_cast<uint64_t>(found.crossings[mirrored_reading]);
    }
    counts.non_null_cells = non_null;
    counts.east_cells = east;
    counts.zero_cells = zero;
    counts.crossings[settled_reading] = settled;
    counts.crossings[turned_reading] = turned;
    counts.crossings[mirrored_reading] = mirrored;
    return counts;
}

turn_verdict decide_encoding_turn(const char *format, const turn_counts &counts) {
    const int step = turn_step(format);
    const uint64_t non_null = counts.non_null_cells;
    if (step == 0 || non_null == 0)
        return turn_verdict::unchecked;
    if (has_mirror(format) && counts.east_cells == 0 &&
        enough(counts.zero_cells, non_null, zeros_per_thousand, least_zeros) &&
        few(counts.crossings[mirrored_reading], counts.crossings[settled_reading]))
        return turn_verdict::mirrored;
    if (wins(counts.crossings[settled_reading], counts.crossings[turned_reading], non_null))
        return turn_verdict::settled;
    if (wins(counts.crossings[turned_reading], counts.crossings[settled_reading], non_null))
        return turn_verdict::turned;
    return turn_verdict::undecided;
}

bool has_turn_check(const char *format) { return turn_step(format) != 0; }

const char *winning_format(const char *format, turn_verdict verdict) {
    switch (verdict) {
    case turn_verdict::turned:
        return other_format(format, turned_reading);
    case turn_verdict::mirrored:
        return other_format(format, mirrored_reading);
    case turn_verdict::settled:
    case turn_verdict::undecided:
    case turn_verdict::unchecked:
        break;
    }
    return nullptr;
}

const char *settle_detected_encoding(const char *format, const turn_counts &counts) {
    const turn_verdict verdict = decide_encoding_turn(format, counts);
    const char *winner = winning_format(format, verdict);
    if (winner == nullptr)
        announce_assumed(format);
    else
        announce_taken(format, verdict, counts);
    return winner;
}

void report_encoding_turns(const char *name, const char *format, const turn_counts &counts,
                           bool detected) {
    const turn_verdict verdict = decide_encoding_turn(format, counts);
    if (verdict == turn_verdict::unchecked)
        return;
    std::string readings =
        G_format_text(_("%llu read as %s, %llu as %s"), count(counts.crossings[settled_reading]),
                      format, count(counts.crossings[turned_reading]),
                      alternative_of(format, turned_reading).name.c_str());
    if (has_mirror(format))
        readings += G_format_text(_(", %llu as %s"), count(counts.crossings[mirrored_reading]),
                                  alternative_of(format, mirrored_reading).name.c_str());
    G_verbose_message(_("Blocks of 2x2 cells with crossing diagonal flows among %llu non-null "
                        "cells: %s"),
                      count(counts.non_null_cells), readings.c_str());
    // Under auto a reading that wins has been taken, and said so.
    switch (verdict) {
    case turn_verdict::turned:
        if (!detected)
            warn_turned(name, format, counts);
        break;
    case turn_verdict::mirrored:
        if (!detected)
            warn_mirrored(name, format, counts);
        break;
    case turn_verdict::undecided:
        if (detected)
            warn_undecided(name, format, counts);
        break;
    case turn_verdict::settled:
    case turn_verdict::unchecked:
        break;
    }
}
