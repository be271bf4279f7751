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
