// The reader of the flow direction raster: settles the encoding, converts
// every cell into the grid of canonical direction codes, and counts what it
// saw of the values.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "direction_reader.h"
#include "flow_length.h"
#include "gis.h"
#include "huge_pages.h"
#include "length_writer.h"
#include "raster.h"

namespace {

// How one input value becomes a grid value.
struct conversion {
    encoding_values encoding; // the encoding, its format word and its eight input values
    bool outlets;             // -o: only the eight values are directions
};

// The named encoding of a format word, or custom.
direction_format named_format(const char *format) {
    for (const encoding_values &named : named_encodings)
        if (std::strcmp(format, named.format) == 0)
            return named.id;
    return direction_format::custom;
}

// Settles the encoding from the format word and, under "auto", from the
// range maximum; the bounds are inclusive and the first test that holds wins.
// The line that names the encoding auto settles comes after the turn check.
direction_format settle_format(const char *name, const char *format, CELL max) {
    if (std::strcmp(format, "auto") != 0)
        return named_format(format);
    if (max <= 8)
        return direction_format::degree45;
    if (max <= 128)
        return direction_format::power2;
    if (max <= 360)
        return direction_format::degree;
    G_fatal_error(_("Unable to detect format of input direction map <%s>: its largest value "
                    "is %d, and format=auto reads a largest value of at most 8 as 45degree, "
                    "9 to 128 as power2 and 129 to 360 as degree. It looks like elevations (a "
                    "DEM) or a flow accumulation grid, not flow directions: derive the "
                    "directions first; other encodings need format=taudem, format=saga, "
                    "format=whitebox or format=custom with encoding="),
                  name, max);
}

// The custom encoding of the text: eight integers, or the end of the run
// with how many could be read. Text after the eighth integer is ignored,
// with a warning that names it.
encoding_values custom_encoding(const char *text) {
    encoding_values encoding{direction_format::custom, "custom", {}};
    const char *rest = nullptr;
    const int read = read_encoding(text, encoding.values, rest);
    if (read < 8)
        G_fatal_error(_("%s: Invalid direction encoding: eight integers separated by commas are "
                        "needed (E, SE, S, SW, W, NW, N, NE), and only %d could be read"),
                      text, read);
    if (*rest != '\0')
        G_warning(_("The custom encoding %s holds more than its eight integers: the text after "
                    "the eighth (%d, for NE), \"%s\", is ignored (every value is read as a "
                    "decimal integer)"),
                  text, encoding.values[7], rest);
    return encoding;
}

conversion settle_conversion(const char *name, const char *format, const char *encoding, CELL max,
                             bool outlets) {
    const direction_format settled = settle_format(name, format, max);
    conversion result{{direction_format::custom, "custom", {}}, outlets};
    if (settled != direction_format::custom)
        result.encoding = named_encodings[static_cast<int>(settled)];
    else
        result.encoding = custom_encoding(encoding);
    return result;
}

// Whether the value is the outlet value of the encoding in force (SAGA's -1,
// WhiteboxTools' 0).
bool is_encoding_outlet(const conversion &conv, CELL value) {
    return conv.encoding.has_outlet && value == conv.encoding.outlet;
}

// The bit of the direction that an input value stands for in the encoding
// in force (the first, where a custom encoding repeats it), or 0 for a
// value that is negative or none of the eight.
uint8_t direction_bit(const conversion &conv, CELL value) {
    if (value < 0)
        return 0;
    for (int i = 0; i < 8; i++)
        if (conv.encoding.values[i] == value)
            return static_cast<uint8_t>(1u << i);
    return 0;
}

// Whether the encoding reads a 0 as null (power2 and taudem, where no
// direction has the value 0).
bool zero_is_null(const conversion &conv) {
    return !conv.outlets && (conv.encoding.id == direction_format::power2 ||
                             conv.encoding.id == direction_format::taudem);
}

// The grid value of one non-null input value. A conversion that ends at 0.0
// (a 45degree or degree value so large that its power underflows, a custom
// 0 that no direction has) would make the cell null: it is a value without
// direction instead. Only the 0 of power2 and taudem is null. The outlet
// value of an encoding has no direction.
float convert_value(const conversion &conv, CELL value) {
    if (is_encoding_outlet(conv, value))
        return no_direction_value;
    if (conv.outlets) {
        const uint8_t bit = direction_bit(conv, value);
        if (bit != 0)
            return static_cast<float>(bit);
        return value == 0 ? zero_without_direction : no_direction_value;
    }
    const double magnitude = std::fabs(static_cast<double>(value));
    float converted = 0.0f;
    switch (conv.encoding.id) {
    case direction_format::power2:
        converted = static_cast<float>(magnitude);
        break;
    case direction_format::degree45:
        converted = static_cast<float>(std::pow(2.0, 8.0 - magnitude));
        break;
    case direction_format::degree:
        converted = static_cast<float>(std::pow(2.0, 8.0 - magnitude / 45.0));
        break;
    case direction_format::taudem:
    case direction_format::saga:
    case direction_format::whitebox:
    case direction_format::custom:
        converted = static_cast<float>(recode_encoding(value, conv.encoding.values));
        break;
    }
    if (converted == 0.0f && !(value == 0 && zero_is_null(conv)))
        return no_direction_value;
    return converted;
}

// What a non-null input value is to the run: the engine reads the grid value
// as it stands when it is whole from 1 to 65535, and as no_direction_value
// otherwise; its low eight bits then name a direction or none.
value_class classify_value(const conversion &conv, CELL value) {
    if (is_encoding_outlet(conv, value))
        return value_class::outlet;
    if (direction_bit(conv, value) != 0)
        return value_class::direction;
    if (value == 0 && zero_is_null(conv))
        return value_class::zero_null;
    const float converted = convert_value(conv, value);
    const float engine = is_whole_cell_value(converted) ? converted : no_direction_value;
    const uint32_t code = static_cast<uint32_t>(engine) & 0xFFu;
    if (code == 0 || (code & (code - 1)) != 0)
        return value_class::no_direction;
    return value < 0 ? value_class::by_absolute_value : value_class::by_low_byte;
}

// Input values of direction rasters are small: their conversions and
// direction bits are computed once, by convert_value and direction_bit
// themselves, so the per-cell work is a lookup.
constexpr CELL lookup_limit = 1024;

// In the lookup's bits, the bit of the direction for each value of the
// encoding, this one for every other value.
constexpr uint16_t unknown_bit = 0x100;

struct conversion_lookup {
    float values[2 * lookup_limit + 1];
    uint16_t bits[2 * lookup_limit + 1];
    value_class classes[2 * lookup_limit + 1];
};

uint16_t lookup_bit(const conversion &conv, CELL value) {
    const uint8_t bit = direction_bit(conv, value);
    return bit != 0 ? bit : unknown_bit;
}

void fill_lookup(const conversion &conv, conversion_lookup &lookup) {
    for (CELL value = -lookup_limit; value <= lookup_limit; value++) {
        lookup.values[value + lookup_limit] = convert_value(conv, value);
        lookup.bits[value + lookup_limit] = lookup_bit(conv, value);
        lookup.classes[value + lookup_limit] = classify_value(conv, value);
    }
}

bool in_lookup(CELL value) { return value >= -lookup_limit && value <= lookup_limit; }

// What one row held: counts fit 32 bits, as a row has at most 2^31 - 1 cells.
struct row_census {
    int32_t nulls;
    uint16_t seen; // the bits of the values seen: directions, and unknown_bit
};

// Stores the converted value of every non-null input cell of one row; null
// cells are left as they are (0.0 from the zero-filled allocation). What the
// row holds rides along in a register, one OR per cell; a row that holds an
// unknown value is counted again by tally_unknown.
row_census convert_row(const conversion &conv, const conversion_lookup &lookup, CELL null_cell,
                       const CELL *input, float *row, int32_t cols) {
    int32_t nulls = 0;
    uint32_t seen = 0;
    for (int32_t col = 0; col < cols; col++) {
        const CELL value = input[col];
        if (value == null_cell) {
            nulls++;
            continue;
        }
        if (in_lookup(value)) {
            row[col] = lookup.values[value + lookup_limit];
            seen |= lookup.bits[value + lookup_limit];
        } else {
            row[col] = convert_value(conv, value);
            seen |= lookup_bit(conv, value);
        }
    }
    return {nulls, static_cast<uint16_t>(seen)};
}

// The cells of each class of value, and of each unknown value (a value
// that is neither a direction nor a 0 read as null). Values inside the
// lookup range are counted in an array; beyond it, at most beyond_limit
// distinct values get a count of their own (each from its first cell, so
// every count is exact), which bounds the memory on a raster that is not a
// direction raster at all.
constexpr size_t beyond_limit = 65536;

struct unknown_tally {
    uint64_t cells = 0; // every unknown cell, whether its value has a count or not
    uint64_t class_cells[value_classes] = {};
    std::vector<uint64_t> inside = std::vector<uint64_t>(2 * lookup_limit + 1, 0);
    std::map<CELL, uint64_t> beyond;
    bool complete = true;
};

void count_beyond(CELL value, unknown_tally &tally) {
    const auto found = tally.beyond.find(value);
    if (found != tally.beyond.end())
        found->second++;
    else if (tally.beyond.size() < beyond_limit)
        tally.beyond.emplace(value, 1);
    else
        tally.complete = false;
}

// Counts the values of one row that convert_row found some that are not
// directions in; the row is still in the buffer (and the caches), so the
// raster is not read again.
void tally_unknown(const conversion_lookup &lookup, const conversion &conv, CELL null_cell,
                   const CELL *input, int32_t cols, unknown_tally &tally) {
    for (int32_t col = 0; col < cols; col++) {
        const CELL value = input[col];
        if (value == null_cell)
            continue;
        const bool inside = in_lookup(value);
        const value_class kind =
            inside ? lookup.classes[value + lookup_limit] : classify_value(conv, value);
        if (kind == value_class::direction)
            continue;
        tally.class_cells[static_cast<int>(kind)]++;
        if (kind == value_class::zero_null || kind == value_class::outlet)
            continue;
        tally.cells++;
        if (inside)
            tally.inside[value + lookup_limit]++;
        else
            count_beyond(value, tally);
    }
}

// The unknown values, most cells first, then by value.
std::vector<value_count> unknown_values(const unknown_tally &tally) {
    std::vector<value_count> values;
    for (CELL value = -lookup_limit; value <= lookup_limit; value++)
        if (tally.inside[value + lookup_limit] > 0)
            values.push_back({value, tally.inside[value + lookup_limit]});
    for (const auto &[value, cells] : tally.beyond)
        values.push_back({value, cells});
    std::sort(values.begin(), values.end(), [](const value_count &a, const value_count &b) {
        return a.cells != b.cells ? a.cells > b.cells : a.value < b.value;
    });
    return values;
}

} // namespace

namespace {

// Ends the run, naming the raster whose grid does not fit and the bytes it
// needs.
[[noreturn]] void refuse_grid(const char *name, int32_t rows, int32_t cols, uint64_t needed,
                              size_t available) {
    G_fatal_error(_("Flow direction raster <%s> of %d rows and %d columns needs %llu bytes of "
                    "memory for its grid, but only %zu bytes are available"),
                  name, rows, cols, static_cast<unsigned long long>(needed), available);
}

} // namespace

raster_map *allocate_grid(const char *name, int32_t rows, int32_t cols, CELL null_cell,
                          const Cell_head &region) {
    // The byte count is formed in 64 bits: grids may exceed 2^31 cells.
    const uint64_t bytes =
        sizeof(FCELL) * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    // Memory may have gone since check_grid_fits: the grid's block comes from
    // the C library directly (G_free releases such blocks), so that its
    // failure names the raster rather than a line of this file.
    const size_t available = G_available_memory();
    if (bytes > available)
        refuse_grid(name, rows, cols, bytes, available);
    auto *cells = static_cast<float *>(std::calloc(bytes > 0 ? bytes : 1, 1));
    if (cells == nullptr)
        refuse_grid(name, rows, cols, bytes, available);
    auto *map = static_cast<raster_map *>(G_malloc(sizeof(raster_map)));
    map->map_type = FCELL_TYPE;
    map->cell_size = sizeof(FCELL);
    map->rows = rows;
    map->cols = cols;
    map->cells = cells;
    advise_huge_pages(map->cells, bytes);
    map->null_value = static_cast<double>(null_cell);
    map->x_res = region.ew_res;
    map->y_res = region.ns_res;
    return map;
}

int32_t largest_direction_value(const char *name) {
    Range range;
    if (Rast_read_range(name, "", &range) < 0)
        G_fatal_error(_("Unable to read range file of flow direction raster <%s>"), name);
    CELL min = 0;
    CELL max = 0;
    Rast_get_range_min_max(&range, &min, &max);
    return max;
}

raster_map reader_grid_record(const Cell_head &region) {
    CELL null_cell;
    Rast_set_c_null_value(&null_cell, 1);
    raster_map map{};
    map.map_type = FCELL_TYPE;
    map.cell_size = sizeof(FCELL);
    map.null_value = static_cast<double>(null_cell);
    map.x_res = region.ew_res;
    map.y_res = region.ns_res;
    return map;
}

// The grid takes 4 bytes per cell of the region. That is known as soon as
// the raster is open, so a grid that cannot fit in memory is refused then,
// before the range is read (which scans the whole raster) and before an
// allocation that overcommit would grant and the out-of-memory killer end.
void check_grid_fits(const char *name, int32_t rows, int32_t cols) {
    // At most 4 * (2^31 - 1)^2, which fits 64 bits.
    const uint64_t needed =
        sizeof(float) * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    const size_t available = G_available_memory();
    if (needed > available)
        refuse_grid(name, rows, cols, needed, available);
}

namespace {

float *row_start(const raster_map *map, int32_t row) {
    return map->cells + static_cast<uint64_t>(row) * static_cast<uint64_t>(map->cols);
}

} // namespace

// The conversion in force, with what the rows converted so far held.
struct direction_conversion {
    conversion conv{{direction_format::power2, "", {}}, false};
    conversion_lookup lookup;
    CELL null_cell = 0;
    uint64_t cells = 0; // counted cells
    uint64_t nulls = 0;
    uint32_t seen = 0;
    unknown_tally tally;
};

direction_conversion *new_direction_conversion(const char *name, const char *format,
                                               const char *encoding, int32_t max, bool outlets) {
    // Held until settled: a refusal may reach a caller that goes on.
    auto reading = std::make_unique<direction_conversion>();
    reading->conv = settle_conversion(name, format, encoding, max, outlets);
    fill_lookup(reading->conv, reading->lookup);
    Rast_set_c_null_value(&reading->null_cell, 1);
    return reading.release();
}

void convert_direction_row(direction_conversion &reading, const int32_t *input, float *row,
                           int32_t cols, bool counted) {
    const row_census held =
        convert_row(reading.conv, reading.lookup, reading.null_cell, input, row, cols);
    if (!counted)
        return;
    reading.cells += static_cast<uint64_t>(cols);
    reading.nulls += static_cast<uint64_t>(held.nulls);
    reading.seen |= held.seen;
    if ((held.seen & unknown_bit) != 0)
        tally_unknown(reading.lookup, reading.conv, reading.null_cell, input, cols, reading.tally);
}

bool nulls_are_marked(int descriptor) {
    return Rast_has_null_marking(descriptor) != 0 || Rast_get_map_type(descriptor) != CELL_TYPE;
}

void take_direction_census(const direction_conversion &reading, bool marks_nulls,
                           input_census &census) {
    const uint64_t *classes = reading.tally.class_cells;
    census.encoding = reading.conv.encoding;
    census.outlets = reading.conv.outlets;
    census.present = static_cast<uint8_t>(reading.seen & 0xFFu);
    census.zero_null_cells = classes[static_cast<int>(value_class::zero_null)];
    // Without a nodata value or a mask, a cell is null only by holding the
    // toolkit's integer null.
    census.integer_null_cells = marks_nulls ? 0 : reading.nulls;
    census.null_cells = reading.nulls + census.zero_null_cells;
    census.non_null_cells = reading.cells - census.null_cells;
    census.unknown_cells = reading.tally.cells;
    census.by_absolute_value_cells = classes[static_cast<int>(value_class::by_absolute_value)];
    census.by_low_byte_cells = classes[static_cast<int>(value_class::by_low_byte)];
    census.no_direction_cells = classes[static_cast<int>(value_class::no_direction)];
    census.outlet_cells = classes[static_cast<int>(value_class::outlet)];
    census.unknown_values = unknown_values(reading.tally);
    census.unknown_values_complete = reading.tally.complete;
}

void free_direction_conversion(direction_conversion *reading) { delete reading; }

const char *settled_format(const direction_conversion &reading) {
    return reading.conv.encoding.format;
}

void refuse_fractional_directions(const char *name, uint64_t cells, int64_t row, int64_t col,
                                  double value) {
    G_fatal_error(_("Flow direction raster <%s> holds values that are not whole numbers in %llu "
                    "of its non-null cells, the first at row %lld, column %lld (%.9g): it looks "
                    "like elevations (a DEM), not flow directions, which are whole numbers. "
                    "Derive the directions from the DEM first"),
                  name, static_cast<unsigned long long>(cells), static_cast<long long>(row),
                  static_cast<long long>(col), value);
}

void check_direction_type(const char *name, int descriptor) {
    if (Rast_get_map_type(descriptor) == CELL_TYPE)
        return;
    // Floating-point cells are read as integers where every non-null value
    // is whole, which their range's scan counts.
    Range range;
    Fractional_cells fractions;
    if (Rast_read_range_fractions(name, "", &range, &fractions) < 0)
        G_fatal_error(_("Unable to read range file of flow direction raster <%s>"), name);
    if (fractions.cells > 0)
        refuse_fractional_directions(name, fractions.cells, fractions.row, fractions.col,
                                     fractions.value);
}

namespace {

// Rows of the grid that a thread converts at a time: a band that stays in
// the caches while its rows are converted and checked.
constexpr size_t band_bytes = size_t{256} << 10;

int32_t band_rows(int32_t cols) {
    return static_cast<int32_t>(
        std::max<size_t>(1, band_bytes / (sizeof(float) * std::max<size_t>(1, cols))));
}

// Until it is converted, each cell of the grid holds the toolkit's integer
// value of its input cell in its 4 bytes, as Rast_get_c_row gives it; rows
// are copied out of it as bytes before they are read as integers, so that
// no cell is ever read as both types.
CELL *integer_cells(raster_map &map) { return reinterpret_cast<CELL *>(map.cells); }

void copy_integer_row(const raster_map &map, int32_t row, CELL *to) {
    std::memcpy(to, row_start(&map, row), sizeof(CELL) * static_cast<size_t>(map.cols));
}

// Reads every cell of the raster into the grid as integers, on the run's
// threads, with the progress of the read; refuses a floating-point raster
// with values that are not whole. Returns the range of the non-null cells.
Range decode_into_grid(const char *name, int descriptor, raster_map &map) {
    const bool floating = Rast_get_map_type(descriptor) != CELL_TYPE;
    Range range;
    Fractional_cells fractions;
    Rast_read_c_rows(descriptor, 0, map.rows, integer_cells(map), &range,
                     floating ? &fractions : nullptr, [](long long done, long long total) {
                         if (done < total)
                             G_percent(done, total, 1);
                     });
    G_percent(1, 1, 1);
    if (floating && fractions.cells > 0)
        refuse_fractional_directions(name, fractions.cells, fractions.row, fractions.col,
                                     fractions.value);
    return range;
}

// Whether the row holds a value beyond the lookup range that is counted as
// unknown, whose count of its own depends on the order of the rows.
bool holds_unknown_beyond(const direction_conversion &reading, const CELL *input, int32_t cols) {
    for (int32_t col = 0; col < cols; col++) {
        const CELL value = input[col];
        if (value == reading.null_cell || in_lookup(value))
            continue;
        const value_class kind = classify_value(reading.conv, value);
        if (kind != value_class::direction && kind != value_class::zero_null &&
            kind != value_class::outlet)
            return true;
    }
    return false;
}

// What one thread's rows held.
struct thread_census {
    uint64_t cells = 0;
    uint64_t nulls = 0;
    uint32_t seen = 0;
    unknown_tally tally;
};

void add_census(direction_conversion &reading, const thread_census &part) {
    reading.cells += part.cells;
    reading.nulls += part.nulls;
    reading.seen |= part.seen;
    reading.tally.cells += part.tally.cells;
    for (int kind = 0; kind < value_classes; kind++)
        reading.tally.class_cells[kind] += part.tally.class_cells[kind];
    for (size_t value = 0; value < reading.tally.inside.size(); value++)
        reading.tally.inside[value] += part.tally.inside[value];
}

// Converts the integers of the grid in place into grid values, with the
// census of every row in `reading`. On entry each cell holds its integer
// (the toolkit's integer null for null cells); on return its grid value,
// 0.0 for null cells. Each thread converts whole rows of its own through a
// row of its own, and sums their counts into its own census, added to
// `reading` under a lock: sums and an OR, the same in any order. Rows that
// hold unknown values beyond the lookup range (only where the range
// reaches beyond it) are left to this thread afterwards, in row order, so
// that those values get their counts of their own exactly as a read row by
// row gives them.
void convert_grid(direction_conversion &reading, raster_map &map, bool beyond_lookup) {
    const int32_t rows = map.rows;
    const int32_t cols = map.cols;
    std::vector<uint8_t> deferred(beyond_lookup ? static_cast<size_t>(rows) : 0, 0);
#pragma omp parallel
    {
        thread_census mine;
        std::vector<CELL> input(static_cast<size_t>(cols));
#pragma omp for schedule(dynamic, 16)
        for (int32_t row = 0; row < rows; row++) {
            float *cells = row_start(&map, row);
            copy_integer_row(map, row, input.data());
            std::fill_n(cells, cols, 0.0f);
            const row_census held = convert_row(reading.conv, reading.lookup, reading.null_cell,
                                                input.data(), cells, cols);
            const bool unknown = (held.seen & unknown_bit) != 0;
            if (unknown && beyond_lookup && holds_unknown_beyond(reading, input.data(), cols)) {
                std::memcpy(cells, input.data(), sizeof(CELL) * static_cast<size_t>(cols));
                deferred[static_cast<size_t>(row)] = 1;
                continue;
            }
            mine.cells += static_cast<uint64_t>(cols);
            mine.nulls += static_cast<uint64_t>(held.nulls);
            mine.seen |= held.seen;
            if (unknown)
                tally_unknown(reading.lookup, reading.conv, reading.null_cell, input.data(), cols,
                              mine.tally);
        }
#pragma omp critical(direction_census)
        add_census(reading, mine);
    }
    std::vector<CELL> input(static_cast<size_t>(cols));
    for (size_t row = 0; row < deferred.size(); row++) {
        if (deferred[row] == 0)
            continue;
        float *cells = row_start(&map, static_cast<int32_t>(row));
        copy_integer_row(map, static_cast<int32_t>(row), input.data());
        std::fill_n(cells, cols, 0.0f);
        convert_direction_row(reading, input.data(), cells, cols, true);
    }
}

// The turn check's counts of the grid's integers read in `format`, the
// encoding of `reading`, without converting the grid: each thread converts a
// band of rows and the row below it into a buffer of its own and counts the
// band's rows there (the grid is only read). Integer sums, the same for
// every thread count and the same as the counts of the converted grid.
turn_counts count_integer_turns(const direction_conversion &reading, const raster_map &map,
                                const char *format) {
    const int32_t rows = map.rows;
    const int32_t cols = map.cols;
    const int32_t band = band_rows(cols);
    const int32_t bands = rows / band + (rows % band != 0 ? 1 : 0);
    turn_counts total;
#pragma omp parallel
    {
        turn_counts mine;
        std::vector<float> cells(static_cast<size_t>(band + 1) * static_cast<size_t>(cols));
        std::vector<CELL> input(static_cast<size_t>(cols));
#pragma omp for schedule(dynamic, 1)
        for (int32_t index = 0; index < bands; index++) {
            const int32_t first = index * band;
            const int32_t counted = std::min(band, rows - first);
            const int32_t held = std::min(counted + 1, rows - first);
            for (int32_t local = 0; local < held; local++) {
                float *row = cells.data() + static_cast<size_t>(local) * static_cast<size_t>(cols);
                copy_integer_row(map, first + local, input.data());
                std::fill_n(row, cols, 0.0f);
                convert_row(reading.conv, reading.lookup, reading.null_cell, input.data(), row,
                            cols);
            }
            raster_map part = map;
            part.rows = held;
            part.cells = cells.data();
            mine += count_encoding_turns(part, {0, counted}, format);
        }
#pragma omp critical(direction_turns)
        total += mine;
    }
    return total;
}

} // namespace

const char *settled_direction_format(const char *name, const char *format, const char *encoding,
                                     bool outlets) {
    const int descriptor = Rast_open_old(name, "");
    check_direction_type(name, descriptor);
    direction_conversion *reading =
        new_direction_conversion(name, format, encoding, largest_direction_value(name), outlets);
    const char *settled = settled_format(*reading);
    if (std::strcmp(format, "auto") == 0) {
        // Two rows at a time: the blocks whose top row is the first.
        Cell_head region;
        Rast_get_window(&region);
        raster_map pair = reader_grid_record(region);
        pair.cols = region.cols;
        std::vector<float> cells(2 * static_cast<size_t>(region.cols));
        std::vector<CELL> input(static_cast<size_t>(region.cols));
        pair.cells = cells.data();
        turn_counts turns;
        for (int32_t row = 0; row < region.rows; row++) {
            if (row == 0) {
                Rast_get_c_row(descriptor, input.data(), 0);
                convert_direction_row(*reading, input.data(), cells.data(), region.cols, false);
            } else {
                std::copy_n(cells.begin() + region.cols, region.cols, cells.begin());
            }
            pair.rows = row + 1 < region.rows ? 2 : 1;
            if (pair.rows == 2) {
                std::fill_n(cells.begin() + region.cols, region.cols, 0.0f);
                Rast_get_c_row(descriptor, input.data(), row + 1);
                convert_direction_row(*reading, input.data(), cells.data() + region.cols,
                                      region.cols, false);
            }
            turns += count_encoding_turns(pair, {0, 1}, settled);
        }
        if (const char *winner = settle_detected_encoding(settled, turns))
            settled = winner;
    }
    free_direction_conversion(reading);
    Rast_close(descriptor);
    return settled;
}

// The raster is decoded once, into the grid itself; its range settles the
// encoding, and the grid is converted in place. Under auto the turn check
// reads the integers still in the grid, so that the reading that wins is
// the one converted, and the raster is not read again.
raster_map *read_direction(const char *name, const char *format, const char *encoding,
                           input_census *census, bool outlets) {
    input_census own;
    input_census &seen = census != nullptr ? *census : own;
    const int descriptor = Rast_open_old(name, "");
    const int32_t rows = Rast_window_rows();
    const int32_t cols = Rast_window_cols();
    check_grid_fits(name, rows, cols);
    Cell_head region;
    Rast_get_window(&region);
    CELL null_cell;
    Rast_set_c_null_value(&null_cell, 1);
    raster_map *map = allocate_grid(name, rows, cols, null_cell, region);

    const Range range = decode_into_grid(name, descriptor, *map);
    CELL min = 0;
    CELL max = 0;
    Rast_get_range_min_max(&range, &min, &max);
    const bool beyond_lookup = range.first_time == 0 && (!in_lookup(min) || !in_lookup(max));
    direction_conversion *reading = new_direction_conversion(name, format, encoding, max, outlets);
    const char *checked = settled_format(*reading);
    const bool detected = std::strcmp(format, "auto") == 0;
    if (detected) {
        const turn_counts turns =
            has_turn_check(checked) ? count_integer_turns(*reading, *map, checked) : turn_counts{};
        if (const char *winner = settle_detected_encoding(checked, turns)) {
            free_direction_conversion(reading);
            reading = new_direction_conversion(name, winner, encoding, max, outlets);
        }
        convert_grid(*reading, *map, beyond_lookup);
        seen.turns = turns;
    } else {
        convert_grid(*reading, *map, beyond_lookup);
        seen.turns = count_encoding_turns(*map, {0, map->rows}, checked);
    }
    take_direction_census(*reading, nulls_are_marked(descriptor), seen);
    seen.marks_nulls = Rast_has_null_marking(descriptor) != 0;
    seen.checked_format = checked;
    seen.detected = detected;
    free_direction_conversion(reading);
    Rast_close(descriptor);
    return map;
}
