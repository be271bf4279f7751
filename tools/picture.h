// An RGBA picture in memory and the drawing steps of the flow length
// renderer: the colour of a length, the shaded background, the legend.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct rgba {
    uint8_t r, g, b, a;
};

struct picture {
    int width = 0;
    int height = 0;
    std::vector<rgba> pixels; // row-major, top row first

    picture(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {}
    rgba &at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Lengths in metres on a grid, NaN where null; cell sizes in metres.
struct length_grid {
    int cols = 0;
    int rows = 0;
    double x_res = 0;
    double y_res = 0;
    std::vector<float> cells;

    float at(int col, int row) const { return cells[static_cast<size_t>(row) * cols + col]; }
};

// The logarithmic scale of the colour ramp: from the shortest positive
// length to the longest.
struct log_scale {
    double low;
    double high;
    // 0 at `low` (and below), 1 at `high`.
    double position(double length) const;
};

log_scale scale_of(const length_grid &grid);

// The colour ramp, light for short lengths and dark for long ones, at a
// position from 0 to 1.
rgba ramp_colour(double position);

// The picture of the grid: the ramp over a light shaded relief drawn from
// the lengths themselves (long paths lie low, in valleys), nulls
// transparent, unresolved cells (below -1) red.
picture draw_lengths(const length_grid &grid, const log_scale &scale);

// A legend in the lower left corner: the ramp with ticks and labels at the
// powers of ten of the scale, in metres or kilometres.
void draw_legend(picture &image, const log_scale &scale);

// Draws the lines of the first layer of a vector dataset (the longest flow
// paths of uflen-lfp) over a picture of a grid with that geotransform, drawn
// at one pixel per `shrink` cells; false where the dataset cannot be read.
bool draw_paths(picture &image, const char *name, const double transform[6], int shrink);
