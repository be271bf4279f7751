// Lines of a vector dataset (longest flow paths) drawn over the picture of
// the lengths, one pixel wide in a dark red that the ramp does not use.
#include "picture.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Drops pixels outside the picture, so draw_segment can walk a line that leaves the image and
// draw_paths need not clip its vertices.
void plot(picture &image, int x, int y) {
    if (x >= 0 && x < image.width && y >= 0 && y < image.height)
        image.at(x, y) = {200, 20, 30, 255};
}

// Bresenham's line between two pixels.
void draw_segment(picture &image, int x0, int y0, int x1, int y1) {
    const int dx = std::abs(x1 - x0);
    // Kept negative so that one error term serves both axes. From (0,0) to (3,1) the error starts
    // at 3 - 1 = 2 and the pixels are (0,0), (1,0), (2,1) and (3,1).
    const int dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    for (;;) {
        plot(image, x0, y0);
        if (x0 == x1 && y0 == y1)
            return;
        const int twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x0 += sx;
        }
        if (twice <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

} // namespace

bool draw_paths(picture &image, const char *name, const double transform[6], int shrink) {
    GDALDatasetUniquePtr dataset(
        GDALDataset::Open(name, GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!dataset || dataset->GetLayerCount() < 1)
        return false;
    auto pixel = [&](const OGRPoint &p, int &x, int &y) {
        // Map position to cell, then to a picture pixel that covers shrink cells: with origin
        // 1000, cell size 10 and shrink 4, x = 1250 gives 6.25 and so column 6. floor sends a
        // point just left of the image to -1, where a plain cast would pull it into column 0.
        x = static_cast<int>(std::floor((p.getX() - transform[0]) / transform[1] / shrink));
        y = static_cast<int>(std::floor((p.getY() - transform[3]) / transform[5] / shrink));
    };
    for (auto &feature : *dataset->GetLayer(0)) {
        const OGRGeometry *geometry = feature->GetGeometryRef();
        // wkbFlatten ignores Z and M, so lines with heights are drawn as well. Other geometry
        // types are passed over.
        if (geometry == nullptr || wkbFlatten(geometry->getGeometryType()) != wkbLineString)
            continue;
        const OGRLineString &line = *geometry->toLineString();
        OGRPoint from;
        OGRPoint to;
        for (int i = 1; i < line.getNumPoints(); i++) {
            line.getPoint(i - 1, &from);
            line.getPoint(i, &to);
            int x0, y0, x1, y1;
            pixel(from, x0, y0);
            pixel(to, x1, y1);
            draw_segment(image, x0, y0, x1, y1);
        }
    }
    return true;
}
