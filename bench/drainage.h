// Realistic D8 flow directions for benchmarks and tests: a fractal surface,
// drained by priority flood so that every cell reaches the grid's edge along
// long, branching paths. Deterministic from the seed.
#pragma once

#include <cstdint>
#include <vector>

// Canonical direction codes (1 E, 2 SE, 4 S, 8 SW, 16 W, 32 NW, 64 N, 128 NE),
// row-major, one byte per cell; indices are 64-bit.
std::vector<uint8_t> generate_drainage(int32_t rows, int32_t cols, uint64_t seed);
