// The D8 neighbourhood of the flow length engines: one table of the eight
// neighbours, their codes, offsets, steps and the code of the way back,
// drawn once for every pass of every engine.
#pragma once

#include <cstdint>

// The kind of a step, which is also its place in a row's entry of a step
// table (steps_per_row floats a row, flow_length.h).
enum step_kind : int32_t { east_west = 0, north_south = 1, diagonal = 2 };

// The eight neighbours of a cell X with their direction codes (rows grow
// southward, columns eastward):
//
//              col-1   col   col+1
//            +------+------+------+
//     row-1  |  32  |  64  | 128  |        NW   N   NE
//            +------+------+------+
//     row    |  16  |  X   |   1  |         W   X   E
//            +------+------+------+
//     row+1  |   8  |   4  |   2  |        SW   S   SE
//            +------+------+------+
//
// One table of them serves every pass of every engine. It lists them in the
// picture's reading order, the order in which the upstream scan visits them.
// `step` is the kind of the step between X and the neighbour; the neighbour
// drains into X exactly when its code byte is `opposite`, the code pointing
// from it back to X.
struct neighbour {
    uint8_t code;
    int32_t drow;
    int32_t dcol;
    step_kind step;
    uint8_t opposite;
};

// clang-format off
constexpr neighbour neighbours[8] = {
    // code  row  column  step          opposite     direction
    {   32,  -1,  -1,     diagonal,       2 },  // NW
    {   64,  -1,   0,     north_south,    4 },  // N
    {  128,  -1,  +1,     diagonal,       8 },  // NE
    {   16,   0,  -1,     east_west,      1 },  // W
    {    1,   0,  +1,     east_west,     16 },  // E
    {    8,  +1,  -1,     diagonal,     128 },  // SW
    {    4,  +1,   0,     north_south,   64 },  // S
    {    2,  +1,  +1,     diagonal,      32 },  // SE
};
// clang-format on
