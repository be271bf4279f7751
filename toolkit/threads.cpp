// The thread count of every later OpenMP parallel loop, from the parsed
// thread-count option.
#include <cstdlib>

#include <omp.h>

#include "gis_private.h"

int G_set_omp_num_threads(struct Option *nprocs) {
    const int processors = omp_get_num_procs();
    int requested = 0;
    if (nprocs != nullptr && nprocs->answer != nullptr)
        requested = std::atoi(nprocs->answer);

    // 0 means every processor, -n every processor but n, and never fewer
    // than one thread.
    int threads = requested;
    if (requested <= 0)
        threads = processors + requested;
    if (threads < 1)
        threads = 1;

    omp_set_num_threads(threads);
    return threads;
}
