// Tiled generation of the same kind of drainage, for grids larger than
// memory: a coarse flood over the tiles orders them so that flow between
// tiles never cycles, and each tile is then drained alone towards the tiles
// before it in that order, one band of tiles at a time.
#include "drainage.h"
#include "drainage_flood.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <functional>
#include <limits>
#include <queue>
#include <tuple>

using namespace drainage_flood;

namespace {

// Indices in `neighbours` of the four straight steps between tiles, in the
// order of the bits of a tile's outlet sides.
constexpr std::array<size_t, 4> straight{0, 2, 4, 6}; // E, S, W, N

// Tiles of `tile` cells that cover `cells`, without overflow at any size.
int32_t tiles_over(int32_t cells, int32_t tile) {
    return static_cast<int32_t>((int64_t{cells} + tile - 1) / tile);
}

// A height of the surface at one cell.
uint16_t height_at(const surface &s, int32_t r, int32_t c, std::vector<double> &sum) {
    cell one{};
    surface_row(s, r, c, 1, &one, sum);
    return one.height();
}

// The bounds of a tile, in cells: rows [top, bottom), columns [left, right).
struct tile_box {
    int32_t top;
    int32_t bottom;
    int32_t left;
    int32_t right;
};

} // namespace

// What a thread keeps from tile to tile.
struct drainage_tiles::tile_scratch {
    const surface *terrain;
    std::vector<cell> grid;
    std::vector<uint64_t> seeds;
    std::vector<double> sum;
    level_queue queue;
};

drainage_tiles::drainage_tiles(int32_t rows, int32_t cols, uint64_t seed, int32_t tile)
    : rows_(rows), cols_(cols), seed_(seed), tile_(tile), tile_rows_(tiles_over(rows, tile)),
      tile_cols_(tiles_over(cols, tile)) {
    order_tiles();
}

int32_t drainage_tiles::band_rows(int32_t band) const {
    return std::min(tile_, rows_ - band * tile_);
}

// The coarse flood: the tiles' heights are the surface at their centres;
// starting from the tiles on the grid's edge, the lowest tile reached is
// taken next, the first reached of its level first. A tile drains across
// every side that faces a tile taken before it, and off the grid's edge
// where it lies on it: flow between tiles always goes to a tile taken
// earlier, so it cannot cycle, and every inner tile has such a side (the
// tile that reached it).
void drainage_tiles::order_tiles() {
    const surface s = make_surface(rows_, cols_, seed_);
    const int64_t count = int64_t{tile_rows_} * tile_cols_;
    std::vector<uint16_t> height(static_cast<size_t>(count));
    std::vector<double> sum;
    for (int64_t t = 0; t < count; ++t) {
        const auto tr = static_cast<int32_t>(t / tile_cols_);
        const auto tc = static_cast<int32_t>(t % tile_cols_);
        const int32_t r = tr * tile_ + (std::min(tile_, rows_ - tr * tile_) - 1) / 2;
        const int32_t c = tc * tile_ + (std::min(tile_, cols_ - tc * tile_) - 1) / 2;
        height[static_cast<size_t>(t)] = height_at(s, r, c, sum);
    }

    // Lowest first, then first reached: (height, order reached, tile).
    using entry = std::tuple<uint16_t, int64_t, int64_t>;
    std::priority_queue<entry, std::vector<entry>, std::greater<>> queue;
    constexpr uint8_t unreached = 0, reached = 1, taken = 2;
    std::vector<uint8_t> state(static_cast<size_t>(count), unreached);
    outlets_.assign(static_cast<size_t>(count), 0);
    int64_t order = 0;
    for (int64_t t = 0; t < count; ++t) {
        const auto tr = static_cast<int32_t>(t / tile_cols_);
        const auto tc = static_cast<int32_t>(t % tile_cols_);
        if (tr == 0 || tc == 0 || tr == tile_rows_ - 1 || tc == tile_cols_ - 1) {
            state[static_cast<size_t>(t)] = reached;
            queue.emplace(height[static_cast<size_t>(t)], order++, t);
        }
    }
    while (!queue.empty()) {
        const int64_t t = std::get<2>(queue.top());
        queue.pop();
        const auto tr = static_cast<int32_t>(t / tile_cols_);
        const auto tc = static_cast<int32_t>(t % tile_cols_);
        uint8_t &sides = outlets_[static_cast<size_t>(t)];
        for (size_t q = 0; q < 4; ++q) {
            const int32_t nr = tr + neighbours[straight[q]].dr;
            const int32_t nc = tc + neighbours[straight[q]].dc;
            if (nr < 0 || nc < 0 || nr >= tile_rows_ || nc >= tile_cols_)
                continue;
            const int64_t n = int64_t{nr} * tile_cols_ + nc;
            uint8_t &other = state[static_cast<size_t>(n)];
            if (other == unreached) {
                other = reached;
                queue.emplace(height[static_cast<size_t>(n)], order++, n);
            } else if (other == taken) {
                sides = static_cast<uint8_t>(sides | 1u << q);
            }
        }
        state[static_cast<size_t>(t)] = taken;
    }
}

namespace {

// The way over an outlet side, chosen as the flood chooses: the step of
// steepest descent per unit of distance (a diagonal drop counts 1/sqrt(2)
// of a straight one, a diagonal rise sqrt(2) times), straight over on a tie.
struct step {
    int64_t score = std::numeric_limits<int64_t>::min();
    size_t k = 0;
};

// The best step from the cell `at` of the framed grid over `side` (an index
// in `neighbours`), straight or diagonal, among those that land in the tile
// across that side: `along` is the cell's row (column for the north and
// south sides), and the tile across spans [low, high) of them.
step across(const cell *grid, uint64_t at, int64_t stride, size_t side, int32_t along, int32_t low,
            int32_t high) {
    step best;
    const int32_t h = grid[at].height();
    const bool vertical = side == 2 || side == 6;
    for (const size_t k : {side, (side + 7) & 7u, (side + 1) & 7u}) {
        const int32_t shift = vertical ? neighbours[k].dc : neighbours[k].dr;
        if (along + shift < low || along + shift >= high)
            continue;
        const int64_t offset = neighbours[k].dr * stride + neighbours[k].dc;
        const int64_t drop = h - int32_t{grid[at + static_cast<uint64_t>(offset)].height()};
        const bool diagonal = (k & 1u) != 0;
        const int64_t weight = drop >= 0 ? (diagonal ? 707 : 1000) : (diagonal ? 1414 : 1000);
        if (drop * weight > best.score)
            best = {drop * weight, k};
    }
    return best;
}

} // namespace

// One tile, drained alone in a framed grid whose frame holds the heights of
// the neighbouring cells: the cells on its outlet sides are the flood's
// seeds, each stepping off the grid or over into the tile across, so every
// path of the tile stays inside it until it steps over an outlet side.
void drainage_tiles::drain_tile(int32_t tr, int32_t tc, uint8_t *band,
                                tile_scratch &scratch) const {
    const int32_t top = tr * tile_;
    const int32_t left = tc * tile_;
    const tile_box box{top, top + std::min(tile_, rows_ - top), left,
                       left + std::min(tile_, cols_ - left)};
    const int32_t height = box.bottom - box.top;
    const int32_t width = box.right - box.left;
    const auto stride = static_cast<uint64_t>(width) + 2;
    std::vector<cell> &grid = scratch.grid;
    grid.assign((static_cast<uint64_t>(height) + 2) * stride, cell{0, 0, frame});

    // Heights of the tile and of its frame where the frame lies in the grid.
    const int32_t from = std::max(0, box.left - 1);
    const int32_t to = std::min(cols_, box.right + 1);
    for (int32_t i = -1; i <= height; ++i) {
        const int32_t r = box.top + i;
        if (r < 0 || r >= rows_)
            continue;
        cell *row = grid.data() + static_cast<uint64_t>(i + 1) * stride;
        surface_row(*scratch.terrain, r, from, to - from, row + (from - box.left + 1), scratch.sum);
        if (i >= 0 && i < height)
            for (int32_t j = 1; j <= width; ++j)
                row[j].state = waiting;
    }

    const uint8_t sides = outlets_[static_cast<size_t>(int64_t{tr} * tile_cols_ + tc)];
    auto index = [&](int32_t i, int32_t j) {
        return static_cast<uint64_t>(i + 1) * stride + static_cast<uint64_t>(j + 1);
    };
    std::vector<uint64_t> &seeds = scratch.seeds;
    seeds.clear();
    auto seed = [&](int32_t i, int32_t j) {
        const uint64_t at = index(i, j);
        if (grid[at].state != waiting)
            return;
        const int32_t r = box.top + i;
        const int32_t c = box.left + j;
        step best;
        if (r == 0 || c == 0 || r == rows_ - 1 || c == cols_ - 1) {
            best.k = static_cast<size_t>(std::countr_zero(outward(r, c, rows_, cols_)));
        } else {
            // On the sides E, S, W, N: the cell's row or column, and the
            // extent of the tile across in it.
            const std::array<bool, 4> on{j == width - 1, i == height - 1, j == 0, i == 0};
            for (size_t q = 0; q < 4; ++q) {
                if (!on[q] || (sides & 1u << q) == 0)
                    continue;
                const bool vertical = (q & 1u) != 0;
                const step over = vertical ? across(grid.data(), at, static_cast<int64_t>(stride),
                                                    straight[q], c, box.left, box.right)
                                           : across(grid.data(), at, static_cast<int64_t>(stride),
                                                    straight[q], r, box.top, box.bottom);
                if (over.score > best.score)
                    best = over;
            }
            if (best.score == std::numeric_limits<int64_t>::min())
                return;
        }
        grid[at].state = static_cast<uint8_t>(queued_edge + best.k);
        seeds.push_back(at);
    };
    for (int32_t j = 0; j < width; ++j)
        seed(0, j);
    for (int32_t i = 1; i < height; ++i) {
        seed(i, 0);
        seed(i, width - 1);
    }
    for (int32_t j = 1; j < width - 1; ++j)
        seed(height - 1, j);
    flood(grid.data(), stride, seeds, mix(seed_ + static_cast<uint64_t>(tr) * tile_cols_ + tc),
          scratch.queue);

    for (int32_t i = 0; i < height; ++i) {
        const cell *in = grid.data() + index(i, 0);
        uint8_t *out = band + static_cast<uint64_t>(i) * static_cast<uint64_t>(cols_) +
                       static_cast<uint64_t>(box.left);
        for (int32_t j = 0; j < width; ++j)
            out[j] = neighbours[in[j].state - 1u].code;
    }
}

// The band's tiles are independent: each is a pure function of the seed
// and its place, so the result does not depend on the thread count. Each
// thread keeps one tile's scratch and reuses it. A small band is not worth
// waking the threads for.
void drainage_tiles::band(int32_t band, uint8_t *out) const {
    const surface s = make_surface(rows_, cols_, seed_);
    constexpr int64_t parallel_cells = 4096;
    const bool parallel = tile_cols_ > 1 && int64_t{band_rows(band)} * cols_ >= parallel_cells;
#pragma omp parallel if (parallel)
    {
        tile_scratch scratch{&s, {}, {}, {}, {}};
#pragma omp for schedule(dynamic, 1)
        for (int32_t tc = 0; tc < tile_cols_; ++tc)
            drain_tile(band, tc, out, scratch);
    }
}

std::vector<uint8_t> generate_drainage_tiled(int32_t rows, int32_t cols, uint64_t seed,
                                             int32_t tile) {
    if (rows <= 0 || cols <= 0 || tile <= 0)
        return {};
    const drainage_tiles tiles(rows, cols, seed, tile);
    std::vector<uint8_t> grid(static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols));
    for (int32_t b = 0; b < tiles.band_count(); ++b)
        tiles.band(b, grid.data() + static_cast<uint64_t>(b) * static_cast<uint64_t>(tile) *
                                        static_cast<uint64_t>(cols));
    return grid;
}
