// Grids of direction codes for the engine's tests: random codes with every
// kind of value, realistic drainage, and step tables.
#include "random_grids.h"

#include <array>
#include <cmath>
#include <limits>

#include "drainage.h"

// Random codes with nulls, cycles and values without a direction.
std::vector<float> random_codes(int32_t rows, int32_t cols, std::mt19937_64 &rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> power(0, 7);
    std::uniform_int_distribution<int> high(1, 255);
    const std::array<int, 4> without_direction = {3, 9, 100, 255};
    std::vector<float> cells(static_cast<size_t>(rows) * cols);
    for (float &cell : cells) {
        const int p = pick(rng);
        const int code = 1 << power(rng);
        if (p < 80)
            cell = static_cast<float>(code);
        else if (p < 88)
            cell = 0.0f; // null
        else if (p < 91)
            cell = 256.0f; // code byte 0, not null
        else if (p < 94)
            cell = static_cast<float>(without_direction[static_cast<size_t>(code) % 4]);
        else
            cell = static_cast<float>(256 * high(rng) + code); // code byte `code`
    }
    return cells;
}

// A realistic drainage grid from the benchmark's generator, with a few
// nulls, as where the input has no data.
std::vector<float> drainage_codes(int32_t rows, int32_t cols, std::mt19937_64 &rng) {
    const std::vector<uint8_t> codes = generate_drainage(rows, cols, rng());
    std::vector<float> cells(codes.begin(), codes.end());
    std::uniform_int_distribution<size_t> where(0, cells.size() - 1);
    for (size_t k = 0; k < cells.size() / 200; k++)
        cells[where(rng)] = 0.0f;
    return cells;
}

// A table whose last row has NaN for the two steps to a next row: the engine
// must never read them, and a NaN read would show in the lengths.
std::vector<float> with_unused_last_entries(std::vector<float> row_steps) {
    const size_t last = row_steps.size() - 3;
    row_steps[last + 1] = row_steps[last + 2] = std::numeric_limits<float>::quiet_NaN();
    return row_steps;
}

// Unrelated lengths in every entry, so that a step taken from the wrong row
// or of the wrong kind shows.
std::vector<float> random_row_steps(int32_t rows, std::mt19937_64 &rng) {
    std::uniform_real_distribution<float> length(0.5f, 100.0f);
    std::vector<float> steps(3 * static_cast<size_t>(rows));
    for (float &step : steps)
        step = length(rng);
    return with_unused_last_entries(steps);
}

std::vector<float> random_weights(size_t count, std::mt19937_64 &rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_real_distribution<float> exponent(-2.0f, 2.0f);
    std::vector<float> weights(count);
    for (float &weight : weights) {
        const int p = pick(rng);
        if (p < 5)
            weight = std::numeric_limits<float>::quiet_NaN();
        else if (p < 8)
            weight = 0.0f;
        else if (p < 15)
            weight = 1.0f;
        else
            weight = std::pow(10.0f, exponent(rng));
    }
    return weights;
}

std::vector<uint8_t> random_streams(size_t count, int one_in, std::mt19937_64 &rng) {
    std::uniform_int_distribution<int> pick(0, one_in - 1);
    std::uniform_int_distribution<int> mark(1, 255);
    std::vector<uint8_t> streams(count);
    for (uint8_t &stream : streams)
        stream = pick(rng) == 0 ? static_cast<uint8_t>(mark(rng)) : 0;
    return streams;
}
