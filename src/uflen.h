// The grid record that passes between the module's stages, and the
// functions that cross the module's source files.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

// A dense grid of single-precision cells over the current region. One
// four-byte value per cell carries the direction code, the engine's whole
// working state and finally the length, so this is the run's only grid.
struct raster_map {
    int32_t map_type;   // toolkit cell type of `cells`: always 1 (FCELL)
    uint64_t cell_size; // bytes per cell: 4
    int32_t rows;
    int32_t cols;
    float *cells;      // rows * cols values, row-major, indexed in 64 bits
    double null_value; // the value that stands for "no data" at this stage
    double x_res;      // east-west resolution, map units
    double y_res;      // north-south resolution, map units
};

struct Option;
struct Flag;
struct Ellipsoid_grid;
struct Cell_head;

// The module's option records, in definition order; the toolkit owns them,
// the driver keeps them until their answers have been read.
struct module_options {
    Option *input;
    Option *format;
    Option *encoding;
    Option *output;
    Option *nprocs;
    Flag *metres;  // -m
    Flag *outlets; // -o
};

// Defines the module record (keywords, description), its five options and
// its flags.
module_options define_module_options();

// The input values of the directions E, SE, S, SW, W, NW, N, NE in one
// encoding; the four named encodings are 45degree, power2, degree, taudem.
struct encoding_values {
    const char *format;
    int32_t values[8];
};
extern const encoding_values named_encodings[4];

// An input value and the number of non-null cells that hold it.
struct value_count {
    int32_t value;
    uint64_t cells;
};

// What an input value is to the run. A direction is one of the eight values
// of the encoding in force; the module also reads a negative value by its
// absolute value (the sign marks flow that leaves the region in the
// toolkit's own grids) and a whole value by its low eight bits (257 as 1 in
// power2). A value with no direction is never routed: flow ends in it. Under
// power2 and taudem a 0 is null. With -o only the eight values are
// directions and every other value has no direction.
enum class value_class : uint8_t {
    direction,
    by_absolute_value,
    by_low_byte,
    no_direction,
    zero_null
};

// What the reader saw of the input's values, counted while it converted them.
// A value is "unknown" when it is a non-null value that is none of the
// eight values of the encoding in force (so not a 0 read as null).
struct input_census {
    encoding_values encoding{"", {}}; // the encoding in force (format word and values)
    bool detected = false;            // settled by "auto" from the range maximum
    bool marks_nulls = false;         // the raster has a nodata value or a mask
    bool outlets = false;             // -o: every value but the eight has no direction
    uint8_t present = 0;              // bit i set when a cell holds encoding.values[i]
    // Null cells: those the raster marks, those holding the toolkit's integer
    // null, and the 0s read as null. Counted by the reader before any of them
    // is told apart below, so that every later count agrees with these.
    uint64_t null_cells = 0;
    uint64_t non_null_cells = 0;
    uint64_t unknown_cells = 0; // by_absolute_value + by_low_byte + no_direction
    uint64_t by_absolute_value_cells = 0;
    uint64_t by_low_byte_cells = 0;
    uint64_t no_direction_cells = 0;
    uint64_t zero_null_cells = 0;    // included in null_cells
    uint64_t integer_null_cells = 0; // -2147483648 on a raster without null marking; in null_cells
    // Unknown values with their cells, most cells first, then by value. Every
    // unknown value is listed unless more than a bounded number of distinct
    // ones lie beyond the reader's lookup range; then complete is false.
    std::vector<value_count> unknown_values;
    bool unknown_values_complete = true;
};

// What the null marking found after the engine.
struct length_census {
    uint64_t null_cells = 0;
    uint64_t sources = 0;           // length 0: nothing drains in
    uint64_t resolved = 0;          // every cell with a length, sources included
    uint64_t on_cycles = 0;         // below -1 with a direction: on a flow cycle
    uint64_t without_direction = 0; // below -1 without a direction, receiving flow
};

// The value that stands for "no direction" in the engine's grid: a whole
// number whose code byte (255) names no direction and is not the null code,
// so no neighbour drains into it by its code and no walk leaves it. Such a
// cell is an outlet: it gets the length of the flow that reaches it.
constexpr float no_direction_value = 255.0f;

// Whether the engine takes a non-null cell value as it stands: a whole number
// from 1 to 65535, whose packed state is exact. The engine reads every other
// value (fractions, negative values, 65536 and above) as no_direction_value.
// Written on the value's bits, without a branch or an ordered comparison
// (which GCC will not speculate on a NaN), so that a loop of it vectorises:
// the bit patterns of 1.0 to just below 65536.0 form one range of unsigned
// integers, and a value outside it is replaced by 1.0 before its conversion.
inline bool is_whole_cell_value(float value) {
    constexpr uint32_t one = 0x3F800000u;         // 1.0f
    constexpr uint32_t range = 0x47800000u - one; // 65536.0f - 1.0f, as bit patterns
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t inside = bits - one < range ? 0xFFFFFFFFu : 0u;
    const float bounded = std::bit_cast<float>((bits & inside) | (one & ~inside));
    return static_cast<int>(inside != 0) &
           static_cast<int>(static_cast<float>(static_cast<int32_t>(bounded)) == bounded);
}

// The engine's step lengths by row: for each row r of a grid, three floats,
// the east-west step within row r, then the north-south and the diagonal
// step between rows r and r + 1 (the last row's second and third are never
// read). A table of them is owned by the caller and only read.
constexpr int32_t steps_per_row = 3;

// Engine: rewrites every cell in place with its upstream flow length. The
// steps are the mean of the two resolutions between orthogonal neighbours
// and the cell's diagonal between diagonal ones. One computation runs at a
// time in a process: a call made while another runs (from another thread)
// waits for it.
void uflen_leastmem(raster_map &map);
// The same with the steps of `row_steps` (steps_per_row for each row).
void uflen_leastmem(raster_map &map, const float *row_steps);

// The engine on one block of a grid split into blocks of rows, one block per
// process. The block's grid holds its own rows and, where the grid goes on,
// the adjacent row of the block above and of the block below: its ring,
// whose direction codes go into the masks of the own cells and whose values
// are brought in as their owners resolve them. Every own cell ends with the
// bits that uflen_leastmem gives it on the whole grid, whatever the order
// of the rounds: a cell is resolved exactly when all its upstream neighbours
// are, from their values with the same steps in single precision.
struct row_span {
    int32_t first; // the first row
    int32_t end;   // one past the last
};

// An own cell of a border row that drains into the next block: its column,
// the column of the cell that it drains into, and its value once resolved.
struct border_cell {
    int32_t col;
    int32_t target;
    float value;
};

// The two borders of a block: towards the ring row above and below.
enum class block_side : int { above = 0, below = 1 };

// A block's computation from its start to its end, which holds the engine
// (no other computation of the process runs meanwhile). The constructor
// packs the own rows, notes the own border cells that drain into a ring row
// and walks from every source, stopping at the ring. Then, in rounds,
// take_resolved hands out the border cells resolved since the last round
// and bring_in takes the values that the next block resolved for the ring
// and walks on from them; finish ends the computation (pass 3).
class block_engine {
  public:
    // `row_steps`: the step table entry of the block grid's first row, or
    // null for the steps of the grid's resolutions.
    block_engine(raster_map &map, row_span own, const float *row_steps);
    ~block_engine();
    block_engine(const block_engine &) = delete;
    block_engine &operator=(const block_engine &) = delete;

    // The border cells of `side` still waiting to be resolved.
    int32_t pending(block_side side) const;
    // Moves the border cells of `side` resolved by now, with their values,
    // into `resolved` (room for a row); returns how many.
    int32_t take_resolved(block_side side, border_cell *resolved);
    // Writes values resolved in the next block into the ring row of `side`
    // and resumes the walks at their targets in the own border row.
    void bring_in(block_side side, const border_cell *cells, int32_t count);
    // Pass 3 on the own rows; the block's cells are then final.
    void finish();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// Step lengths in metres on the ellipsoid of a grid of longitude and
// latitude, between the centres of neighbouring cells, in double precision:
// within the row, and from the row to the next one.
struct row_step_lengths {
    double east_west;   // (row, c) to (row, c + 1)
    double north_south; // (row, c) to (row + 1, c)
    double diagonal;    // (row, c) to (row + 1, c + 1)
};
row_step_lengths geodesic_row_steps(const Ellipsoid_grid &grid, int32_t row);
// The engine's step table of `rows` rows: each row's three lengths rounded
// once to single precision (the last row's two steps to a next row are 0).
void draw_geodesic_steps(const Ellipsoid_grid &grid, int32_t rows, float *row_steps);
// For -m: opens the raster `name`, which sets the current region, and
// returns a new step table in metres when its coordinates are geographic
// (released with G_free), or null with a note when they are projected.
// A raster without georeferencing, or one that reaches beyond a pole or
// spans more than 360 degrees of longitude, ends the run.
float *metre_steps(const char *name);

// A new grid of rows by cols cells of 0.0, with the resolutions of the
// region and `null_cell` (the toolkit's integer null) as its null marker.
raster_map *allocate_grid(int32_t rows, int32_t cols, int32_t null_cell, const Cell_head &region);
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
// The encoding and the counts of the census (not `detected`, `marks_nulls`),
// with the integer nulls counted as such where the raster marks no nulls.
void take_direction_census(const direction_conversion &reading, bool marks_nulls,
                           input_census &census);
void free_direction_conversion(direction_conversion *reading);

// Reader: a new grid of canonical direction codes from a direction raster.
// On return the grid (owned by the caller, released with free_raster_map)
// holds one converted value per cell, 0.0 where the input is null, and its
// null_value is the toolkit's integer null as a double; the raster is closed.
// With a census, also what it saw of the values (counted in every case).
// With `outlets` (-o), a value is a direction only when it is one of the
// eight of the encoding, and every other non-null value becomes
// no_direction_value, 0 included. Every failure ends the run; nothing is
// returned then.
raster_map *read_direction(const char *name, const char *format, const char *encoding,
                           input_census *census = nullptr, bool outlets = false);
// The canonical code (1..128) of the first table entry, E to NE, equal to
// |value| truncated to 32 bits; else value unchanged, sign and all. Pure.
double recode_encoding(double value, const int32_t table[8]);
// Parses the custom encoding text into eight integers (E, SE, S, SW, W, NW,
// N, NE); false when the text does not hold eight integers of 32 bits.
bool parse_encoding(const char *text, int32_t table[8]);

// Writer.
// In place, after the engine (null_value -1.0): every cell equal to
// null_value becomes the toolkit's single-precision null (NaN), every other
// cell is left as it is; counts the cells of each kind in the same parallel
// pass (the same counts for every thread count). Nothing else runs meanwhile.
length_census nullify_raster_map(raster_map *map);
void write_raster_map(raster_map *map, const char *name);
void free_raster_map(raster_map *map);
// The output's title, the unit of its lengths (none when empty) and its
// history, stored by name after the raster is closed; the history completes
// the raster, which then replaces any earlier one.
void store_output_description(const char *name, const std::string &units);

// Diagnostics: warnings where the input does not fit what the run assumed,
// with exact counts, and the counts for --verbose.
void report_input(const char *name, const input_census &census);
void report_lengths(const input_census &input, const length_census &lengths);
// Warns where lengths are not in linear map units and returns the unit for
// the output's band: "metre" for lengths on the ellipsoid, else the region's
// unit, empty where there is none to state.
std::string report_units(const char *name, bool in_metres);

// The check of the encoding that "auto" settled (45degree, power2) against
// the common encodings that are a turn or a mirror of it: 45degree against
// TauDEM's (turned one step) and SAGA's 0..7 (mirrored, 0 for North),
// power2 against WhiteboxTools' pointer (turned one step). A reading is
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
};
// The counts of the cells of the rows `top_rows` and of the blocks whose
// top row they are (with the grid's next row, where there is one), on the
// grid as the reader leaves it, for the encoding `format` settled; all zero
// for an encoding without a turn to check. The grid is only read; parallel
// over rows, the same counts for every thread count.
turn_counts count_encoding_turns(const raster_map &map, row_span top_rows, const char *format);
enum class turn_verdict { settled, turned, mirrored, undecided, unchecked };
// Which reading the counts make plausible, by the rule stated with its
// thresholds in encoding_turns.cpp. Pure.
turn_verdict decide_encoding_turn(const char *format, const turn_counts &counts);
// Warns, with the option to give, when the grid is likely in the turned or
// the mirrored encoding, or fits both the settled and the turned one;
// silent when the settled reading wins. With --verbose, the counts.
void report_encoding_turns(const char *name, const char *format, const turn_counts &counts);

// Elapsed microseconds from `earlier` to `later`; the normalised difference
// goes into `difference` when it is not null.
int64_t timeval_diff(struct timeval *difference, const struct timeval *later,
                     const struct timeval *earlier);
