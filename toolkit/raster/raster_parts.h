// A new raster written in parts by several processes at once (the ranks of
// uflen-mpi): each process writes a GeoTIFF of its own window of the grid,
// and a VRT over them, named as the caller named the raster, is the raster.
//
// Every file is written in the private directory that the first process
// makes beside the final name; the other processes reach it by its entry
// name, on this machine or another that shares the directory. The parts are
// named "STEM.TOKEN.partN.tif" (TOKEN the private directory's unpredictable
// letters, N the part) and the VRT names them relative to itself, so that
// the raster moves as a whole. The commit renames every part and then the
// VRT onto their final names, as a raster's files are committed; only once
// the VRT is in place are the parts of an earlier raster of that name
// removed, so that a reader sees the earlier raster whole or the new one.
// A run that fails or is interrupted before leaves nothing but the earlier
// raster.
#pragma once

#include <string>
#include <vector>

// Makes an output whose driver is VRT (NAME.vrt) a raster written in parts
// for the rest of the process: the parser's check tries a GeoTIFF part with
// the output's creation options. Called before the parser.
void Rast_write_vrt_in_parts(void);
// Nonzero when the new raster `name` is written in parts.
int Rast_is_written_in_parts(const char *name);

// A part: its number and its window of the current region.
struct Part_window {
    int part;
    int first_row;
    int first_col;
    int rows;
    int cols;
};

// The first process: makes the private directory beside `name` (which a
// fatal error or signal then removes with everything in it) and returns its
// entry name, which every process passes to Rast_open_part.
std::string Rast_begin_parts(const char *name);
// Every process: creates its part of `name` in the private directory
// `entry` (reached without following a link, refused unless it is this
// user's and private), with the output's creation options, on its window of
// the region's grid. Returns a descriptor for Rast_put_row (the window's
// rows, first to last), closed with Rast_close_part.
int Rast_open_part(const char *name, const char *entry, const Part_window &window);
// Writes the part's last rows, flushes, closes and syncs it. A failure ends
// the run.
void Rast_close_part(int descriptor);
// The first process, once every part is closed: the VRT over the parts, in
// the private directory, which waits for its title and history as a new
// raster does after Rast_close; Rast_write_history commits it.
void Rast_finish_parts(const char *name, const std::vector<Part_window> &parts);
