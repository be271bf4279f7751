// The direction encodings: the four named tables, the custom encoding's
// text, and the lookup of a value in a table.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "encodings.h"

// Every table runs E, SE, S, SW, W, NW, N, NE; the order is that of
// direction_format, whose value indexes it.
extern const encoding_values named_encodings[named_encoding_count] = {
    {direction_format::degree45, "45degree", {8, 7, 6, 5, 4, 3, 2, 1}},
    {direction_format::power2, "power2", {1, 2, 4, 8, 16, 32, 64, 128}},
    {direction_format::degree, "degree", {360, 315, 270, 225, 180, 135, 90, 45}},
    {direction_format::taudem, "taudem", {1, 8, 7, 6, 5, 4, 3, 2}},
    {direction_format::saga, "saga", {2, 3, 4, 5, 6, 7, 0, 1}, true, -1},
    {direction_format::whitebox, "whitebox", {2, 4, 8, 16, 32, 64, 128, 1}, true, 0},
};

int read_encoding(const char *text, int32_t table[8], const char *&rest) {
    // Eight integers separated by single commas: white space may precede an
    // integer but not a comma.
    const char *cursor = text;
    rest = text;
    if (text == nullptr)
        return 0;
    for (int i = 0; i < 8; i++) {
        if (i > 0) {
            if (*cursor != ',')
                return i;
            cursor++;
        }
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(cursor, &end, 10);
        if (end == cursor || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
            return i;
        table[i] = static_cast<int32_t>(value);
        cursor = end;
        rest = end;
    }
    return 8;
}

bool parse_encoding(const char *text, int32_t table[8]) {
    // Text after the eighth integer is ignored.
    const char *rest = nullptr;
    return read_encoding(text, table, rest) == 8;
}

double recode_encoding(double value, const int32_t table[8]) {
    // Truncation toward zero in double precision: the same comparison as
    // with a 32-bit integer for every input cell value, without overflow.
    const double magnitude = std::trunc(std::fabs(value));
    for (int i = 0; i < 8; i++)
        if (static_cast<double>(table[i]) == magnitude)
            return static_cast<double>(1 << i);
    return value;
}
