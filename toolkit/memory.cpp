// Memory blocks that either come back usable or end the process with the
// size and the place of the request, and formatting into new text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gis_private.h"

namespace {

// The file name of a call site without its directories.
const char *short_file_name(const char *file) {
    if (file == nullptr)
        return "?";
    const char *slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

} // namespace

void *G__malloc(const char *file, int line, size_t size) {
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
    void *block = total > 0 ? std::calloc(count, size) : std::calloc(1, 1);
    if (block == nullptr)
        G_fatal_error(G_lib_text("G__calloc: unable to allocate %zu * %zu bytes at %s:%d"), count,
                      size, short_file_name(file), line);
    return block;
}

void G_free(void *block) {
    std::free(block);
}

int G_asprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        G_fatal_error(G_lib_text("G_asprintf: invalid format <%s>"), format);
    }
    const size_t size = static_cast<size_t>(length) + 1;
    char *text = static_cast<char *>(G_malloc(size));
    std::vsnprintf(text, size, format, args);
    va_end(args);
    *out = text;
    return length;
}
