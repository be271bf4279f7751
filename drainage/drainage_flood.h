// What the whole-grid and the tiled generators share: the neighbours, the
// fractal surface, the flood's cell and the flood itself.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "level_queue.h"

namespace drainage_flood {

// The eight neighbours, drawn once; `code` is the canonical direction from
// the centre to the neighbour. Diagonals are the odd entries.
//
//      NW  N  NE        32  64 128
//       W  .  E         16   .   1
//      SW  S  SE         8   4   2
struct neighbour {
    int32_t dr;
    int32_t dc;
    uint8_t code;
};
//                                              dr  dc  code
constexpr std::array<neighbour, 8> neighbours{{{0, 1, 1},      // E
                                               {1, 1, 2},      // SE
                                               {1, 0, 4},      // S
                                               {1, -1, 8},     // SW
                                               {0, -1, 16},    // W
                                               {-1, -1, 32},   // NW
                                               {-1, 0, 64},    // N
                                               {-1, 1, 128}}}; // NE

// Direction of an edge cell: straight off the grid, diagonally at corners.
uint8_t outward(int32_t r, int32_t c, int32_t rows, int32_t cols);

struct octave {
    int shift; // wavelength 2^shift cells
    double amplitude;
    uint64_t key;
    int64_t offset_x; // lattice shifts, so the octaves' grids do not align
    int64_t offset_y;
};

// The surface of a whole grid: any window of it can be computed alone.
struct surface {
    std::vector<octave> octaves;
    uint64_t jitter_key;
    double tilt_x; // regional slope per cell, in units of the noise
    double tilt_y;
    double low; // surface values mapped to level 0 and top_level
    double scale;
};

surface make_surface(int32_t rows, int32_t cols, uint64_t seed);

// A cell of the flood's grid: its height and its state, packed in three
// bytes so that a neighbourhood spans as few cache lines as possible.
struct cell {
    uint8_t height_low;
    uint8_t height_high;
    uint8_t state;

    uint16_t height() const { return static_cast<uint16_t>(height_low | height_high << 8); }
    void set_height(uint16_t h) {
        height_low = static_cast<uint8_t>(h & 0xff);
        height_high = static_cast<uint8_t>(h >> 8);
    }
};

// States of a cell of the flood's grid.
constexpr uint8_t waiting = 0;        // not yet reached
constexpr uint8_t queued = 0xff;      // reached; its direction is chosen when taken
constexpr uint8_t queued_edge = 0xf0; // plus the index of its fixed direction
constexpr uint8_t frame = 0xfe;       // outside the flood's grid
// A taken cell holds 1 + the index of its direction in `neighbours`.

// Heights of row r, columns first to first + count - 1, into out[0 .. count).
void surface_row(const surface &s, int32_t r, int32_t first, int32_t count, cell *out,
                 std::vector<double> &sum);

// Drains a framed grid of `stride` cells a row from the seeds, cells in
// state queued_edge + k that keep their direction k, until every cell
// reachable from them is taken. `salt` varies the cell hash that breaks
// ties between neighbours. The queue is empty before and after, and keeps
// its chunks for the next flood.
void flood(cell *grid, uint64_t stride, const std::vector<uint64_t> &seeds, uint64_t salt,
           level_queue &queue);

} // namespace drainage_flood
