// Realistic D8 flow directions: a tilted fractal surface of gradient noise,
// quantised to 16 bits and drained from the grid's edge by a bucketed
// least-height flood, each cell draining to its steepest neighbour among
// those the flood took before it. Three bytes a cell while it runs, plus
// the one-byte result.
#include "drainage.h"

#include "huge_pages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numbers>

namespace {

// The eight neighbours, drawn once; `code` is the canonical direction from
// the centre to the neighbour. Diagonals are the odd entries.
//
//      NW  N  NE        32  64 128
//       W  .  E         16   .   1
//      SW  S  SE         8   4   2
struct neighbour {
    int32_t dr;
    int32_t dc;
    uint8_t code;
};
//                                              dr  dc  code
constexpr std::array<neighbour, 8> neighbours{{{0, 1, 1},      // E
                                               {1, 1, 2},      // SE
                                               {1, 0, 4},      // S
                                               {1, -1, 8},     // SW
                                               {0, -1, 16},    // W
                                               {-1, -1, 32},   // NW
                                               {-1, 0, 64},    // N
                                               {-1, 1, 128}}}; // NE

// Direction of an edge cell: straight off the grid, diagonally at corners.
uint8_t outward(int32_t r, int32_t c, int32_t rows, int32_t cols) {
    const bool north = r == 0;
    const bool south = !north && r == rows - 1;
    const bool west = c == 0;
    const bool east = !west && c == cols - 1;
    if (north)
        return west ? 32 : east ? 128 : 64;
    if (south)
        return west ? 8 : east ? 2 : 4;
    return west ? 16 : 1;
}

// ---------------------------------------------------------------- surface

// Eight unit gradients of the noise lattice.
constexpr double diag = std::numbers::sqrt2 / 2.0;
constexpr std::array<double, 8> gradient_x{1.0, diag, 0.0, -diag, -1.0, -diag, 0.0, diag};
constexpr std::array<double, 8> gradient_y{0.0, diag, 1.0, diag, 0.0, -diag, -1.0, -diag};

// Quintic fade of gradient noise: smooth to the second derivative.
double fade(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

// Heights are quantised to 16 bits: two bytes a cell, and a bounded queue of
// one FIFO per level.
constexpr double top_level = 65535.0;

// Finest octave has a wavelength of two cells; each coarser one doubles it,
// up to about the grid's extent, with amplitude growing by 1 / gain.
constexpr int finest_shift = 1;
constexpr double gain = 0.55;         // spectral roughness of natural terrain
constexpr double tilt_weight = 0.45;  // regional slope against the noise's sum
constexpr double jitter_levels = 1.0; // white noise, in quantisation steps

struct octave {
    int shift; // wavelength 2^shift cells
    double amplitude;
    uint64_t key;
    int64_t offset_x; // lattice shifts, so the octaves' grids do not align
    int64_t offset_y;
};

struct surface {
    std::vector<octave> octaves;
    uint64_t jitter_key;
    double tilt_x; // regional slope per cell, in units of the noise
    double tilt_y;
    double low; // surface values mapped to level 0 and top_level
    double scale;
};

surface make_surface(int32_t rows, int32_t cols, uint64_t seed) {
    surface s{};
    const int32_t extent = std::max(rows, cols);
    const int coarsest =
        std::max(finest_shift, static_cast<int>(std::bit_width(static_cast<uint32_t>(extent))) - 1);
    double amplitude = 1.0;
    double total = 0.0;
    for (int shift = coarsest; shift >= finest_shift; --shift) {
        const uint64_t key = mix(seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(shift));
        s.octaves.push_back({shift, amplitude, key, static_cast<int64_t>(mix(key ^ 1) & 0xffff),
                             static_cast<int64_t>(mix(key ^ 2) & 0xffff)});
        total += amplitude;
        amplitude *= gain;
    }
    for (octave &o : s.octaves)
        o.amplitude /= total;
    s.jitter_key = mix(seed ^ 0x6a09e667f3bcc908ULL);

    // The regional slope falls towards a direction drawn from the seed.
    const double angle = static_cast<double>(mix(seed ^ 0xbb67ae8584caa73bULL) >> 11) * 0x1.0p-53 *
                         2.0 * std::numbers::pi;
    s.tilt_x = tilt_weight * std::cos(angle) / extent;
    s.tilt_y = tilt_weight * std::sin(angle) / extent;
    const double tilt_low = std::min(0.0, s.tilt_x * cols) + std::min(0.0, s.tilt_y * rows);
    const double tilt_high = std::max(0.0, s.tilt_x * cols) + std::max(0.0, s.tilt_y * rows);
    // Gradient noise of unit gradients stays within sqrt(1/2) per octave.
    const double noise_bound = diag;
    s.low = tilt_low - noise_bound;
    s.scale = top_level / (tilt_high - tilt_low + 2.0 * noise_bound);
    return s;
}

// A cell of the flood's grid: its height and its state, packed in three
// bytes so that a neighbourhood spans as few cache lines as possible.
struct cell {
    uint8_t height_low;
    uint8_t height_high;
    uint8_t state;

    uint16_t height() const { return static_cast<uint16_t>(height_low | height_high << 8); }
    void set_height(uint16_t h) {
        height_low = static_cast<uint8_t>(h & 0xff);
        height_high = static_cast<uint8_t>(h >> 8);
    }
};

// One row of the surface, as quantised heights: lower drains first.
void surface_row(const surface &s, int32_t r, int32_t cols, cell *out, std::vector<double> &sum) {
    sum.assign(static_cast<size_t>(cols), 0.0);
    for (const octave &o : s.octaves) {
        const int64_t period = int64_t{1} << o.shift;
        const double inv = 1.0 / static_cast<double>(period);
        const int64_t y = r + o.offset_y;
        const int64_t iy = y >> o.shift;
        const double fy = (static_cast<double>(y & (period - 1)) + 0.5) * inv;
        const double v = fade(fy);
        int64_t c = 0;
        int64_t ix = (c + o.offset_x) >> o.shift;
        uint64_t west_south = lattice_hash(o.key, ix, iy) & 7;
        uint64_t west_north = lattice_hash(o.key, ix, iy + 1) & 7;
        while (c < cols) {
            // One lattice cell along the row. With the row's fy fixed, the
            // noise blended across y is linear in fx on the cell's west and
            // east sides: west(fx) = w0 + w1 fx, east(fx) = e0 + e1 fx, and
            // the value is west + fade(fx) (east - west).
            const int64_t first = (c + o.offset_x) & (period - 1);
            const int64_t run = std::min<int64_t>(cols - c, period - first);
            const uint64_t east_south = lattice_hash(o.key, ix + 1, iy) & 7;
            const uint64_t east_north = lattice_hash(o.key, ix + 1, iy + 1) & 7;
            const double a = o.amplitude * (1.0 - v);
            const double b = o.amplitude * v;
            const double w1 = a * gradient_x[west_south] + b * gradient_x[west_north];
            const double w0 =
                a * gradient_y[west_south] * fy + b * gradient_y[west_north] * (fy - 1.0);
            const double e1 = a * gradient_x[east_south] + b * gradient_x[east_north];
            const double e0 =
                a * gradient_y[east_south] * fy + b * gradient_y[east_north] * (fy - 1.0) - e1;
            double *target = sum.data() + c;
            for (int64_t t = 0; t < run; ++t) {
                const double fx = (static_cast<double>(first + t) + 0.5) * inv;
                const double west = w0 + w1 * fx;
                const double east = e0 + e1 * fx;
                target[t] += west + fade(fx) * (east - west);
            }
            c += run;
            ++ix;
            west_south = east_south;
            west_north = east_north;
        }
    }
    for (int32_t c = 0; c < cols; ++c) {
        const double jitter =
            (static_cast<double>(lattice_hash(s.jitter_key, c, r) >> 11) * 0x1.0p-53 - 0.5) *
            jitter_levels;
        const double value = sum[static_cast<size_t>(c)] + s.tilt_x * c + s.tilt_y * r;
        // Rounded to the nearest level, half up; non-negative once clamped.
        const double level = std::clamp((value - s.low) * s.scale + jitter + 0.5, 0.0, top_level);
        out[c].set_height(static_cast<uint16_t>(level));
    }
}

// ------------------------------------------------------------------ queue

// A FIFO per 16-bit level, with a two-level bitmap of the non-empty levels
// and the lowest of them kept at hand. FIFOs are chains of small chunks
// recycled through a free list, so the memory follows the flood's frontier
// rather than the number of cells ever queued.
class level_queue {
  public:
    level_queue() : levels_(65536) {}

    void push(uint16_t level, uint64_t cell) {
        fifo &f = levels_[level];
        if (f.tail == nullptr) {
            f.head = f.tail = take_chunk();
            f.head_used = f.tail_used = 0;
            mark(level);
            if (size_ == 0 || level < lowest_)
                lowest_ = level;
        } else if (f.tail_used == chunk_cells) {
            f.tail = f.tail->next = take_chunk();
            f.tail_used = 0;
        }
        f.tail->cells[f.tail_used++] = cell;
        ++size_;
    }

    bool empty() const { return size_ == 0; }

    // Removes the oldest cell of the lowest non-empty level.
    uint64_t pop() {
        fifo &f = levels_[lowest_];
        const uint64_t cell = f.head->cells[f.head_used++];
        --size_;
        if (f.head == f.tail) {
            if (f.head_used == f.tail_used) {
                give_chunk(f.head);
                f.head = f.tail = nullptr;
                unmark(lowest_);
                if (size_ != 0)
                    lowest_ = lowest_from(lowest_);
            }
        } else if (f.head_used == chunk_cells) {
            chunk *done = f.head;
            f.head = done->next;
            f.head_used = 0;
            give_chunk(done);
        }
        return cell;
    }

    // The cell `distance` places behind the next one to pop, if it is
    // queued in the same chunk: the flood prefetches its neighbours.
    bool ahead(uint32_t distance, uint64_t &cell) const {
        if (size_ == 0)
            return false;
        const fifo &f = levels_[lowest_];
        const uint32_t at = f.head_used + distance;
        if (at >= (f.head == f.tail ? f.tail_used : chunk_cells))
            return false;
        cell = f.head->cells[at];
        return true;
    }

  private:
    static constexpr uint32_t chunk_cells = 31; // a chunk fills 256 bytes
    struct chunk {
        uint64_t cells[chunk_cells];
        chunk *next;
    };
    struct fifo {
        chunk *head = nullptr;
        chunk *tail = nullptr;
        uint32_t head_used = 0;
        uint32_t tail_used = 0;
    };

    chunk *take_chunk() {
        if (free_ == nullptr) {
            pool_.push_back(std::make_unique<chunk>());
            free_ = pool_.back().get();
            free_->next = nullptr;
        }
        chunk *c = free_;
        free_ = c->next;
        c->next = nullptr;
        return c;
    }
    void give_chunk(chunk *c) {
        c->next = free_;
        free_ = c;
    }

    void mark(uint16_t level) {
        words_[level >> 6] |= uint64_t{1} << (level & 63);
        summary_[level >> 12] |= uint64_t{1} << ((level >> 6) & 63);
    }
    void unmark(uint16_t level) {
        uint64_t &word = words_[level >> 6];
        word &= ~(uint64_t{1} << (level & 63));
        if (word == 0)
            summary_[level >> 12] &= ~(uint64_t{1} << ((level >> 6) & 63));
    }
    // The lowest non-empty level at or above `level`; one exists.
    uint16_t lowest_from(uint16_t level) const {
        uint32_t w = level >> 6;
        const uint64_t rest = words_[w] & (~uint64_t{0} << (level & 63));
        if (rest != 0)
            return static_cast<uint16_t>(w * 64 + static_cast<uint32_t>(std::countr_zero(rest)));
        ++w;
        for (uint32_t s = w >> 6; s < summary_.size(); ++s) {
            const uint64_t bits =
                s == (w >> 6) ? summary_[s] & (~uint64_t{0} << (w & 63)) : summary_[s];
            if (bits == 0)
                continue;
            const uint32_t found = s * 64 + static_cast<uint32_t>(std::countr_zero(bits));
            return static_cast<uint16_t>(found * 64 +
                                         static_cast<uint32_t>(std::countr_zero(words_[found])));
        }
        return level; // not reached while the queue holds a cell
    }

    std::vector<fifo> levels_;
    std::array<uint64_t, 1024> words_{};
    std::array<uint64_t, 16> summary_{};
    std::vector<std::unique_ptr<chunk>> pool_;
    chunk *free_ = nullptr;
    uint64_t size_ = 0;
    uint16_t lowest_ = 0;
};

} // namespace

// States of a cell of the flood's grid.
constexpr uint8_t waiting = 0;        // not yet reached
constexpr uint8_t queued = 0xff;      // reached; its direction is chosen when taken
constexpr uint8_t queued_edge = 0xf0; // plus the index of its outward direction
constexpr uint8_t frame = 0xfe;       // outside the grid
// A taken cell holds 1 + the index of its direction in `neighbours`.

std::vector<uint8_t> generate_drainage(int32_t rows, int32_t cols, uint64_t seed) {
    if (rows <= 0 || cols <= 0)
        return {};
    // Cell indices are 64-bit: grids beyond four billion cells are meant to work.
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    const auto width = static_cast<uint64_t>(cols);

    // The flood's grid has a frame of one cell, so the flood needs no bounds
    // checks. It is left uninitialised until the rows below fill it, so its
    // pages are first touched there.
    const uint64_t stride = width + 2;
    const uint64_t framed = (static_cast<uint64_t>(rows) + 2) * stride;
    const surface s = make_surface(rows, cols, seed);
    std::unique_ptr<cell[]> grid_owner(new cell[framed]);
    cell *const grid = grid_owner.get();
    advise_huge_pages(grid, framed * sizeof(cell));
    std::fill_n(grid, stride, cell{0, 0, frame});
    std::fill_n(grid + framed - stride, stride, cell{0, 0, frame});
    // Each row is a pure function of the seed and the row, and a thread
    // writes only the rows it is given: no lock, and the result does not
    // depend on the thread count.
#pragma omp parallel
    {
        std::vector<double> sum;
#pragma omp for schedule(static)
        for (int32_t r = 0; r < rows; ++r) {
            cell *row = grid + (static_cast<uint64_t>(r) + 1) * stride;
            row[0] = cell{0, 0, frame};
            row[stride - 1] = cell{0, 0, frame};
            for (uint64_t c = 1; c <= width; ++c)
                row[c].state = waiting;
            surface_row(s, r, cols, row + 1, sum);
        }
    }

    // Offsets of the neighbours in the framed grid.
    std::array<int64_t, 8> offset{};
    for (size_t k = 0; k < 8; ++k)
        offset[k] = neighbours[k].dr * static_cast<int64_t>(stride) + neighbours[k].dc;

    // Edge cells drain off the grid and start the flood.
    level_queue queue;
    auto seed_edge = [&](int32_t r, int32_t c) {
        cell &e = grid[(static_cast<uint64_t>(r) + 1) * stride + static_cast<uint64_t>(c) + 1];
        if (e.state != waiting)
            return;
        e.state = static_cast<uint8_t>(queued_edge + std::countr_zero(outward(r, c, rows, cols)));
        queue.push(e.height(), static_cast<uint64_t>(&e - grid));
    };
    for (int32_t c = 0; c < cols; ++c)
        seed_edge(0, c);
    for (int32_t r = 1; r < rows; ++r) {
        seed_edge(r, 0);
        seed_edge(r, cols - 1);
    }
    for (int32_t c = 1; c < cols - 1; ++c)
        seed_edge(rows - 1, c);

    // The lowest queued cell is taken next, the oldest of its level first:
    // sequential and deterministic. The flood climbs out of every depression
    // through its lowest outlet, as water would. A cell taken drains to the
    // neighbour of steepest descent among those taken before it (so no path
    // can cycle), or of least rise where all of them are higher, as D8 does
    // on a surface with its depressions filled; its waiting neighbours are
    // queued at their own heights. A hash of the cell picks where the scan
    // of its neighbours starts, so that ties favour no direction. The reads
    // jump across the grid, so the neighbourhood of a cell soon taken is
    // fetched ahead.
    constexpr uint32_t prefetch_distance = 8;
    constexpr int64_t no_candidate = std::numeric_limits<int64_t>::min();
    while (!queue.empty()) {
        const uint64_t i = queue.pop();
        if (uint64_t upcoming; queue.ahead(prefetch_distance, upcoming)) {
            for (const uint64_t row :
                 {upcoming - stride - 1, upcoming - 1, upcoming + stride - 1}) {
                __builtin_prefetch(grid + row, 1);
                __builtin_prefetch(grid + row + 2, 1);
            }
        }
        cell &taken = grid[i];
        const int32_t h = taken.height();
        const auto first = static_cast<size_t>((i * 0x9e3779b97f4a7c15ULL) >> 61);
        // Drop per unit of distance, in thousandths of a level per cell: a
        // diagonal drop counts 1/sqrt(2) of a straight one, a diagonal rise
        // sqrt(2) times.
        int64_t best = no_candidate;
        size_t steepest = 0;
        for (size_t t = 0; t < 8; ++t) {
            const size_t k = (first + t) & 7u;
            const uint64_t j = i + static_cast<uint64_t>(offset[k]);
            cell &other = grid[j];
            if (other.state == waiting) {
                other.state = queued;
                queue.push(other.height(), j);
                continue;
            }
            // Taken states are 1 to 8. The rest has no branches: which
            // neighbour is steepest is a coin toss for the predictor.
            const bool taken_before = static_cast<uint8_t>(other.state - 1u) < 8u;
            const int64_t drop = h - int32_t{other.height()};
            const bool diagonal = (k & 1u) != 0;
            const int64_t weight = drop >= 0 ? (diagonal ? 707 : 1000) : (diagonal ? 1414 : 1000);
            const int64_t score = taken_before ? drop * weight : no_candidate;
            const bool better = score > best;
            best = better ? score : best;
            steepest = better ? k : steepest;
        }
        // Edge cells keep their way off the grid.
        const size_t chosen = taken.state == queued ? steepest : taken.state & 7u;
        taken.state = static_cast<uint8_t>(1 + chosen);
    }

    // Every cell is now taken. Each thread writes only the rows it is given.
    std::vector<uint8_t> direction(n);
#pragma omp parallel for schedule(static)
    for (int32_t r = 0; r < rows; ++r) {
        const cell *in = grid + (static_cast<uint64_t>(r) + 1) * stride + 1;
        uint8_t *out = direction.data() + static_cast<uint64_t>(r) * width;
        for (uint64_t c = 0; c < width; ++c)
            out[c] = neighbours[in[c].state - 1u].code;
    }
    return direction;
}
