// The state of one cell of the engine's grid, and the functions that read
// it. Private to the engine and its tests.
//
// A cell's single-precision value is in one of four states:
//   null        0.0 during the passes (the grid's null marker);
//   unresolved  p = -(c + m/256): c is the direction code (1..128, or any
//               other whole value from 1 to 65535 that the grid held), m
//               the mask of upstream neighbours (bit per code), the sum
//               formed in double precision and rounded once to single
//               precision (pack);
//   resolved    1 + the upstream length, so that 0 stays free for null;
//   final       the length, after the last pass.
// The invariant every function here keeps: for an unresolved value, code_byte
// is c's low eight bits and mask_byte is m, and the two low bytes of
// code_and_mask are the two, whichever form (scalar, vector lanes, fused)
// computes them; for any other value (a raw code, a resolved length) every
// form's code byte is the low eight bits of the truncated magnitude, and no
// caller reads its mask. Magnitudes of 2^31 and more, infinities and NaN (only
// malformed input holds them) give code and mask 0 instead of undefined
// behaviour.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// Truncation toward zero to a signed 32-bit integer. A magnitude of 2^31 or
// more, an infinity or NaN (which only malformed input holds) gives 0
// instead of undefined behaviour; the low eight bits of the true integer,
// where there is one, are 0 as well.
inline int32_t truncate_to_int32(float x) {
    return std::fabs(x) < 2147483648.0f ? static_cast<int32_t>(x) : 0;
}

inline int32_t truncate_to_int32(double x) {
    return std::fabs(x) < 2147483648.0 ? static_cast<int32_t>(x) : 0;
}

// The same truncation for vector loops: the value is selected with a bit
// mask before the conversion, a form that the compiler vectorises.
inline int32_t truncate_to_int32_lanes(float x) {
    const uint32_t keep = std::fabs(x) < 2147483648.0f ? 0xFFFFFFFFu : 0u;
    return static_cast<int32_t>(std::bit_cast<float>(std::bit_cast<uint32_t>(x) & keep));
}

// Low eight bits of the absolute value of the truncated cell value: the
// cell's direction, the same in its raw and its packed state. Truncating the
// magnitude gives the same absolute value and cannot overflow.
inline uint8_t code_byte(float x) {
    return static_cast<uint8_t>(static_cast<uint32_t>(truncate_to_int32(std::fabs(x))) & 0xFFu);
}

// The upstream mask of an unresolved value p = -(c + m/256): m is 256 times
// the fraction that truncation removes, all in single precision. Where the
// truncation is defined the fraction is below 1 in magnitude, so the scaled
// value needs no second range test; beyond, p is a whole number, with
// fraction 0.
inline uint8_t mask_byte(float packed) {
    if (!(std::fabs(packed) < 2147483648.0f))
        return 0;
    const float whole = static_cast<float>(static_cast<int32_t>(packed));
    const float scaled = (whole - packed) * 256.0f;
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(scaled)) & 0xFFu);
}

// The same for vector loops, with both truncations selected by bit mask: the
// same result for every unresolved value.
inline uint8_t mask_byte_lanes(float packed) {
    const float whole = static_cast<float>(truncate_to_int32_lanes(packed));
    const float scaled = (whole - packed) * 256.0f;
    return static_cast<uint8_t>(static_cast<uint32_t>(truncate_to_int32_lanes(scaled)) & 0xFFu);
}

// Packed state of a non-null cell with value v and upstream mask m:
// -(v + m/256), the difference in double precision and rounded once.
inline float pack(float value, uint8_t mask) {
    return static_cast<float>(static_cast<double>(-value) - static_cast<double>(mask) / 256.0);
}

// Code byte and mask byte of an unresolved value at once, as 256 c + m with
// c the code byte and m the mask byte. Below 2^23 in magnitude, 256 |p| is
// exact and below 2^31, and its integer part is 256 times the truncated
// magnitude plus 256 times the fraction that truncation removes: the bytes
// of code_byte and mask_byte, for one multiplication and one conversion
// instead of their chain of conversions. Larger magnitudes take those two.
inline uint32_t code_and_mask(float value) {
    const float magnitude = std::fabs(value);
    if (magnitude < 8388608.0f) [[likely]]
        return static_cast<uint32_t>(static_cast<int32_t>(magnitude * 256.0f));
    return static_cast<uint32_t>(code_byte(value)) << 8 | mask_byte(value);
}
