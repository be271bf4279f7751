// GDAL set-up and error capture for the raster layer.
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

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string local_file_of(const std::string &name) {
    namespace fs = std::filesystem;
    if (name.rfind("/vsi", 0) != 0)
        return name;
    const std::string::size_type slash = name.find('/', 1);
    if (slash == std::string::npos)
        return {};
    std::string rest = name.substr(slash + 1);
    if (name.rfind("/vsisubfile/", 0) == 0)
        rest = rest.substr(rest.find(',') == std::string::npos ? 0 : rest.find(',') + 1);
    // An archive may be named in braces: /vsizip/{ARCHIVE}/MEMBER.
    if (!rest.empty() && rest.front() == '{' && rest.find('}') != std::string::npos)
        return local_file_of(rest.substr(1, rest.find('}') - 1));
    // Else the longest leading part that is a file: the archive holding the member.
    for (std::string part = rest; !part.empty(); part = fs::path(part).parent_path().string()) {
        const std::string local = local_file_of(part);
        std::error_code error;
        if (!local.empty() && fs::exists(local, error) && !fs::is_directory(local, error))
            return local;
        if (!fs::path(part).has_parent_path())
            break;
    }
    return {};
}

namespace {

// Adds the local files a dataset reads, and those of the VRTs among them.
void add_files_read(GDALDataset &dataset, int depth, std::vector<std::string> &files) {
    const string_list listed(dataset.GetFileList());
    for (char **file = listed.get(); file != nullptr && *file != nullptr; ++file) {
        const std::string local = local_file_of(*file);
        if (local.empty() || std::find(files.begin(), files.end(), local) != files.end())
            continue;
        files.push_back(local);
        if (depth >= 8 || lowered(std::filesystem::path(local).extension().string()) != ".vrt")
            continue;
        quiet_gdal_errors quiet;
        dataset_ptr nested(GDALDataset::FromHandle(GDALOpenEx(
            local.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
        if (nested)
            add_files_read(*nested, depth + 1, files);
    }
}

} // namespace

std::vector<std::string> files_read_by(GDALDataset &dataset) {
    std::vector<std::string> files;
    add_files_read(dataset, 0, files);
    return files;
}

bool is_special_file(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

std::string blocking_file(const char *name) {
    const std::string local = local_file_of(name);
    if (!local.empty() && is_special_file(local))
        return local;
    if (std::strncmp(name, "/vsi", 4) == 0)
        return {};
    // GDAL also opens files beside a raster that share its stem (NAME.aux.xml,
    // NAME.msk, STEM.hdr, STEM.prj...): one planted as a pipe would block it.
    namespace fs = std::filesystem;
    const fs::path path(name);
    const std::string stem = path.stem().string();
    std::error_code error;
    const fs::path where = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (fs::directory_iterator entry(where, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string file = entry->path().filename().string();
        if (file.rfind(stem + ".", 0) == 0 && file != path.filename().string() &&
            is_special_file(entry->path().string()))
            return entry->path().string();
    }
    return {};
}

std::string special_file_text(const std::string &path) {
    return G_format_text(
        G_lib_text("%s is not a regular file (a pipe, device or socket), which is not read"),
        path.c_str());
}

int gdal_threads_for(long long jobs) {
    ensure_gdal();
    if (CPLGetConfigOption("GDAL_NUM_THREADS", nullptr) != nullptr)
        return 0;
    const long long ceiling = std::min(omp_get_max_threads(), std::max(1, omp_get_num_procs()));
    return static_cast<int>(std::clamp<long long>(jobs, 1, ceiling));
}

void release_loop_workers() {
    static const bool policy_chosen = std::getenv("OMP_WAIT_POLICY") != nullptr;
    if (!policy_chosen)
        omp_pause_resource_all(omp_pause_soft);
}

bool decodes_on_threads(GDALDriver &driver) {
    const char *listed = driver.GetMetadataItem(GDAL_DMD_OPENOPTIONLIST);
    return listed != nullptr && std::strstr(listed, "name='NUM_THREADS'") != nullptr;
}

dataset_ptr open_for_reading(const char *name, int threads) {
    ensure_gdal();
    CPLErrorReset();
    // A pipe, device or socket would block the open or change as it is read.
    if (const std::string local = local_file_of(name); !local.empty() && is_special_file(local)) {
        CPLError(CE_Failure, CPLE_OpenFailed, "%s", special_file_text(local).c_str());
        return nullptr;
    }
    const std::string threads_item = "NUM_THREADS=" + std::to_string(threads);
    const char *threaded_options[] = {threads_item.c_str(), nullptr};
    const char *const *open_options = nullptr;
    if (threads > 1) {
        // Only drivers that declare the option get it: others would warn.
        GDALDriverH driver = nullptr;
        {
            quiet_gdal_errors quiet;
            driver = GDALIdentifyDriverEx(name, GDAL_OF_RASTER, nullptr, nullptr);
        }
        if (driver != nullptr && decodes_on_threads(*GDALDriver::FromHandle(driver)))
            open_options = threaded_options;
        CPLErrorReset();
    }
    GDALDatasetH handle =
        GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
                   open_options, nullptr);
    return dataset_ptr(GDALDataset::FromHandle(handle));
}

bool is_line_oriented(const GDALDataset &dataset) {
    const GDALDriver *driver = const_cast<GDALDataset &>(dataset).GetDriver();
    if (driver == nullptr)
        return false;
    static const char *const text_drivers[] = {"AAIGrid", "GRASSASCIIGrid", "XYZ", "ISG", "GSAG"};
    const char *driver_name = const_cast<GDALDriver *>(driver)->GetDescription();
    for (const char *text_driver : text_drivers)
        if (std::strcmp(driver_name, text_driver) == 0)
            return true;
    return false;
}

bool cell_type_of(GDALDataType type, RASTER_MAP_TYPE *cell_type) {
    switch (type) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_UInt32:
    case GDT_Int32:
    case GDT_UInt64:
    case GDT_Int64:
        *cell_type = CELL_TYPE;
        return true;
    case GDT_Float32:
        *cell_type = FCELL_TYPE;
        return true;
    case GDT_Float64:
        *cell_type = DCELL_TYPE;
        return true;
    default:
        return false;
    }
}

bool holds_signed_bytes(GDALRasterBand &band) {
    if (band.GetRasterDataType() != GDT_Byte)
        return false;
    const char *pixel_type = band.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    return pixel_type != nullptr && EQUAL(pixel_type, "SIGNEDBYTE");
}

null_source null_source_of(GDALRasterBand &band) {
    null_source nulls;
    int has = FALSE;
    const GDALDataType type = band.GetRasterDataType();
    if (type == GDT_Int64) {
        nulls.nodata_i64 = band.GetNoDataValueAsInt64(&has);
    } else if (type == GDT_UInt64) {
        nulls.nodata_u64 = band.GetNoDataValueAsUInt64(&has);
    } else {
        nulls.nodata = band.GetNoDataValue(&has);
    }
    nulls.has_nodata = has != FALSE;
    // A nodata-only mask is the comparison above; reading GDAL's mask band for
    // it would decode every block twice.
    const int flags = band.GetMaskFlags();
    if ((flags & GMF_ALL_VALID) == 0 && flags != GMF_NODATA)
        nulls.mask = band.GetMaskBand();
    return nulls;
}

} // namespace korvane_raster
