// Grids of direction codes for the engine's tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// Random codes with nulls, cycles and values without a direction.
std::vector<float> random_codes(int32_t rows, int32_t cols, std::mt19937_64 &rng);
// A realistic drainage grid from the benchmark's generator, with a few nulls.
std::vector<float> drainage_codes(int32_t rows, int32_t cols, std::mt19937_64 &rng);
// A step table whose last entries, never read, are NaN.
std::vector<float> with_unused_last_entries(std::vector<float> row_steps);
// Unrelated lengths in every entry of a step table for `rows` rows.
std::vector<float> random_row_steps(int32_t rows, std::mt19937_64 &rng);
// Random impedances for `count` cells: most between 0.01 and 100, some 0,
// some 1, some null (NaN).
std::vector<float> random_weights(size_t count, std::mt19937_64 &rng);
// Random stream marks for `count` cells (non-zero for a stream cell, about
// one cell in `one_in`), with marks of every non-zero byte value.
std::vector<uint8_t> random_streams(size_t count, int one_in, std::mt19937_64 &rng);
