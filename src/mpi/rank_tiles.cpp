// The tiles of one rank: its rectangle read a row of tiles at a time (with
// the ring rows and columns around it) from the rows of the input, and the
// finished rows of each row of tiles kept in the rank's scratch file until
// rank 0 writes them, or written into the rank's part of a VRT output.
#include <cstdint>
#include <memory>

#include "uflen_mpi.h"

std::unique_ptr<band_tiles> rank_tiles(int input, output_band::finished_rows finished,
                                       direction_conversion &conversion, const rank_layout &layout,
                                       const raster_map &like, const char *format) {
    int32_t tiles = 0;
    for (uint8_t mine : layout.local())
        tiles += mine;
    return std::make_unique<band_tiles>(input, conversion, layout.tiles,
                                        layout.cols_of(layout.rank), tiles, like, format,
                                        std::move(finished));
}

output_band::finished_rows rows_into_scratch(scratch_file &finished, const rank_layout &layout) {
    const span cols = layout.cols_of(layout.rank);
    const int32_t first_row = layout.rows_of(layout.rank).first;
    const uint64_t row_bytes = sizeof(float) * static_cast<uint64_t>(cols.end - cols.first);
    return [&finished, row_bytes, first_row](int32_t first, int32_t rows, const float *cells) {
        finished.write(cells, row_bytes * static_cast<uint64_t>(rows),
                       row_bytes * static_cast<uint64_t>(first - first_row));
    };
}
