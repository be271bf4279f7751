// Realistic D8 flow directions: a tilted fractal surface of gradient noise,
// quantised to 16 bits and drained from the grid's edge by a bucketed
// least-height flood, each cell draining to its steepest neighbour among
// those the flood took before it. Three bytes a cell while it runs, plus
// the one-byte result.
#include "drainage.h"
#include "drainage_flood.h"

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

} // namespace

namespace drainage_flood {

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

// One row of the surface, as quantised heights: lower drains first.
void surface_row(const surface &s, int32_t r, int32_t first, int32_t count, cell *out,
                 std::vector<double> &sum) {
    sum.assign(static_cast<size_t>(count), 0.0);
    const int64_t end = int64_t{first} + count;
    for (const octave &o : s.octaves) {
        const int64_t period = int64_t{1} << o.shift;
        const double inv = 1.0 / static_cast<double>(period);
        const int64_t y = r + o.offset_y;
        const int64_t iy = y >> o.shift;
        const double fy = (static_cast<double>(y & (period - 1)) + 0.5) * inv;
        const double v = fade(fy);
        int64_t c = first;
        int64_t ix = (c + o.offset_x) >> o.shift;
        uint64_t west_south = lattice_hash(o.key, ix, iy) & 7;
        uint64_t west_north = lattice_hash(o.key, ix, iy + 1) & 7;
        while (c < end) {
            // One lattice cell along the row. With the row's fy fixed, the
            // noise blended across y is linear in fx on the cell's west and
            // east sides: west(fx) = w0 + w1 fx, east(fx) = e0 + e1 fx, and
            // the value is west + fade(fx) (east - west).
            const int64_t phase = (c + o.offset_x) & (period - 1);
            const int64_t run = std::min<int64_t>(end - c, period - phase);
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
            double *target = sum.data() + (c - first);
            for (int64_t t = 0; t < run; ++t) {
                const double fx = (static_cast<double>(phase + t) + 0.5) * inv;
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
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = first + k;
        const double jitter =
            (static_cast<double>(lattice_hash(s.jitter_key, c, r) >> 11) * 0x1.0p-53 - 0.5) *
            jitter_levels;
        const double value = sum[static_cast<size_t>(k)] + s.tilt_x * c + s.tilt_y * r;
        // Rounded to the nearest level, half up; non-negative once clamped.
        const double level = std::clamp((value - s.low) * s.scale + jitter + 0.5, 0.0, top_level);
        out[k].set_height(static_cast<uint16_t>(level));
    }
}

} // namespace drainage_flood

namespace drainage_flood {

void flood(cell *grid, uint64_t stride, const std::vector<uint64_t> &seeds, uint64_t salt,
           level_queue &queue) {
    // Offsets of the neighbours in the framed grid.
    std::array<int64_t, 8> offset{};
    for (size_t k = 0; k < 8; ++k)
        offset[k] = neighbours[k].dr * static_cast<int64_t>(stride) + neighbours[k].dc;

    for (const uint64_t i : seeds)
        queue.push(grid[i].height(), i);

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
        const auto first = static_cast<size_t>(((i + salt) * 0x9e3779b97f4a7c15ULL) >> 61);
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
        // Seeds keep their fixed way out.
        const size_t chosen = taken.state == queued ? steepest : taken.state & 7u;
        taken.state = static_cast<uint8_t>(1 + chosen);
    }
}

} // namespace drainage_flood

using namespace drainage_flood;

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
            surface_row(s, r, 0, cols, row + 1, sum);
        }
    }

    // Edge cells drain off the grid and start the flood.
    std::vector<uint64_t> seeds;
    auto seed_edge = [&](int32_t r, int32_t c) {
        const uint64_t i = (static_cast<uint64_t>(r) + 1) * stride + static_cast<uint64_t>(c) + 1;
        if (grid[i].state != waiting)
            return;
        grid[i].state =
            static_cast<uint8_t>(queued_edge + std::countr_zero(outward(r, c, rows, cols)));
        seeds.push_back(i);
    };
    for (int32_t c = 0; c < cols; ++c)
        seed_edge(0, c);
    for (int32_t r = 1; r < rows; ++r) {
        seed_edge(r, 0);
        seed_edge(r, cols - 1);
    }
    for (int32_t c = 1; c < cols - 1; ++c)
        seed_edge(rows - 1, c);
    level_queue queue;
    flood(grid, stride, seeds, 0, queue);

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
