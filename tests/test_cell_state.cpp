// The engine's cell state: every form of reading a cell's code and mask
// agrees with the packing, for every code byte against every mask byte and at
// the magnitudes where the forms change (2^23, 2^24, 2^31) and beyond.
#include "cell_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

TEST(CellState, EveryCodeAgainstEveryMaskUnpacksToItself) {
    for (uint32_t code = 0; code < 256; ++code)
        for (uint32_t mask = 0; mask < 256; ++mask) {
            const float packed = pack(static_cast<float>(code), static_cast<uint8_t>(mask));
            ASSERT_EQ(code_byte(packed), code) << code << " " << mask;
            ASSERT_EQ(mask_byte(packed), mask) << code << " " << mask;
            ASSERT_EQ(mask_byte_lanes(packed), mask) << code << " " << mask;
            ASSERT_EQ(code_and_mask(packed), code << 8 | mask) << code << " " << mask;
        }
}

// Values around the magnitudes where the fused form hands over to the two
// separate ones, where single precision stops holding fractions, and where
// truncation to 32 bits stops being defined; with their negatives.
std::vector<float> boundary_values() {
    const float specials[] = {8388607.0f,
                              8388607.5f,
                              8388608.0f,
                              8388610.0f,
                              16777215.0f,
                              16777216.0f,
                              16777218.0f,
                              2147483520.0f,
                              2147483648.0f,
                              4294967296.0f,
                              1.0e30f,
                              0.0f,
                              0.00390625f,
                              0.99609375f,
                              255.99609375f,
                              std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> values;
    for (const float value : specials) {
        values.push_back(value);
        values.push_back(-value);
        values.push_back(std::nextafter(value, 0.0f));
        values.push_back(-std::nextafter(value, 0.0f));
    }
    return values;
}

TEST(CellState, AllFormsAgreeAtTheMagnitudeBoundaries) {
    for (const float value : boundary_values()) {
        // Callers read the two low bytes; above them the fused form keeps
        // the rest of the magnitude. The code byte agrees for every value;
        // the mask byte is read of unresolved (negative) values only.
        const uint32_t fused = code_and_mask(value);
        EXPECT_EQ(fused >> 8 & 0xFFu, code_byte(value)) << value;
        if (!(value > 0.0f)) {
            EXPECT_EQ(fused & 0xFFu, mask_byte(value)) << value;
            EXPECT_EQ(mask_byte_lanes(value), mask_byte(value)) << value;
        }
        EXPECT_EQ(truncate_to_int32_lanes(value), truncate_to_int32(value)) << value;
        EXPECT_EQ(truncate_to_int32(static_cast<double>(value)), truncate_to_int32(value)) << value;
    }
}

TEST(CellState, MagnitudesBeyondThe32BitRangeReadAsNoDirection) {
    for (const float value :
         {2147483648.0f, -2147483648.0f, 1.0e30f, std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(truncate_to_int32(value), 0) << value;
        EXPECT_EQ(code_byte(value), 0) << value;
        EXPECT_EQ(mask_byte(value), 0) << value;
        EXPECT_EQ(code_and_mask(value) & 0xFFFFu, 0u) << value;
    }
    // The largest magnitude below 2^31 keeps the low byte of its integer.
    EXPECT_EQ(code_byte(2147483520.0f), 0x80);
    EXPECT_EQ(code_byte(-2147483520.0f), 0x80);
}

TEST(CellState, PackingRoundsOnceFromDoublePrecision) {
    // -(v + m/256) in double precision, rounded once: for a whole v of 2^24
    // the fraction is lost, and the packed value is the rounded sum.
    EXPECT_EQ(pack(16777216.0f, 128), static_cast<float>(-16777216.0 - 0.5));
    EXPECT_EQ(pack(128.0f, 255), -(128.0f + 255.0f / 256.0f));
    EXPECT_EQ(pack(0.0f, 0), -0.0f);
}

} // namespace
