// Fuzz target of the custom encoding text: parse_encoding on arbitrary bytes
// (as a NUL-terminated text, cut at the first NUL like any C string). What it
// accepts and the eight integers it gives must agree with a strict parse of
// the grammar written out below, with the C library's scan of
// "%d,%d,%d,%d,%d,%d,%d,%d" wherever every integer fits 32 bits, and with a
// second parse of the table written back as text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encodings.h"

namespace {

// Eight decimal integers of 32 bits, each after optional white space and an
// optional sign, separated by single commas; whatever follows the eighth is
// ignored. `fits` is false when the text has that form but an integer lies
// outside 32 bits, which the scan of "%d" cannot represent.
bool strict_parse(const char *text, int32_t table[8], bool &fits) {
    fits = true;
    const char *cursor = text;
    for (int i = 0; i < 8; i++) {
        if (i > 0) {
            if (*cursor != ',')
                return false;
            cursor++;
        }
        while (std::isspace(static_cast<unsigned char>(*cursor)))
            cursor++;
        bool negative = false;
        if (*cursor == '+' || *cursor == '-')
            negative = *cursor++ == '-';
        if (!std::isdigit(static_cast<unsigned char>(*cursor)))
            return false;
        // Accumulated as a magnitude, saturating well above 2^31.
        uint64_t magnitude = 0;
        while (std::isdigit(static_cast<unsigned char>(*cursor))) {
            if (magnitude < (uint64_t{1} << 40))
                magnitude = magnitude * 10 + static_cast<uint64_t>(*cursor - '0');
            cursor++;
        }
        const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
        if (magnitude > limit) {
            fits = false;
            return false;
        }
        table[i] = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                            : static_cast<int32_t>(magnitude);
    }
    return true;
}

bool same_table(const int32_t a[8], const int32_t b[8]) {
    for (int i = 0; i < 8; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *c_text = text.c_str(); // ends at the first NUL

    int32_t table[8] = {};
    const bool accepted = parse_encoding(c_text, table);

    int32_t expected[8] = {};
    bool fits = true;
    const bool strict = strict_parse(c_text, expected, fits);
    if (accepted != strict)
        std::abort();
    if (accepted && !same_table(table, expected))
        std::abort();

    if (fits) {
        int scanned[8] = {};
        const int count =
            std::sscanf(c_text, "%d,%d,%d,%d,%d,%d,%d,%d", &scanned[0], &scanned[1], &scanned[2],
                        &scanned[3], &scanned[4], &scanned[5], &scanned[6], &scanned[7]);
        if ((count == 8) != accepted)
            std::abort();
        if (accepted) {
            int32_t as_table[8];
            for (int i = 0; i < 8; i++)
                as_table[i] = scanned[i];
            if (!same_table(table, as_table))
                std::abort();
        }
    }

    if (accepted) {
        // The table written back as text parses to itself.
        char again[128];
        std::snprintf(again, sizeof again, "%d,%d,%d,%d,%d,%d,%d,%d", table[0], table[1], table[2],
                      table[3], table[4], table[5], table[6], table[7]);
        int32_t round_trip[8] = {};
        if (!parse_encoding(again, round_trip) || !same_table(table, round_trip))
            std::abort();
    }
    return 0;
}
