// The threads GDAL decodes and compresses on, and the release of the
// OpenMP workers while GDAL works.
#include "raster_gdal.h"

#include "gis.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace korvane_raster {

// Returns 0 where GDAL_NUM_THREADS is configured, which makes open_for_reading pass no thread
// option. Otherwise 12 jobs with 8 OpenMP threads on 4 processors give 4, and 0 jobs give 1.
int gdal_threads_for(long long jobs) {
    ensure_gdal();
    if (CPLGetConfigOption("GDAL_NUM_THREADS", nullptr) != nullptr)
        return 0;
    const long long ceiling = std::min(omp_get_max_threads(), std::max(1, omp_get_num_procs()));
    return static_cast<int>(std::clamp<long long>(jobs, 1, ceiling));
}

// A soft pause lets OpenMP start its workers again at the next parallel loop. A wait policy set in
// the environment is respected.
void release_loop_workers() {
    static const bool policy_chosen = std::getenv("OMP_WAIT_POLICY") != nullptr;
    if (!policy_chosen)
        omp_pause_resource_all(omp_pause_soft);
}

// The option list is XML searched as plain text, so the quotes must match too.
bool decodes_on_threads(GDALDriver &driver) {
    const char *listed = driver.GetMetadataItem(GDAL_DMD_OPENOPTIONLIST);
    return listed != nullptr && std::strstr(listed, "name='NUM_THREADS'") != nullptr;
}

} // namespace korvane_raster
