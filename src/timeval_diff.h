// Elapsed time between two wall-clock readings.
#pragma once

#include <cstdint>
#include <sys/time.h>

// Elapsed microseconds from `earlier` to `later`; the normalised difference
// goes into `difference` when it is not null.
int64_t timeval_diff(struct timeval *difference, const struct timeval *later,
                     const struct timeval *earlier);
