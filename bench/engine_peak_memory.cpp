// One run of a flow length engine on a grid of directions made in place,
// for a reading of the whole process's peak memory (/usr/bin/time -v):
//
//   engine_peak_memory MEASURE ROWS COLS
//
// with MEASURE one of upstream, upstream_weighted, downstream,
// downstream_weighted, downstream_to_streams. The grid drains east and
// south in a fixed pattern (no generator's memory mixes into the reading);
// the process holds the grid and what the measure reads besides, nothing
// more. Prints the run's time and its bytes a cell as allocated.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <omp.h>

#include "downstream_length.h"
#include "flow_length.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MEASURE ROWS COLS\n", argv[0]);
        return 2;
    }
    const std::string measure = argv[1];
    const bool weighted = measure.find("weighted") != std::string::npos;
    const bool downstream = measure.rfind("downstream", 0) == 0;
    const bool streams = measure == "downstream_to_streams";
    if (measure != "upstream" && measure != "upstream_weighted" && measure != "downstream" &&
        measure != "downstream_weighted" && !streams) {
        std::fprintf(stderr, "unknown measure %s\n", argv[1]);
        return 2;
    }
    const int32_t rows = std::stoi(argv[2]);
    const int32_t cols = std::stoi(argv[3]);
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);

    std::vector<float> cells(count);
    std::vector<float> weights(weighted ? count : 0);
    std::vector<uint8_t> bytes(downstream ? count : 0);
#pragma omp parallel for schedule(static)
    for (int32_t row = 0; row < rows; row++)
        for (int32_t col = 0; col < cols; col++) {
            const size_t i = static_cast<size_t>(row) * cols + col;
            cells[i] = (row + col) % 3 == 0 ? 4.0f : 1.0f; // south or east
            if (weighted)
                weights[i] = 0.5f + static_cast<float>((row * 7 + col * 13) % 16) / 8.0f;
            if (streams)
                bytes[i] = row % 64 == 63 ? 1 : 0;
        }

    raster_map map{};
    map.map_type = 1;
    map.cell_size = sizeof(float);
    map.rows = rows;
    map.cols = cols;
    map.cells = cells.data();
    map.null_value = -2147483648.0;
    map.x_res = 30.0;
    map.y_res = 30.0;
    const auto start = std::chrono::steady_clock::now();
    int64_t left_null = 0;
    if (downstream) {
        downstream_inputs inputs;
        inputs.weights = weighted ? weights.data() : nullptr;
        inputs.streams = streams;
        left_null = downstream_lengths(map, bytes.data(), inputs);
    } else {
        uflen_leastmem(map, nullptr, weighted ? weights.data() : nullptr);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double allocated =
        static_cast<double>(sizeof(float) * (cells.size() + weights.size()) + bytes.size()) /
        static_cast<double>(count);
    std::printf("%s %d x %d, %d threads: %.3f s, %.1f bytes a cell allocated, %lld left null, "
                "last cell %g\n",
                measure.c_str(), rows, cols, omp_get_max_threads(), seconds, allocated,
                static_cast<long long>(left_null), static_cast<double>(cells[count - 1]));
    return 0;
}
