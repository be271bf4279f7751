// The flow length engine: turns a grid of D8 direction codes, in place, into
// the upstream flow length of every cell. The whole working state of a cell
// (its code, the set of neighbours that drain into it, later its length)
// lives in the cell's own single-precision value; nothing else is allocated.
#include "flow_length.h"

#include "cell_state.h"
#include "d8_neighbours.h"
#include "weighted_steps.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Grid size and step lengths, written by uflen_leastmem before the first
// pass and only read inside the passes, by every thread. Rows and columns
// are 32-bit like the grid record's; the step lengths are single precision
// because every length is summed in the cells' own precision.
int32_t nrows;
int32_t ncols;
float ortho_flen;
float dia_flen;

// The step lengths by row: for row r, step_table[r * step_stride + kind] is
// the east-west step within row r (kind 0), the north-south step (kind 1)
// and the diagonal step (kind 2) between rows r and r + 1. These depend on
// the rows alone: on a grid of latitude and longitude a cell's width shrinks
// toward the poles, but all cells of a row are alike, and the two diagonals
// between two rows are mirror images. A caller's table has a stride of
// steps_per_row; steps that are the same in every row are one entry,
// uniform_steps, with a stride of 0, so that both take the same path.
static_assert(steps_per_row == 3, "one step of each kind a row");
float uniform_steps[steps_per_row];
const float *step_table;
int32_t step_stride;

// Held by a computation from the moment it sets the file-scope values to its
// last pass: a second computation in the process waits, never mixes with it.
std::mutex engine_guard;

// Table indices of a mask's neighbours as a bit set (bit k for
// neighbours[k]), so that a scan visits them in the table's order.
constexpr std::array<uint8_t, 256> table_bits = [] {
    std::array<uint8_t, 256> bits{};
    for (int mask = 0; mask < 256; mask++)
        for (int k = 0; k < 8; k++)
            if (mask & neighbours[k].code)
                bits[mask] = static_cast<uint8_t>(bits[mask] | 1u << k);
    return bits;
}();

// The codes of the neighbours in one row (`offset` = &neighbour::drow) or
// one column (&neighbour::dcol) of the picture.
constexpr uint8_t codes_with(int32_t neighbour::*offset, int32_t value) {
    uint8_t codes = 0;
    for (const neighbour &n : neighbours)
        if (n.*offset == value)
            codes = static_cast<uint8_t>(codes | n.code);
    return codes;
}

constexpr uint8_t north_codes = codes_with(&neighbour::drow, -1);
constexpr uint8_t south_codes = codes_with(&neighbour::drow, +1);
constexpr uint8_t west_codes = codes_with(&neighbour::dcol, -1);
constexpr uint8_t east_codes = codes_with(&neighbour::dcol, +1);

// The codes of the neighbours inside the grid, for the cells of one row and
// of one column; a cell's are the intersection of the two. A well-formed
// packed value only names neighbours inside the grid; restricting every
// unpacked mask to them keeps the engine inside the grid whatever a
// malformed value unpacks to.
inline uint8_t inside_row_codes(int32_t row, int32_t rows) {
    uint8_t codes = 0xFF;
    if (row == 0)
        codes &= static_cast<uint8_t>(~north_codes);
    if (row == rows - 1)
        codes &= static_cast<uint8_t>(~south_codes);
    return codes;
}

inline uint8_t inside_col_codes(int32_t col, int32_t cols) {
    uint8_t codes = 0xFF;
    if (col == 0)
        codes &= static_cast<uint8_t>(~west_codes);
    if (col == cols - 1)
        codes &= static_cast<uint8_t>(~east_codes);
    return codes;
}

// Whether 0 <= i < n, in one comparison: a negative i wraps to a large
// unsigned value.
inline bool in_range(int32_t i, int32_t n) {
    return static_cast<uint32_t>(i) < static_cast<uint32_t>(n);
}

// A mask of (row, col) restricted to the neighbours inside the grid; away
// from the edge that costs two tests.
inline uint8_t inside_mask(uint8_t mask, int32_t row, int32_t col, int32_t rows, int32_t cols) {
    if (!in_range(row - 1, rows - 2) || !in_range(col - 1, cols - 2))
        mask &= static_cast<uint8_t>(inside_row_codes(row, rows) & inside_col_codes(col, cols));
    return mask;
}

// Every cell access that another thread may meet goes through
// std::atomic_ref: "plain" accesses are relaxed (ordinary 32-bit moves), the
// resolving writes and the reads that must observe them are sequentially
// consistent.
inline float load_relaxed(const float *cell) {
    return std::atomic_ref<float>(*const_cast<float *>(cell)).load(std::memory_order_relaxed);
}

inline float load_seq_cst(const float *cell) {
    return std::atomic_ref<float>(*const_cast<float *>(cell)).load(std::memory_order_seq_cst);
}

inline void store_relaxed(float *cell, float value) {
    std::atomic_ref<float>(*cell).store(value, std::memory_order_relaxed);
}

inline void store_seq_cst(float *cell, float value) {
    std::atomic_ref<float>(*cell).store(value, std::memory_order_seq_cst);
}

// Pass 1 works on a row in chunks of this many columns: the cells are read
// once into local arrays, and converting them to code bytes, forming the
// masks and packing run as vector loops over those arrays.
constexpr int32_t pack_chunk = 128;

// Pass 1 on one row: every cell of the row gets its packed state, null cells
// (equal to null_test) get 0.0. The row and the rows above and below are
// converted to code bytes once per chunk; positions outside the grid get
// code byte 0, which matches no neighbour test.
void pack_row(raster_map &map, int32_t row, float null_test) {
    const int32_t rows = nrows;
    const int32_t cols = ncols;
    float *here = map.cells + static_cast<int64_t>(row) * cols;
    const float *window_rows[3] = {row > 0 ? here - cols : nullptr, here,
                                   row < rows - 1 ? here + cols : nullptr};

    // values[r][b] and codes[r][b] are the cell (row + r - 1, start + b - 1).
    float values[3][pack_chunk + 2];
    uint8_t codes[3][pack_chunk + 2];
    uint8_t masks[pack_chunk];
    float packed[pack_chunk];

    for (int32_t start = 0; start < cols; start += pack_chunk) {
        const int32_t width = cols - start < pack_chunk ? cols - start : pack_chunk;
        const int32_t first = start > 0 ? 0 : 1;
        const int32_t end = start + width < cols ? width + 2 : width + 1;
        for (int r = 0; r < 3; r++) {
            values[r][0] = values[r][width + 1] = 0.0f;
            if (!window_rows[r]) {
                for (int32_t b = 0; b < width + 2; b++)
                    values[r][b] = 0.0f;
                continue;
            }
            const float *source = window_rows[r];
#pragma GCC unroll 8
            for (int32_t b = first; b < end; b++)
                values[r][b] = load_relaxed(source + (start + b - 1));
        }
        for (int r = 0; r < 3; r++)
            for (int32_t b = 0; b < width + 2; b++)
                codes[r][b] = code_byte(values[r][b]);
        for (int32_t b = 0; b < width; b++) {
            uint8_t mask = 0;
            for (const neighbour &n : neighbours)
                mask = static_cast<uint8_t>(
                    mask | (codes[1 + n.drow][b + 1 + n.dcol] == n.opposite ? n.code : 0));
            masks[b] = mask;
        }
        for (int32_t b = 0; b < width; b++) {
            // Null cells become 0.0: a bit mask selects, which vectorises
            // where a conditional would not.
            const float value = values[1][b + 1];
            const uint32_t keep = value == null_test ? 0u : 0xFFFFFFFFu;
            packed[b] = std::bit_cast<float>(std::bit_cast<uint32_t>(pack(value, masks[b])) & keep);
        }
#pragma GCC unroll 8
        for (int32_t b = 0; b < width; b++)
            store_relaxed(here + start + b, packed[b]);
    }
}

// The step out of a cell, for each code byte: index distance, row and column
// offsets, where its length lies in the step table and the code of the way
// back. `valid` is false where the byte is not one of the eight codes. One
// lookup by the code byte gives a walk everything it needs for the step.
//
// From the table entry of the cell's row, the step's length is at `step_at`
// (the entry of the row above for a step north, whose pair of rows is that
// row and the cell's), and the entry of the row stepped into is `entry_shift`
// floats on. A step and the step back between the same two cells have one
// length: they are between the same pair of rows, of the same kind.
struct way {
    int64_t offset;
    int32_t drow;
    int32_t dcol;
    int32_t step_at;
    int32_t entry_shift;
    uint8_t back;
    bool valid;
};

// Drawn by set_engine before pass 1, from the file-scope values, and only
// read inside the passes.
std::array<way, 256> ways;

void draw_ways() {
    ways.fill(way{0, 0, 0, 0, 0, 0, false});
    for (const neighbour &n : neighbours) {
        const int32_t pair_row = n.drow < 0 ? n.drow : 0;
        ways[n.code] = way{n.drow * static_cast<int64_t>(ncols) + n.dcol,
                           n.drow,
                           n.dcol,
                           pair_row * step_stride + n.step,
                           n.drow * step_stride,
                           n.opposite,
                           true};
    }
}

// What the walks of pass 2 need besides the file-scope values, worked out
// once per row and kept in locals, so that the compiler holds them in
// registers across the atomic operations instead of reloading them.
struct walk_context {
    float *cells;
    int32_t rows;
    int32_t cols;
    const float *steps;   // the step table
    int32_t step_stride;  // floats from one row's entry to the next
    int64_t offset[8];    // index distance to each neighbour, in table order
    int32_t step_at[8];   // where the step to each neighbour lies, in table order
    uint8_t null_code;    // code byte of the null marker
    const float *weights; // the grid's weights, or null for unweighted steps
};

walk_context walk_context_of(const raster_map &map, const float *weights) {
    walk_context context{};
    context.weights = weights;
    context.cells = map.cells;
    context.rows = nrows;
    context.cols = ncols;
    context.steps = step_table;
    context.step_stride = step_stride;
    // The same offsets and steps as the ways out, in table order.
    for (int k = 0; k < 8; k++) {
        context.offset[k] = ways[neighbours[k].code].offset;
        context.step_at[k] = ways[neighbours[k].code].step_at;
    }
    context.null_code =
        static_cast<uint8_t>(static_cast<uint32_t>(truncate_to_int32(map.null_value)) & 0xFFu);
    return context;
}

// The step of length `step` from the cell at index `from` to its neighbour
// at `to`: the step itself, or with weights its weighted length. Weights are
// only read during the passes.
template <bool weighted>
inline float step_between(const walk_context &context, float step, int64_t from, int64_t to) {
    if constexpr (weighted)
        return weighted_step(step, context.weights[from], context.weights[to]);
    else
        return step;
}

// Upstream scan of the unresolved cell at `index`, whose row has the step
// table entry `steps`: the neighbours in `mask` are visited in table order,
// each read as a sequentially consistent load (see pass 2). `result` is the
// largest upstream value plus its step found so far (0.0 for none) and
// `count` the number of upstream neighbours counted so far. Returns 0.0 when
// one of the visited neighbours is not resolved yet; otherwise the largest
// value plus step, with count raised by the neighbours visited.
template <bool weighted>
float max_up(const walk_context &context, int64_t index, const float *steps, uint8_t mask,
             float result, int32_t &count) {
    // The mask's neighbours as table indices, visited in table order.
    uint32_t pending = table_bits[mask];
    while (pending) {
        const int k = std::countr_zero(pending);
        pending &= pending - 1;
        const float upstream = load_seq_cst(context.cells + (index + context.offset[k]));
        // Unresolved (negative) and not ready (0.0) alike.
        if (upstream <= 0.0f)
            return 0.0f;
        const float through = upstream + step_between<weighted>(context, steps[context.step_at[k]],
                                                                index + context.offset[k], index);
        if (through > result)
            result = through;
        count++;
    }
    return result;
}

// Resolves the ready cell (row, col) with `length` and walks downstream,
// resolving every cell that it finds ready. `unresolved` is the cell's value
// before, `code` its code byte, and `count` its number of upstream
// neighbours (0 for a source). The walk stops at the grid's edge and at the
// first cell that is resolved, null (or of code byte 0), not ready, or taken
// by another walk.
//
// Each step reads the next cell before it resolves the current one, so that
// this read does not wait behind the resolving write. Reading it early
// decides the same: until it is resolved, a cell's code byte and mask never
// change, and only a walk that finds all its upstream neighbours resolved
// can resolve it, which for the next cell includes the current one. The
// neighbour reads that decide readiness still follow the write (max_up).
//
// Inlined into each of its callers (the seeding of pass 2 and the resuming
// of a block's walks), as the seeding loop is the engine's hot path.
template <bool weighted>
[[gnu::always_inline]] inline void trace_down(const walk_context &context, int32_t row, int32_t col,
                                              uint8_t code, float unresolved, float length,
                                              int32_t count) {
    int64_t index = row * static_cast<int64_t>(context.cols) + col;
    // The step table entry of the current cell's row.
    const float *steps = context.steps + static_cast<int64_t>(row) * context.step_stride;
    for (;;) {
        // The next cell: a code without direction makes it the current cell
        // itself, resolved by now, so the walk ends there, as it does at the
        // grid's edge.
        const way &out = ways[code];
        row += out.drow;
        col += out.dcol;
        const bool inside = out.valid && in_range(row, context.rows) && in_range(col, context.cols);
        const int64_t next_index = index + out.offset;
        const float next_value = inside ? load_relaxed(context.cells + next_index) : 0.0f;
        const uint32_t bytes = code_and_mask(next_value);
        const uint8_t next_code = static_cast<uint8_t>(bytes >> 8);
        // The cell after the next one, with the cells above and below it
        // (where most of its upstream neighbours lie), is asked for now: the
        // next step reads it before its resolving write, which waits for
        // that read, and on large grids it is often far from the rows being
        // seeded, in main memory. A prefetch is only a hint and does not
        // wait for the barrier of the write; it is asked for only where all
        // three rows lie inside the grid.
        if (inside) {
            const way &after = ways[next_code];
            const int32_t after_row = row + after.drow;
            if (after.valid && after_row >= 1 && after_row <= context.rows - 2) {
                const float *ahead = context.cells + (next_index + after.offset);
                __builtin_prefetch(ahead, 0);
                __builtin_prefetch(ahead - context.cols, 0);
                __builtin_prefetch(ahead + context.cols, 0);
            }
        }

        float *cell = context.cells + index;
        if (count <= 1) {
            // Nobody else can reach a source or a cell with one upstream
            // neighbour: the walk from that neighbour comes here only once.
            store_seq_cst(cell, length);
        } else {
            // Several walks may find the cell ready at once: the swap from
            // the unresolved value lets exactly one of them write and go on.
            // A cell only ever changes to a positive value, so a cell that
            // changed fails the swap just as a re-read would show it
            // resolved.
            if (!std::atomic_ref<float>(*cell).compare_exchange_strong(unresolved, length,
                                                                       std::memory_order_seq_cst))
                return;
        }

        if (!inside || next_value > 0.0f)
            return;
        if (next_code == context.null_code)
            return;
        // The upstream scan of the next cell. The cell just resolved is its
        // upstream neighbour whenever the mask names the way back, and its
        // value is `length`: it is taken as it is, not read back. The
        // largest of the sums does not depend on the order of the visits.
        const uint8_t mask = static_cast<uint8_t>(bytes);
        const uint8_t back = out.back;
        float next_length = 0.0f;
        count = 0;
        if (mask & back) {
            // One step, either way between the same two cells.
            const float through =
                length + step_between<weighted>(context, steps[out.step_at], index, next_index);
            if (through > next_length)
                next_length = through;
            count = 1;
        }
        // The rest of the mask, restricted to the grid (the cell behind lies
        // inside it).
        const uint8_t others = static_cast<uint8_t>(mask & ~back);
        steps += out.entry_shift;
        if (others)
            next_length = max_up<weighted>(
                context, next_index, steps,
                inside_mask(others, row, col, context.rows, context.cols), next_length, count);
        if (next_length == 0.0f)
            return;

        index = next_index;
        code = next_code;
        unresolved = next_value;
        length = next_length;
    }
}

// Pass 2 looks for sources in blocks of this many columns: the block is read
// into a local array, a vector loop flags its sources, and only those are
// visited, in increasing column order. Whether a cell is a source cannot
// change before this loop resolves it, so deciding a block ahead decides
// the same.
constexpr int32_t seed_block = 64;

// Pass 2 on one row: every source (an unresolved cell with an empty mask)
// is resolved to 1.0 and starts a walk downstream (both in trace_down), with
// the steps weighted by `weights` where `weighted`.
template <bool weighted> void seed_row(raster_map &map, int32_t row, const float *weights) {
    const walk_context context = walk_context_of(map, weights);
    const int32_t cols = context.cols;
    float *here = context.cells + static_cast<int64_t>(row) * cols;
    const uint8_t inside_row = inside_row_codes(row, context.rows);
    float values[seed_block];
    uint8_t source[seed_block];
    // The walks of a block mostly step into the two rows below it, which
    // this pass has not touched yet: those cells of the next block are
    // fetched ahead, as many rows as the grid has below.
    const int32_t rows_below = context.rows - 1 - row < 2 ? context.rows - 1 - row : 2;
    for (int32_t start = 0; start < cols; start += seed_block) {
        const int32_t width = cols - start < seed_block ? cols - start : seed_block;
        if (start + seed_block < cols)
            for (int32_t r = 1; r <= rows_below; r++) {
                const float *below = here + r * static_cast<int64_t>(cols);
                const int32_t end = cols - start < 2 * seed_block ? cols : start + 2 * seed_block;
                for (int32_t b = start + seed_block; b < end; b += 16)
                    __builtin_prefetch(below + b, 0);
            }
#pragma GCC unroll 8
        for (int32_t b = 0; b < width; b++)
            values[b] = load_relaxed(here + start + b);
        for (int32_t b = 0; b < width; b++)
            source[b] = static_cast<uint8_t>(values[b] < 0.0f) &
                        static_cast<uint8_t>((mask_byte_lanes(values[b]) & inside_row) == 0);
        // The first and the last column also lose their outside neighbours.
        if (start == 0)
            source[0] =
                static_cast<uint8_t>(values[0] < 0.0f && (mask_byte(values[0]) & inside_row &
                                                          inside_col_codes(0, cols)) == 0);
        if (start + width == cols)
            source[width - 1] = static_cast<uint8_t>(values[width - 1] < 0.0f &&
                                                     (mask_byte(values[width - 1]) & inside_row &
                                                      inside_col_codes(cols - 1, cols)) == 0);
        uint64_t sources = 0;
        if constexpr (std::endian::native == std::endian::little) {
            // Eight flags at a time: the multiplication moves byte i of the
            // word (0 or 1) to bit 56 + i, with no carries between them.
            for (int32_t b = width; b < seed_block; b++)
                source[b] = 0;
            for (int32_t b = 0; b < seed_block; b += 8) {
                uint64_t eight;
                std::memcpy(&eight, source + b, sizeof eight);
                sources |= (eight * 0x0102040810204080u >> 56) << b;
            }
        } else {
            for (int32_t b = 0; b < width; b++)
                sources |= static_cast<uint64_t>(source[b]) << b;
        }
        while (sources) {
            const int32_t b = std::countr_zero(sources);
            sources &= sources - 1;
            trace_down<weighted>(context, row, start + b,
                                 static_cast<uint8_t>(code_and_mask(values[b]) >> 8), values[b],
                                 1.0f, 0);
        }
    }
}

// Pass 3 on one row: removes the offset of 1 from every cell.
void finish_row(raster_map &map, int32_t row) {
    const int32_t cols = ncols;
    float *here = map.cells + static_cast<int64_t>(row) * cols;
    for (int32_t col = 0; col < cols; col++)
        here[col] = here[col] - 1.0f;
}

// Cells that the settling of values looks at a time: a vector loop flags the
// chunk's cells, and only a chunk with a flag is visited again to change them.
constexpr int32_t settle_chunk = 256;

// Whether the engine reads `value` as it stands: null (equal to `null_test`)
// or whole from 1 to 65535, the values whose packed state is exact.
inline bool settled(float value, float null_test) {
    return static_cast<int>(value == null_test) | static_cast<int>(is_whole_cell_value(value));
}

// Before pass 1, on one row: every value that the engine does not read as it
// stands (a fraction, a negative value, 65536 or more) becomes
// no_direction_value, so that its code byte is the same before and after
// packing and its packed state is exact.
void settle_row(raster_map &map, int32_t row, float null_test) {
    const int32_t cols = ncols;
    float *here = map.cells + static_cast<int64_t>(row) * cols;
    for (int32_t start = 0; start < cols; start += settle_chunk) {
        const int32_t end = cols - start < settle_chunk ? cols : start + settle_chunk;
        int32_t unsettled = 0;
        for (int32_t col = start; col < end; col++)
            unsettled |= static_cast<int32_t>(!settled(here[col], null_test));
        if (unsettled)
            for (int32_t col = start; col < end; col++)
                if (!settled(here[col], null_test))
                    here[col] = no_direction_value;
    }
}

float null_test_of(const raster_map &map) {
    return static_cast<float>(static_cast<uint32_t>(truncate_to_int32(map.null_value)) & 0xFFu);
}

// The settling of values on the rows from `first` to `end`, a pass of its
// own before pass 1: pass 1 reads the rows next to its own, and a value it
// reads there must not change meaning while it reads. Each thread writes
// only the cells of its own row and reads no other.
void settle_rows(raster_map &map, int32_t first, int32_t end) {
    const float null_test = null_test_of(map);
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = first; row < end; row++)
        settle_row(map, row, null_test);
}

// Pass 1 on the rows from `first` to `end`: pack every cell's upstream mask
// into its value. A thread writes only the cells of its own row; it reads the
// rows above and below, which other threads may be packing, but a
// neighbour's code byte is the same before and after packing and a null
// stays 0.0, so every interleaving gives the same masks. Relaxed 32-bit
// accesses make each read see a whole value.
void pack_rows(raster_map &map, int32_t first, int32_t end) {
    const float null_test = null_test_of(map);
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = first; row < end; row++)
        pack_row(map, row, null_test);
}

// Pass 2 on the rows from `first` to `end`: seed the sources and walk
// downstream. Walks cross rows, so any thread may touch any cell; a cell
// changes only from unresolved to resolved, through the resolving writes:
// the seq_cst store of 1.0 into a source, the seq_cst store into a cell with
// one upstream neighbour (only the walk from that neighbour can reach it),
// and a seq_cst compare-and-swap into a cell with several (exactly one of
// the walks that find it ready wins and goes on).
// No cell is left behind: the resolving writes and the scan's reads of
// upstream neighbours are all sequentially consistent, so they fall into
// one total order. Take the last, in that order, of the writes into a
// cell's upstream neighbours: the walk that made it reads the other
// neighbours after it (the one it has just written it knows), sees every
// one of them resolved and so finds the cell ready. (On x86 the seq_cst
// store is the fence, and the seq_cst loads are ordinary moves.)
// With `weights` every step is weighted; weights are only read.
void seed_rows(raster_map &map, int32_t first, int32_t end, const float *weights = nullptr) {
    if (weights != nullptr) {
#pragma omp parallel for schedule(dynamic, 1)
        for (int32_t row = first; row < end; row++)
            seed_row<true>(map, row, weights);
        return;
    }
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = first; row < end; row++)
        seed_row<false>(map, row, nullptr);
}

// Pass 3 on the rows from `first` to `end`: each thread rewrites only the
// cells of its own row and no walk runs any more, so plain accesses suffice.
void finish_rows(raster_map &map, int32_t first, int32_t end) {
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = first; row < end; row++)
        finish_row(map, row);
}

// Sets every file-scope value of the engine, in this one place, for the
// grid `map` and its steps: `row_steps` with steps_per_row floats a row, or
// null for one orthogonal step, the mean of the two resolutions, and one
// diagonal step, the cell's diagonal, everywhere. The caller holds
// engine_guard until its last pass has ended.
void set_engine(const raster_map &map, const float *row_steps) {
    nrows = map.rows;
    ncols = map.cols;
    ortho_flen = static_cast<float>((map.y_res + map.x_res) / 2.0);
    dia_flen = static_cast<float>(std::sqrt(map.x_res * map.x_res + map.y_res * map.y_res));
    uniform_steps[east_west] = ortho_flen;
    uniform_steps[north_south] = ortho_flen;
    uniform_steps[diagonal] = dia_flen;
    step_table = row_steps ? row_steps : uniform_steps;
    step_stride = row_steps ? steps_per_row : 0;
    draw_ways();
}

// The three passes on the whole grid, after set_engine.
//
// On entry every cell holds 0.0 (null) or another value: a whole number from
// 1 to 65535 whose low eight bits are its direction code (a canonical code,
// or a byte that names no direction), or any other value, which is read as
// no_direction_value; null_value holds the reader's marker, whose low eight
// bits give the null test value 0.0. A cell without direction is never
// routed: it gets the length of the flow reaching it, except one of code
// byte 0 (256, say), which stays unresolved when flow reaches it. On
// return every cell holds its length, -1.0 where it was null (null_value is
// then -1.0), or a value below -1 where it could not be resolved (a flow
// cycle, or a cell without direction that something drains into).
//
// Three passes run one after another, each a parallel loop over rows with
// the caller's thread count; no two passes overlap, and null_value changes
// only between them (0.0 before pass 2, -1.0 before pass 3). The engine
// allocates nothing, reports nothing and never fails.
//
// With `weights` (one a cell, see weighted_steps.h) a cell of null weight
// is null from the start, and every step is weighted.
void run_passes(raster_map &map, const float *weights) {
    if (weights != nullptr)
        null_where_weight_null(map, weights);
    settle_rows(map, 0, nrows);
    pack_rows(map, 0, nrows);
    map.null_value = 0.0;
    seed_rows(map, 0, nrows, weights);
    map.null_value = -1.0;
    finish_rows(map, 0, nrows);
}

// Resumes the walks at the own cell (row, col) of a tile: resolves it and
// walks on if all its upstream neighbours are resolved by now, some of them
// in the ring. Leaves it as it is if it is resolved, null, without direction
// or not ready.
void resume_at(const walk_context &context, int32_t row, int32_t col) {
    const int64_t index = row * static_cast<int64_t>(context.cols) + col;
    const float value = load_relaxed(context.cells + index);
    if (!(value < 0.0f))
        return;
    const uint32_t bytes = code_and_mask(value);
    // A walk never enters a cell without direction (code byte 0, as of a
    // null cell), so neither does a resume.
    if (static_cast<uint8_t>(bytes >> 8) == context.null_code)
        return;
    const uint8_t mask =
        inside_mask(static_cast<uint8_t>(bytes), row, col, context.rows, context.cols);
    int32_t count = 0;
    const float *steps = context.steps + static_cast<int64_t>(row) * context.step_stride;
    const float length = max_up<false>(context, index, steps, mask, 0.0f, count);
    if (length == 0.0f)
        return;
    trace_down<false>(context, row, col, static_cast<uint8_t>(bytes >> 8), value, length, count);
}

} // namespace

// Rewrites every cell of the grid with its upstream flow length, with one
// orthogonal step, the mean of the two resolutions, and one diagonal step,
// the cell's diagonal, everywhere (see run_passes for what the cells hold).
void uflen_leastmem(raster_map &map) { uflen_leastmem(map, nullptr); }

// The same with the caller's step lengths by row (steps_per_row for each
// row). The table is only read, and must stay in place until the call
// returns.
void uflen_leastmem(raster_map &map, const float *row_steps) {
    uflen_leastmem(map, row_steps, nullptr);
}

// The same with each step weighted by `weights`, or unweighted where it is
// null. The weights are only read.
void uflen_leastmem(raster_map &map, const float *row_steps, const float *weights) {
    const std::lock_guard<std::mutex> hold(engine_guard);
    set_engine(map, row_steps);
    run_passes(map, weights);
}

namespace {

bool in_window(const tile_window &own, int32_t row, int32_t col) {
    return row >= own.first_row && row < own.end_row && col >= own.first_col && col < own.end_col;
}

bool inside_window(const tile_window &own, int64_t cell) {
    return in_window(own, static_cast<int32_t>(cell / ncols), static_cast<int32_t>(cell % ncols));
}

// The cell that the way of `code` leads to from (row, col), or -1 where it
// leads nowhere: no direction, or beyond the grid.
int64_t next_cell(int32_t row, int32_t col, uint8_t code) {
    const way &out = ways[code];
    if (!out.valid || !in_range(row + out.drow, nrows) || !in_range(col + out.dcol, ncols))
        return -1;
    return static_cast<int64_t>(row + out.drow) * ncols + col + out.dcol;
}

// The length of the step out of a cell of `row` along the way of `code`,
// which is also the length of the step back.
float step_out(int32_t row, uint8_t code) {
    return step_table[static_cast<int64_t>(row) * step_stride + ways[code].step_at];
}

// A cell that drains across the border between the own cells and the ring,
// the cell it drains into and the step between them.
struct crossing {
    int64_t from;
    int64_t to;
    float step;
};

// The ring cells of a tile that drain into its own cells, in the order of
// their index, read from their settled codes.
std::vector<crossing> inflows(const raster_map &tile, const tile_window &own) {
    std::vector<crossing> found;
    for (int32_t row = 0; row < nrows; row++)
        for (int32_t col = 0; col < ncols; col++) {
            if (in_window(own, row, col)) {
                col = own.end_col - 1; // on to the ring beyond the own columns
                continue;
            }
            const int64_t cell = static_cast<int64_t>(row) * ncols + col;
            const uint8_t code = code_byte(tile.cells[cell]);
            const int64_t target = next_cell(row, col, code);
            if (target >= 0 && inside_window(own, target))
                found.push_back({cell, target, step_out(row, code)});
        }
    return found;
}

// The own cells of a tile's border that drain into the ring, in the order
// of their index, read from their codes before pass 2 resolves any.
std::vector<crossing> outflows(const raster_map &tile, const tile_window &own) {
    std::vector<crossing> found;
    for (int32_t row = own.first_row; row < own.end_row; row++) {
        const bool edge_row = row == own.first_row || row == own.end_row - 1;
        const int32_t stride = edge_row ? 1 : std::max(1, own.end_col - 1 - own.first_col);
        for (int32_t col = own.first_col; col < own.end_col; col += stride) {
            const int64_t cell = static_cast<int64_t>(row) * ncols + col;
            const uint8_t code = code_byte(tile.cells[cell]);
            const int64_t target = next_cell(row, col, code);
            if (target >= 0 && !inside_window(own, target))
                found.push_back({cell, target, step_out(row, code)});
        }
    }
    return found;
}

// The ring becomes null cells: a walk stops in front of them and a scan
// that meets one finds its cell not ready, until a value is written there.
void clear_ring(raster_map &tile, const tile_window &own) {
    for (int32_t row = 0; row < nrows; row++) {
        float *here = tile.cells + static_cast<int64_t>(row) * ncols;
        if (row < own.first_row || row >= own.end_row) {
            std::fill_n(here, ncols, 0.0f);
            continue;
        }
        std::fill(here, here + own.first_col, 0.0f);
        std::fill(here + own.end_col, here + ncols, 0.0f);
    }
}

// The start of both tile passes, after set_engine: the settling of every
// value (the ring's too, whose codes go into the masks), pass 1 on the own
// rows and the ring's clearing. Returns the ring cells that drain in.
std::vector<crossing> prepare_tile(raster_map &tile, const tile_window &own) {
    settle_rows(tile, 0, nrows);
    std::vector<crossing> found = inflows(tile, own);
    pack_rows(tile, own.first_row, own.end_row);
    clear_ring(tile, own);
    tile.null_value = 0.0;
    return found;
}

// Each cell's node while a chain graph is built, -1 for none: kept from one
// tile to the next (only the engine's holder uses it), so that a tile costs
// the setting and clearing of its nodes rather than a pass over all its cells.
std::vector<int32_t> node_workspace;

// The nodes of a tile's chain graph, found by walking down from every cell
// that the ring drains into, after pass 2 without inflow; `node_of` gives
// each cell's node, -1 for none.
class chain_builder {
  public:
    chain_builder(const raster_map &tile, const tile_window &own)
        : cells_(tile.cells), own_(own), node_of_(node_workspace) {
        const size_t cells = static_cast<size_t>(nrows) * static_cast<size_t>(ncols);
        if (node_of_.size() < cells)
            node_of_.resize(cells, -1);
    }
    ~chain_builder() {
        for (int64_t cell : cell_of_)
            node_of_[static_cast<size_t>(cell)] = -1;
    }
    chain_builder(const chain_builder &) = delete;
    chain_builder &operator=(const chain_builder &) = delete;

    // `in` and `out`: the tile's inflows and outflows.
    chain_graph build(const std::vector<crossing> &in, const std::vector<crossing> &out) {
        for (const crossing &entry : in) {
            if (node_of_[static_cast<size_t>(entry.to)] < 0)
                walk_from(entry.to);
            graph_.entries.push_back(
                {entry.from, node_of_[static_cast<size_t>(entry.to)], entry.step});
        }
        for (size_t node = 0; node < cell_of_.size(); node++)
            count_inputs(node);
        // The outflows resolved without inflow; those of nodes are exits of
        // the walks, the others never resolve.
        for (const crossing &exit : out)
            if (cells_[exit.from] > 0.0f)
                graph_.exits.push_back({exit.from, exit.to, cells_[exit.from]});
        return std::move(graph_);
    }

  private:
    int32_t add_node(int64_t cell) {
        const auto node = static_cast<int32_t>(cell_of_.size());
        node_of_[static_cast<size_t>(cell)] = node;
        cell_of_.push_back(cell);
        graph_.start.push_back(0.0f);
        graph_.waiting.push_back(0);
        graph_.down.push_back(chain_graph::no_down);
        graph_.step.push_back(0.0f);
        return node;
    }

    // New nodes from `cell` down to the first cell that is a node already,
    // has no way on, or lies in the ring (an exit).
    void walk_from(int64_t cell) {
        int32_t node = add_node(cell);
        for (;;) {
            const auto row = static_cast<int32_t>(cell / ncols);
            const auto col = static_cast<int32_t>(cell % ncols);
            const uint8_t code = code_byte(cells_[cell]);
            const int64_t next = next_cell(row, col, code);
            if (next < 0)
                return;
            graph_.step[static_cast<size_t>(node)] = step_out(row, code);
            if (!inside_window(own_, next)) {
                graph_.down[static_cast<size_t>(node)] =
                    chain_graph::exit_down - static_cast<int32_t>(graph_.exits.size());
                graph_.exits.push_back({cell, next, 0.0f});
                return;
            }
            // A walk never enters a null cell or one of code byte 0.
            if (code_byte(cells_[next]) == 0)
                return;
            const int32_t known = node_of_[static_cast<size_t>(next)];
            if (known >= 0) {
                graph_.down[static_cast<size_t>(node)] = known;
                return;
            }
            const int32_t added = add_node(next);
            graph_.down[static_cast<size_t>(node)] = added;
            node = added;
            cell = next;
        }
    }

    // The start and the inputs of a node, from its upstream neighbours: those
    // resolved in the tile give the start, nodes and ring cells are inputs,
    // and any other (unresolved in the tile without inflow) never resolves.
    void count_inputs(size_t node) {
        const int64_t cell = cell_of_[node];
        const auto row = static_cast<int32_t>(cell / ncols);
        const auto col = static_cast<int32_t>(cell % ncols);
        const float *steps = step_table + static_cast<int64_t>(row) * step_stride;
        uint32_t pending = table_bits[inside_mask(mask_byte(cells_[cell]), row, col, nrows, ncols)];
        float start = 0.0f;
        int inputs = 0;
        bool never = false;
        while (pending) {
            const int k = std::countr_zero(pending);
            pending &= pending - 1;
            const way &to = ways[neighbours[k].code];
            const int64_t upstream = cell + to.offset;
            const float value = cells_[upstream];
            if (value > 0.0f) {
                const float through = value + steps[to.step_at];
                if (through > start)
                    start = through;
            } else if (node_of_[static_cast<size_t>(upstream)] >= 0 ||
                       !in_window(own_, row + to.drow, col + to.dcol)) {
                inputs++;
            } else {
                never = true;
            }
        }
        graph_.start[node] = start;
        graph_.waiting[node] = static_cast<uint8_t>(never ? chain_graph::never : inputs);
    }

    const float *cells_;
    tile_window own_;
    std::vector<int32_t> &node_of_;
    std::vector<int64_t> cell_of_;
    chain_graph graph_;
};

} // namespace

chain_graph tile_chain_graph(raster_map &tile, tile_window own, const float *row_steps) {
    const std::lock_guard<std::mutex> hold(engine_guard);
    set_engine(tile, row_steps);
    const std::vector<crossing> in = prepare_tile(tile, own);
    const std::vector<crossing> out = outflows(tile, own);
    seed_rows(tile, own.first_row, own.end_row);
    return chain_builder(tile, own).build(in, out);
}

// The values of the ring go in before pass 2, so that the walks from the
// sources find them; the walks then resume at every cell that the ring
// drains into.
void tile_lengths(raster_map &tile, tile_window own, const float *row_steps,
                  const ring_value *values, size_t count) {
    const std::lock_guard<std::mutex> hold(engine_guard);
    set_engine(tile, row_steps);
    const std::vector<crossing> in = prepare_tile(tile, own);
    for (size_t k = 0; k < count; k++)
        tile.cells[values[k].cell] = values[k].value;
    seed_rows(tile, own.first_row, own.end_row);
    const walk_context context = walk_context_of(tile, nullptr);
    const auto entries = static_cast<int64_t>(in.size());
#pragma omp parallel for schedule(dynamic, 64)
    for (int64_t k = 0; k < entries; k++) {
        const int64_t target = in[static_cast<size_t>(k)].to;
        resume_at(context, static_cast<int32_t>(target / ncols),
                  static_cast<int32_t>(target % ncols));
    }
    tile.null_value = -1.0;
    finish_rows(tile, own.first_row, own.end_row);
}
