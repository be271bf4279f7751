// Unit tests of the module's pieces that need no raster file: the custom
// encoding text, the table lookup of the table encodings, the null marking
// and the stage timer.
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "encodings.h"
#include "length_writer.h"
#include "timeval_diff.h"

namespace {

// `table` is compared only when `accepted` is true, so the refused texts leave it empty.
struct encoding_case {
    const char *text;
    bool accepted;
    int32_t table[8];
};

void PrintTo(const encoding_case &c, std::ostream *out) { *out << '"' << c.text << '"'; }

class ParseEncoding : public testing::TestWithParam<encoding_case> {};

TEST_P(ParseEncoding, AcceptsEightIntegersOnly) {
    const encoding_case &c = GetParam();
    int32_t table[8] = {};
    ASSERT_EQ(parse_encoding(c.text, table), c.accepted) << c.text;
    if (!c.accepted)
        return;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(table[i], c.table[i]) << c.text << " entry " << i;
}

// Blanks and tabs may stand before a number, and whatever follows the eighth number is ignored, a
// ninth number included. A blank before a comma, a missing or non-numeric eighth entry and a value
// outside 32 bits are refused: 2147483647 passes and 2147483648 does not.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseEncoding,
    testing::Values(
        encoding_case{"1,2,4,8,16,32,64,128", true, {1, 2, 4, 8, 16, 32, 64, 128}},
        encoding_case{"1, 2, 4, 8, 16, 32, 64, 128", true, {1, 2, 4, 8, 16, 32, 64, 128}},
        encoding_case{" 1,\t2,4,8,16,32,64,128", true, {1, 2, 4, 8, 16, 32, 64, 128}},
        encoding_case{"1,2,3,4,5,6,7,8,9", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        encoding_case{"1,2,3,4,5,6,7,8 trailing", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        encoding_case{"-1,+2,3,4,5,6,7,-2147483648", true, {-1, 2, 3, 4, 5, 6, 7, INT32_MIN}},
        encoding_case{"1,2,3,4,5,6,7,2147483647", true, {1, 2, 3, 4, 5, 6, 7, INT32_MAX}},
        encoding_case{"1 ,2,3,4,5,6,7,8", false, {}}, encoding_case{"1,2,3,4,5,6,7", false, {}},
        encoding_case{"1,2,3,4,5,6,7,", false, {}}, encoding_case{"1;2;3;4;5;6;7;8", false, {}},
        encoding_case{"1,2,3,4,5,6,7,x", false, {}}, encoding_case{"", false, {}},
        encoding_case{"1,2,3,4,5,6,7,2147483648", false, {}},
        encoding_case{"1,2,3,4,5,6,7,-2147483649", false, {}},
        encoding_case{"99999999999999999999,2,3,4,5,6,7,8", false, {}}));

struct recode_case {
    const char *name;
    double value;
    double expected;
};

// The position in the table decides the result: a value found at index i becomes canonical[i].
// Here 8 stands at index 1, so 8 is recoded to 2, and 3 at index 6 becomes 64.
constexpr int32_t taudem[8] = {1, 8, 7, 6, 5, 4, 3, 2};
constexpr int32_t canonical[8] = {1, 2, 4, 8, 16, 32, 64, 128};

TEST(RecodeEncoding, TaudemTable) {
    // The lookup goes by magnitude, so -3 gives the same 64 as 3. A value that matches no entry
    // comes back as it was, sign included: -9 stays -9.
    const recode_case cases[] = {
        {"E", 1, 1},          {"NE", 2, 128}, {"N", 3, 64},        {"NW", 4, 32},
        {"W", 5, 16},         {"SW", 6, 8},   {"S", 7, 4},         {"SE", 8, 2},
        {"negative", -3, 64}, {"zero", 0, 0}, {"unmatched", 9, 9}, {"unmatched negative", -9, -9},
    };
    for (const recode_case &c : cases)
        EXPECT_EQ(recode_encoding(c.value, taudem), c.expected) << c.name;
}

TEST(RecodeEncoding, CanonicalTableKeepsCodesAndUnmatchedSigns) {
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(recode_encoding(canonical[i], canonical), canonical[i]);
        EXPECT_EQ(recode_encoding(-canonical[i], canonical), canonical[i]);
    }
    // Without a match the sign has to survive, so -3 does not turn into 3. The magnitude of
    // -2147483648 does not fit an int32_t, which makes it the edge case for a negation done in
    // integers.
    EXPECT_EQ(recode_encoding(-3, canonical), -3.0);
    EXPECT_EQ(recode_encoding(-2147483648.0, canonical), -2147483648.0);
}

// In `repeated`, 1 stands at indexes 0 and 1, and the earlier match gives 1, not 2. In `negative`,
// the magnitude 1 is not equal to the entry -1, so both -1 and 1 return unchanged.
TEST(RecodeEncoding, RepeatedEntryMapsToEarliestAndNegativeEntryNeverMatches) {
    const int32_t repeated[8] = {1, 1, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(recode_encoding(1, repeated), 1.0);
    const int32_t negative[8] = {-1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(recode_encoding(-1, negative), -1.0);
    EXPECT_EQ(recode_encoding(1, negative), 1.0);
}

raster_map grid_of(std::vector<float> &cells, int32_t rows, int32_t cols, double null_value) {
    return raster_map{1, 4, rows, cols, cells.data(), null_value, 1.0, 1.0};
}

TEST(NullifyRasterMap, MarksExactlyTheCellsEqualToTheMarker) {
    // The floats next to -1 on either side: a comparison with a tolerance would mark them too.
    const float below = std::nextafter(-1.0f, -2.0f);
    const float above = std::nextafter(-1.0f, 0.0f);
    std::vector<float> cells = {-1.0f, 0.0f, below, above, 5.5f, -1.0f};
    raster_map map = grid_of(cells, 2, 3, -1.0);
    nullify_raster_map(&map);
    EXPECT_TRUE(std::isnan(cells[0]));
    EXPECT_EQ(cells[1], 0.0f);
    EXPECT_EQ(cells[2], below);
    EXPECT_EQ(cells[3], above);
    EXPECT_EQ(cells[4], 5.5f);
    EXPECT_TRUE(std::isnan(cells[5]));
}

// NaN is unequal to everything, itself included, so an equality test with such a marker matches no
// cell; the cell that is NaN already is left as it is.
TEST(NullifyRasterMap, NotANumberMarkerMarksNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> cells = {nan, -1.0f, 0.0f, 3.0f};
    raster_map map = grid_of(cells, 1, 4, std::numeric_limits<double>::quiet_NaN());
    nullify_raster_map(&map);
    EXPECT_TRUE(std::isnan(cells[0]));
    EXPECT_EQ(cells[1], -1.0f);
    EXPECT_EQ(cells[2], 0.0f);
    EXPECT_EQ(cells[3], 3.0f);
}

TEST(NullifyRasterMap, SameCellsForEveryThreadCount) {
    // 257 rows leave a remainder for 2, 3 and 8 threads (1, 2 and 1), so the rows cannot be shared
    // out equally.
    const int32_t rows = 257;
    const int32_t cols = 131;
    std::vector<float> original(static_cast<size_t>(rows) * cols);
    for (size_t i = 0; i < original.size(); i++)
        original[i] = (i * 2654435761u) % 7 == 0 ? -1.0f : static_cast<float>(i % 13);

    std::vector<float> serial = original;
    raster_map serial_map = grid_of(serial, rows, cols, -1.0);
    omp_set_num_threads(1);
    nullify_raster_map(&serial_map);

    for (int threads : {2, 3, 8, omp_get_num_procs()}) {
        std::vector<float> parallel = original;
        raster_map map = grid_of(parallel, rows, cols, -1.0);
        omp_set_num_threads(threads);
        nullify_raster_map(&map);
        // The bytes are compared because cells marked NaN would never be equal as floats.
        EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), parallel.size() * sizeof(float)), 0)
            << threads << " threads";
    }
}

struct timeval_case {
    const char *name;
    timeval later;
    timeval earlier;
    int64_t microseconds;
    timeval difference;
};

TEST(TimevalDiff, ReturnsMicrosecondsAndNormalisedDifference) {
    // In the borrow case 100000 - 900000 gives -800000, so a second is taken over: 200000
    // microseconds and 2 - 1 = 1 second. The microseconds stay positive for negative differences
    // too: -2.5 s is held as -3 s and 500000.
    const timeval_case cases[] = {
        {"plain", {12, 500000}, {10, 250000}, 2250000, {2, 250000}},
        {"borrow", {12, 100000}, {10, 900000}, 1200000, {1, 200000}},
        {"same reading", {7, 42}, {7, 42}, 0, {0, 0}},
        {"clock moved back", {10, 0}, {12, 500000}, -2500000, {-3, 500000}},
        {"large", {4000000000LL, 1}, {0, 0}, 4000000000000001LL, {4000000000LL, 1}},
    };
    for (const timeval_case &c : cases) {
        timeval difference{};
        EXPECT_EQ(timeval_diff(&difference, &c.later, &c.earlier), c.microseconds) << c.name;
        EXPECT_EQ(difference.tv_sec, c.difference.tv_sec) << c.name;
        EXPECT_EQ(difference.tv_usec, c.difference.tv_usec) << c.name;
        // The normalised difference is optional: with a null pointer the return value is the same.
        EXPECT_EQ(timeval_diff(nullptr, &c.later, &c.earlier), c.microseconds) << c.name;
    }
}

} // namespace
