// The rows of an input raster that a caller reads, for readers of a part of
// a raster.
#include "raster_private.h"

#include "gis.h"

using namespace korvane_raster;

void Rast_set_read_rows(int descriptor, int first, int end) {
    raster_descriptor &raster = descriptor_of(descriptor, "Rast_set_read_rows");
    if (raster.is_new || first < 0 || end < first || end > raster.rows)
        G_fatal_error(G_lib_text("Rows %d to %d are not rows of raster <%s> to read"), first,
                      end - 1, raster.name.c_str());
    raster.in.window_first = first;
    raster.in.window_end = end;
    raster.in.first_row = -1; // nothing held yet that the window would have cut
}
