// The legend of the flow length picture: a title, the colour ramp on a
// logarithmic axis, ticks and labels in metres, drawn with a small bitmap
// font of the few characters it needs.
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace {

// 5 x 9 glyphs: rows 0 to 6 above the baseline, 7 and 8 below it.
struct glyph {
    char c;
    // Each row is a string of five characters, in which '#' is inked and anything else leaves the
    // background as it is.
    const char *rows[9];
};

// Holds the letters of the legend's title, the digits and the letters of the units. A new title or
// unit with another letter needs a glyph here, or that letter shows as a gap.
constexpr glyph font[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", ".....", "....."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", ".....", "....."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", ".....", "....."}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###.", ".....", "....."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", ".....", "....."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", ".....", "....."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", ".....", "....."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", ".....", "....."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", ".....", "....."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", ".....", "....."}},
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", ".....", "....."}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", ".....", "....."}},
    {'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#...", ".....", "....."}},
    {'g', {".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", ".....", "....."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#.", ".....", "....."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", ".....", "....."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#.#.#", "#.#.#", ".....", "....."}},
    {'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", ".....", "....."}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", ".....", "....."}},
    {'p', {".....", ".....", "####.", "#...#", "#...#", "#...#", "####.", "#....", "#...."}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", ".....", "....."}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####.", ".....", "....."}},
    {'t', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##.", ".....", "....."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", ".....", "....."}},
    {'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#.", ".....", "....."}},
};

constexpr int glyph_width = 5;
constexpr int glyph_height = 9;
constexpr int pixel_size = 2;                           // screen pixels per font pixel
// With these sizes a glyph covers 10 by 18 screen pixels and the next character starts 12 pixels
// further on.
constexpr int advance = (glyph_width + 1) * pixel_size; // one character and a gap
constexpr rgba ink = {40, 40, 40, 255};

const glyph *find_glyph(char c) {
    for (const glyph &g : font)
        if (g.c == c)
            return &g;
    return nullptr; // a space, or a character the font lacks
}

// The rectangle is clipped to the picture, so callers may pass positions partly or wholly outside:
// x = -3 with w = 5 paints columns 0 and 1. Pixels are replaced, not blended, and the alpha of
// colour is stored with them.
void fill(picture &image, int x, int y, int w, int h, rgba colour) {
    for (int row = std::max(0, y); row < std::min(image.height, y + h); ++row)
        for (int col = std::max(0, x); col < std::min(image.width, x + w); ++col)
            image.at(col, row) = colour;
}

int text_width(std::string_view text) {
    // The last character has no gap after it: four characters take 4 * 12 - 2 = 46 pixels.
    return static_cast<int>(text.size()) * advance - pixel_size;
}

// Writes `text` with its top left corner at (x, y).
void write_text(picture &image, int x, int y, std::string_view text) {
    for (const char c : text) {
        if (const glyph *g = find_glyph(c))
            for (int row = 0; row < glyph_height; ++row)
                for (int col = 0; col < glyph_width; ++col)
                    if (g->rows[row][col] == '#')
                        fill(image, x + col * pixel_size, y + row * pixel_size, pixel_size,
                             pixel_size, ink);
        // Advances for characters without a glyph too, which is how a space gets its width and why
        // text_width can count characters alone.
        x += advance;
    }
}

std::string length_label(double metres) {
    // draw_legend passes powers of ten, so 100 becomes "100 m" and 10000 becomes "10 km".
    if (metres >= 1000)
        return std::to_string(std::lround(metres / 1000)) + " km";
    return std::to_string(std::lround(metres)) + " m";
}

} // namespace

void draw_legend(picture &image, const log_scale &scale) {
    constexpr int margin = 12;
    constexpr int padding = 10;
    constexpr int bar_width = 260;
    constexpr int bar_height = 14;
    constexpr int tick = 5;
    constexpr int text_height = glyph_height * pixel_size;
    const std::string title = "upstream flow length";
    // One advance more than the padding on either side of the bar leaves room for labels centred
    // on ticks near its ends.
    const int box_width = bar_width + 2 * padding + 2 * advance;
    // From top to bottom: padding, title, a gap of 6, the bar, the ticks, a gap of 4, the labels
    // and padding, 85 pixels in all. The y positions below repeat these terms, so a change to one
    // has to be made in both places.
    const int box_height =
        padding + text_height + 6 + bar_height + tick + 4 + text_height + padding;
    const int box_x = margin;
    // Anchored to the lower left corner. In a picture lower than the box and its margin this turns
    // negative, and fill cuts off the top.
    const int box_y = image.height - margin - box_height;
    fill(image, box_x, box_y, box_width, box_height, {255, 255, 255, 235});

    const int bar_x = box_x + padding + advance;
    const int bar_y = box_y + padding + text_height + 6;
    write_text(image, box_x + (box_width - text_width(title)) / 2, box_y + padding, title);
    // Dividing by bar_width - 1 gives the first column the ramp value 0 and the last one exactly
    // 1.
    for (int col = 0; col < bar_width; ++col)
        fill(image, bar_x + col, bar_y, 1, bar_height,
             ramp_colour(static_cast<double>(col) / (bar_width - 1)));

    // Ticks at the powers of ten of the scale, labelled where room is left.
    int free_from = box_x;
    // Starts at the first power of ten not below the scale's low end: with low = 3 and high =
    // 50000 the ticks are 10, 100, 1000 and 10000.
    for (double metres = std::pow(10.0, std::ceil(std::log10(scale.low))); metres <= scale.high;
         metres *= 10) {
        const int x =
            bar_x + static_cast<int>(std::lround(scale.position(metres) * (bar_width - 1)));
        fill(image, x, bar_y + bar_height, 1, tick, ink);
        const std::string label = length_label(metres);
        const int label_x = x - text_width(label) / 2;
        // A label that would touch the previous one is skipped while its tick stays. After a 46
        // pixel label at x = 100, the next may start at 158.
        if (label_x >= free_from) {
            write_text(image, label_x, bar_y + bar_height + tick + 4, label);
            free_from = label_x + text_width(label) + advance;
        }
    }
}
