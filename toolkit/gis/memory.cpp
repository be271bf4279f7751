// Memory blocks that either come back usable or end the process with the
// size and the place of the request, and the memory a block can get.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "gis_private.h"

namespace {

// MemAvailable plus SwapFree from /proc/meminfo, in bytes; false when the
// file or MemAvailable (kernels before 3.14) is missing.
bool meminfo_available(size_t &bytes) {
    std::FILE *file = std::fopen("/proc/meminfo", "r");
    if (file == nullptr)
        return false;
    bool have_available = false;
    unsigned long long available_kb = 0;
    unsigned long long swap_free_kb = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long value = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
            available_kb = value;
            have_available = true;
        } else if (std::sscanf(line, "SwapFree: %llu kB", &value) == 1) {
            swap_free_kb = value;
        }
    }
    std::fclose(file);
    if (!have_available)
        return false;
    unsigned long long total = 0;
    if (__builtin_add_overflow(available_kb, swap_free_kb, &total) ||
        __builtin_mul_overflow(total, 1024ull, &total) || total > SIZE_MAX)
        total = SIZE_MAX;
    bytes = static_cast<size_t>(total);
    return true;
}

// The machine's physical memory in bytes; false when the C library cannot
// tell.
bool physical_memory(size_t &bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return false;
    unsigned long long total = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(pages),
                               static_cast<unsigned long long>(page_size), &total) ||
        total > SIZE_MAX)
        total = SIZE_MAX;
    bytes = static_cast<size_t>(total);
    return true;
}

// One number from a file such as /sys/fs/cgroup/memory.max; false when the
// file is missing or holds no number ("max" means no limit).
bool read_number(const char *path, unsigned long long &value) {
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        return false;
    const bool found = std::fscanf(file, "%llu", &value) == 1;
    std::fclose(file);
    return found;
}

// Room left under the memory limit of this process's control group (cgroup
// v2, as containers set it), in bytes; false when there is no such limit.
bool cgroup_room(size_t &bytes) {
    unsigned long long limit = 0;
    unsigned long long used = 0;
    if (!read_number("/sys/fs/cgroup/memory.max", limit) ||
        !read_number("/sys/fs/cgroup/memory.current", used))
        return false;
    const unsigned long long room = limit > used ? limit - used : 0;
    bytes = room > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(room);
    return true;
}

// The file name of a call site without its directories.
const char *short_file_name(const char *file) {
    if (file == nullptr)
        return "?";
    const char *slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

} // namespace

size_t G_available_memory(void) {
    size_t bytes = SIZE_MAX;
    if (!meminfo_available(bytes) && !physical_memory(bytes))
        bytes = SIZE_MAX;
    size_t room = 0;
    if (cgroup_room(room) && room < bytes)
        bytes = room;
    return bytes;
}

// Requests above what the machine can give are refused before the allocator
// sees them: under overcommit such a block would be granted and the run
// later killed when its pages are touched.
void *G__malloc(const char *file, int line, size_t size) {
    if (size > 0) {
        const size_t available = G_available_memory();
        if (size > available)
            G_fatal_error(G_lib_text("G__malloc: unable to allocate %zu bytes at %s:%d: "
                                     "only %zu bytes of memory are available"),
                          size, short_file_name(file), line, available);
    }
    // A zero-byte request still gets a block that can be freed.
    void *block = std::malloc(size > 0 ? size : 1);
    if (block == nullptr)
        G_fatal_error(G_lib_text("G__malloc: unable to allocate %zu bytes at %s:%d"), size,
                      short_file_name(file), line);
    return block;
}

void *G__calloc(const char *file, int line, size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total))
        G_fatal_error(G_lib_text("G__calloc: unable to allocate %zu * %zu bytes at %s:%d"), count,
                      size, short_file_name(file), line);
    if (total > 0) {
        const size_t available = G_available_memory();
        if (total > available)
            G_fatal_error(G_lib_text("G__calloc: unable to allocate %zu * %zu bytes at %s:%d: "
                                     "only %zu bytes of memory are available"),
                          count, size, short_file_name(file), line, available);
    }
    void *block = total > 0 ? std::calloc(count, size) : std::calloc(1, 1);
    if (block == nullptr)
        G_fatal_error(G_lib_text("G__calloc: unable to allocate %zu * %zu bytes at %s:%d"), count,
                      size, short_file_name(file), line);
    return block;
}

void G_free(void *block) { std::free(block); }
