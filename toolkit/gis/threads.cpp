// The thread count of every later OpenMP parallel loop, from the parsed
// thread-count option.
#include <algorithm>
#include <cstdlib>

#include <omp.h>

#include "gis_private.h"

namespace {

// More threads than this many per processor only add waiting, and a count in
// the tens of thousands exhausts the stacks of the OpenMP runtime.
constexpr long long threads_per_processor = 4;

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
