// Realistic D8 flow directions for benchmarks and tests: a fractal surface,
// drained by priority flood so that every cell reaches the grid's edge along
// long, branching paths. Deterministic from the seed.
#pragma once

#include <cstdint>
#include <vector>

// The bit mixer of SplitMix64, and the hash of a lattice position under a
// seed-derived key that the generator's noise is built from.
inline uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline uint64_t lattice_hash(uint64_t key, int64_t ix, int64_t iy) {
    return mix(key ^ mix(static_cast<uint64_t>(ix) * 0x9e3779b97f4a7c15ULL ^
                         static_cast<uint64_t>(iy) * 0xc2b2ae3d27d4eb4fULL));
}

// Canonical direction codes (1 E, 2 SE, 4 S, 8 SW, 16 W, 32 NW, 64 N, 128 NE),
// row-major, one byte per cell; indices are 64-bit.
std::vector<uint8_t> generate_drainage(int32_t rows, int32_t cols, uint64_t seed);

// The same kind of drainage made one band of tiles at a time, for grids
// larger than memory. The grid is cut into tiles of `tile` x `tile` cells; a
// least-height flood over the tiles, from those on the grid's edge, orders
// them, and each tile drains across every side that faces a tile taken
// before it (and off the grid's edge where it lies on it), so that the
// tiles' flow cannot cycle. Each tile is then drained alone from those
// sides. Paths cross from tile to tile and all end at the grid's edge,
// exactly the edge cells leaving it. Memory: a byte per tile here, and per
// thread a tile's flood grid (three bytes a cell) while a band is made.
class drainage_tiles {
  public:
    drainage_tiles(int32_t rows, int32_t cols, uint64_t seed, int32_t tile);

    int32_t band_count() const { return tile_rows_; }
    // Rows in the band: `tile`, fewer in the last one.
    int32_t band_rows(int32_t band) const;
    // The codes of the band's rows, band_rows(band) x cols, into `out`;
    // tiles in parallel, the same at every thread count.
    void band(int32_t band, uint8_t *out) const;

  private:
    struct tile_scratch;
    void order_tiles();
    void drain_tile(int32_t tr, int32_t tc, uint8_t *band, tile_scratch &scratch) const;

    int32_t rows_;
    int32_t cols_;
    uint64_t seed_;
    int32_t tile_;
    int32_t tile_rows_;
    int32_t tile_cols_;
    std::vector<uint8_t> outlets_; // per tile: bits of the sides E, S, W, N it drains across
};

// The whole grid of drainage_tiles, band after band (for tests).
std::vector<uint8_t> generate_drainage_tiled(int32_t rows, int32_t cols, uint64_t seed,
                                             int32_t tile);
