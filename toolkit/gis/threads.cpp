// The thread count of every later OpenMP parallel loop, from the parsed
// thread-count option and then from the size of the grid.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <omp.h>

#include "gis_private.h"

namespace {

// More threads than this many per processor only add waiting, and a count in
// the tens of thousands exhausts the stacks of the OpenMP runtime.
constexpr long long threads_per_processor = 4;

// A thread that joins a loop costs its wake-up and its wait at the end, a
// millisecond or more on a busy machine: each thread gets at least this
// many rows and cells of the grid (some milliseconds of work in each pass).
constexpr long long rows_per_thread = 16;
constexpr long long cells_per_thread = 1LL << 18;

} // namespace

int G_set_omp_num_threads(struct Option *nprocs) {
    const long long processors = std::max(1, omp_get_num_procs());
    long long requested = 0;
    if (nprocs != nullptr && nprocs->answer != nullptr)
        requested = std::atoll(nprocs->answer);

    // 0 means every processor, -n every processor but n, and never fewer
    // than one thread.
    long long threads = requested <= 0 ? processors + requested : requested;
    threads = std::max(threads, 1LL);
    const long long ceiling =
        std::min<long long>(omp_get_thread_limit(), threads_per_processor * processors);
    if (threads > ceiling) {
        G_warning(G_lib_text("%lld threads asked for; using %lld, %lld per processor at most"),
                  threads, ceiling, threads_per_processor);
        threads = ceiling;
    }
    omp_set_num_threads(static_cast<int>(threads));
    return static_cast<int>(threads);
}

int G_busy_omp_threads(long long rows, long long cols) {
    const long long threads = omp_get_max_threads();
    const long long busy =
        std::max(1LL, std::min(rows / rows_per_thread, rows * cols / cells_per_thread));
    return static_cast<int>(std::min(busy, threads));
}

int G_fit_omp_num_threads(long long rows, long long cols) {
    const long long threads = omp_get_max_threads();
    const long long cells = rows * cols;
    const long long busy = G_busy_omp_threads(rows, cols);
    if (busy >= threads)
        return static_cast<int>(threads);
    G_message(G_lib_text("A grid of %lld cells keeps %lld of the %lld threads busy: using %lld"),
              cells, busy, threads, busy);
    omp_set_num_threads(static_cast<int>(busy));
    return static_cast<int>(busy);
}
