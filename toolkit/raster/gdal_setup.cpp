// GDAL set-up for the raster layer: drivers, the block cache, and the
// capture of GDAL's errors and warnings.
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

namespace {

// GDAL's block cache starts at this size and never grows beyond the ceiling:
// rows are read and written a strip at a time, so a few strips of blocks are
// all the cache has to hold.
constexpr std::size_t initial_cache_bytes = std::size_t{8} << 20;
constexpr std::size_t cache_ceiling_bytes = std::size_t{256} << 20;

std::once_flag gdal_ready;
std::thread::id owner_thread;
std::atomic<unsigned long long> failure_count{0};
std::mutex last_failure_mutex;
std::string last_failure;
std::size_t cache_bytes = 0;

// Failures are counted and their text kept for the message of the caller that
// notices them; warnings of the thread that uses the layer are relayed, those
// of GDAL's worker threads dropped (the toolkit's messages are not made for
// concurrent callers).
void CPL_STDCALL capture_gdal_error(CPLErr error_class, CPLErrorNum, const char *text) {
    if (error_class == CE_Failure || error_class == CE_Fatal) {
        {
            std::lock_guard<std::mutex> lock(last_failure_mutex);
            last_failure = text != nullptr ? text : "";
        }
        failure_count.fetch_add(1);
    } else if (error_class == CE_Warning && std::this_thread::get_id() == owner_thread) {
        G_warning("GDAL: %s", text != nullptr ? text : "");
    }
}

} // namespace

void ensure_gdal() {
    std::call_once(gdal_ready, [] {
        owner_thread = std::this_thread::get_id();
        CPLSetErrorHandler(capture_gdal_error);
        GDALAllRegister();
        cache_bytes = initial_cache_bytes;
        GDALSetCacheMax64(static_cast<GIntBig>(cache_bytes));
    });
}

void reserve_block_cache(std::size_t bytes) {
    ensure_gdal();
    const std::size_t wanted = std::min(bytes, cache_ceiling_bytes);
    if (wanted > cache_bytes) {
        cache_bytes = wanted;
        GDALSetCacheMax64(static_cast<GIntBig>(cache_bytes));
    }
}

void fail_allocation(std::size_t bytes, const char *what) {
    G_fatal_error(G_lib_text("Unable to allocate %zu bytes of memory for %s"), bytes, what);
}

std::string gdal_error_text() {
    // The calling thread's last message, unless it is only a warning.
    const char *own = CPLGetLastErrorMsg();
    if (own != nullptr && own[0] != '\0' && CPLGetLastErrorType() >= CE_Failure)
        return own;
    std::lock_guard<std::mutex> lock(last_failure_mutex);
    if (!last_failure.empty())
        return last_failure;
    return own != nullptr && own[0] != '\0' ? own : "no error text from GDAL";
}

gdal_failure_watch::gdal_failure_watch() : start_(failure_count.load()) { CPLErrorReset(); }

bool gdal_failure_watch::failed() const { return failure_count.load() != start_; }

quiet_gdal_errors::quiet_gdal_errors() { CPLPushErrorHandler(CPLQuietErrorHandler); }

quiet_gdal_errors::~quiet_gdal_errors() { CPLPopErrorHandler(); }

} // namespace korvane_raster
