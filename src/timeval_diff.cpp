// Elapsed time between two wall-clock readings, for the stage timings.
#include "timeval_diff.h"

int64_t timeval_diff(struct timeval *difference, const struct timeval *later,
                     const struct timeval *earlier) {
    struct timeval own;
    if (difference == nullptr)
        difference = &own;

    difference->tv_sec = later->tv_sec - earlier->tv_sec;
    difference->tv_usec = later->tv_usec - earlier->tv_usec;
    // Borrow whole seconds until the microsecond part is not negative.
    while (difference->tv_usec < 0) {
        difference->tv_usec += 1000000;
        difference->tv_sec -= 1;
    }
    return static_cast<int64_t>(difference->tv_sec) * 1000000 + difference->tv_usec;
}
