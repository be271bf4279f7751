// Benchmark of the check of "auto" against a turn of its encoding: the
// count of crossing diagonal flows on a direction raster as the reader
// leaves it, at one thread and at all processors, beside the reading itself.
//
//   turn_check_benchmark FILE [FORMAT]
//
// FORMAT is the encoding the count is made for, 45degree (default) or
// power2. Reads FILE once (format=auto, as the module does), then times the
// count five times at each thread count and prints the best, with the
// read's time and the count's share of it. The count allocates nothing: its
// memory beyond the grid is its few counters.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "gis.h"
#include "length_writer.h"
#include "raster.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The best of five counts on `threads` threads, with the counts of the last.
double best_count(const raster_map &map, const char *format, int threads, turn_counts &counts) {
    omp_set_num_threads(threads);
    double best = 1e300;
    for (int i = 0; i < 5; i++) {
        const clock_type::time_point start = clock_type::now();
        counts = count_encoding_turns(map, {0, map.rows}, format);
        const double seconds = seconds_since(start);
        best = seconds < best ? seconds : best;
    }
    return best;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [45degree|power2]\n", argv[0]);
        return 2;
    }
    G_gisinit(argv[0]);
    const char *format = argc == 3 ? argv[2] : "45degree";
    const int all = omp_get_num_procs();

    const clock_type::time_point start = clock_type::now();
    raster_map *map = read_direction(argv[1], "auto", nullptr);
    const double read_seconds = seconds_since(start);
    const uint64_t cells = static_cast<uint64_t>(map->rows) * static_cast<uint64_t>(map->cols);

    std::printf("%s: %llu cells, read in %.3f s (all %d threads)\n", argv[1],
                static_cast<unsigned long long>(cells), read_seconds, all);
    for (const int threads : {1, all}) {
        turn_counts counts;
        const double seconds = best_count(*map, format, threads, counts);
        std::printf("  %2d threads: count %.4f s, %.1f M cells/s, %.1f %% of the read; crossings "
                    "%llu as %s, %llu turned, %llu mirrored\n",
                    threads, seconds, static_cast<double>(cells) / seconds / 1e6,
                    100.0 * seconds / read_seconds,
                    static_cast<unsigned long long>(counts.crossings[settled_reading]), format,
                    static_cast<unsigned long long>(counts.crossings[turned_reading]),
                    static_cast<unsigned long long>(counts.crossings[mirrored_reading]));
    }
    free_raster_map(map);
    return 0;
}
