// The tiles of one rank: its rectangle read a row of tiles at a time (with
// the ring rows and columns around it) from the rows of the input, and the
// finished rows of each row of tiles kept in the rank's scratch file until
// rank 0 writes them, or written into the rank's part of a VRT output.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "gis.h"
#include "raster.h"
#include "uflen_mpi.h"

rank_tiles::rank_tiles(int input, int finished, const char *output,
                       direction_conversion &conversion, const rank_layout &layout,
                       const raster_map &like, const char *format)
    : input_(input), finished_(finished), output_(output), conversion_(conversion), like_(like),
      format_(format), own_cols_(layout.cols_of(layout.rank)),
      first_row_(layout.rows_of(layout.rank).first),
      input_row_(static_cast<size_t>(layout.tiles.cols)) {
    if (layout.empty())
        return;
    band_cols_ = {own_cols_.first > 0 ? own_cols_.first - 1 : 0,
                  own_cols_.end < layout.tiles.cols ? own_cols_.end + 1 : own_cols_.end};
    const auto rows = static_cast<size_t>(layout.tiles.tile_rows);
    in_.resize((rows + 2) * static_cast<size_t>(band_cols_.end - band_cols_.first));
    out_.resize(rows * static_cast<size_t>(own_cols_.end - own_cols_.first));
    for (uint8_t mine : layout.local())
        local_tiles_ += mine;
}

void rank_tiles::read(int32_t, const tile_frame &frame, float *cells, int pass) {
    G_percent(tiles_read_++ % local_tiles_, local_tiles_, 1);
    // A row of tiles is known by its first own row: with tiles of one row,
    // two rows of tiles have the same first row of their grids.
    if (frame.first_row + frame.own.first_row != band_own_row_ || pass != band_pass_)
        load_band(frame, pass);
    const int32_t width = band_cols_.end - band_cols_.first;
    for (int32_t row = 0; row < frame.rows; row++)
        std::memcpy(cells + static_cast<int64_t>(row) * frame.cols,
                    in_.data() + static_cast<int64_t>(row) * width + frame.first_col -
                        band_cols_.first,
                    sizeof(float) * static_cast<size_t>(frame.cols));
    if (tiles_read_ % local_tiles_ == 0)
        G_percent(1, 1, 1);
}

// The rows of the frame's row of tiles, ring rows included, converted over
// the band's columns; in pass 1 the own cells go into the census and the
// turn check's counts.
void rank_tiles::load_band(const tile_frame &frame, int pass) {
    band_own_row_ = frame.first_row + frame.own.first_row;
    band_pass_ = pass;
    const int32_t width = band_cols_.end - band_cols_.first;
    const int32_t own_width = own_cols_.end - own_cols_.first;
    const int32_t left = own_cols_.first - band_cols_.first;
    for (int32_t row = 0; row < frame.rows; row++) {
        float *cells = in_.data() + static_cast<int64_t>(row) * width;
        std::fill_n(cells, width, 0.0f);
        Rast_get_c_row(input_, input_row_.data(), frame.first_row + row);
        const int32_t *input = input_row_.data() + band_cols_.first;
        const bool own = pass == 1 && row >= frame.own.first_row && row < frame.own.end_row;
        convert_direction_row(conversion_, input, cells, left, false);
        convert_direction_row(conversion_, input + left, cells + left, own_width, own);
        convert_direction_row(conversion_, input + left + own_width, cells + left + own_width,
                              width - left - own_width, false);
    }
    if (pass != 1 || format_ == nullptr)
        return;
    raster_map grid = like_;
    grid.rows = frame.rows;
    grid.cols = width;
    grid.cells = in_.data();
    turns_ += count_encoding_turns(grid, {frame.own.first_row, frame.own.end_row},
                                   {left, left + own_width}, format_);
}

void rank_tiles::write(int32_t, const tile_frame &frame, const float *cells) {
    const tile_window &own = frame.own;
    const int32_t width = own.end_col - own.first_col;
    const int32_t own_width = own_cols_.end - own_cols_.first;
    for (int32_t row = own.first_row; row < own.end_row; row++)
        std::memcpy(out_.data() + static_cast<int64_t>(row - own.first_row) * own_width +
                        frame.first_col + own.first_col - own_cols_.first,
                    cells + static_cast<int64_t>(row) * frame.cols + own.first_col,
                    sizeof(float) * static_cast<size_t>(width));
    // The rank's last tile of the row of tiles ends the band.
    if (frame.first_col + own.end_col == own_cols_.end)
        write_band(frame.first_row + own.first_row, own.end_row - own.first_row);
}

// The null marking of a finished row of tiles, its counts, and its rows into
// the scratch file, where they lie as a grid of the rank's own columns.
void rank_tiles::write_band(int32_t first_row, int32_t rows) {
    const int32_t width = own_cols_.end - own_cols_.first;
    raster_map grid = like_;
    grid.rows = rows;
    grid.cols = width;
    grid.cells = out_.data();
    grid.null_value = -1.0;
    lengths_ += nullify_raster_map(&grid);
    if (part_ >= 0) {
        for (int32_t row = 0; row < rows; row++)
            Rast_put_row(part_, out_.data() + static_cast<int64_t>(row) * width, FCELL_TYPE);
        return;
    }
    const uint64_t row_bytes = sizeof(float) * static_cast<uint64_t>(width);
    write_scratch(finished_, out_.data(), row_bytes * static_cast<uint64_t>(rows),
                  row_bytes * static_cast<uint64_t>(first_row - first_row_), output_);
}

void read_scratch(int file, void *data, uint64_t bytes, uint64_t offset, const char *name) {
    auto *at = static_cast<char *>(data);
    while (bytes > 0) {
        const ssize_t done = pread(file, at, bytes, static_cast<off_t>(offset));
        if (done <= 0) {
            if (done < 0 && errno == EINTR)
                continue;
            G_fatal_error(_("Unable to read the scratch file beside raster <%s>: %s"), name,
                          done < 0 ? std::strerror(errno) : _("it ends early"));
        }
        at += done;
        offset += static_cast<uint64_t>(done);
        bytes -= static_cast<uint64_t>(done);
    }
}

void write_scratch(int file, const void *data, uint64_t bytes, uint64_t offset, const char *name) {
    const auto *at = static_cast<const char *>(data);
    while (bytes > 0) {
        const ssize_t done = pwrite(file, at, bytes, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            G_fatal_error(_("Unable to write the scratch file beside raster <%s>: %s"), name,
                          done < 0 ? std::strerror(errno) : _("nothing written"));
        at += done;
        offset += static_cast<uint64_t>(done);
        bytes -= static_cast<uint64_t>(done);
    }
}
