// The output of uflen-mpi as a VRT over one GeoTIFF part per rank
// (output=NAME.vrt): every rank with tiles writes its own rectangle of the
// grid from its file of finished rows, all at once, each compressing on its
// own threads; rank 0 then writes the VRT, committed with the parts as one
// raster (raster_parts.h).
#pragma once

#include <string>
#include <vector>

#include "raster_parts.h"
#include "uflen_mpi.h"

// The entry name of the parts' private directory, which rank 0 made (its
// `entry`), on every rank (a collective call).
std::string share_parts_directory(const std::string &entry);

// Writes this rank's finished rows, if it has tiles, as its part of the
// raster `name` in the private directory `entry`, and closes the part.
void write_rank_part(const rank_layout &layout, int finished, const char *name,
                     const std::string &entry);

// The parts of the output: one for each rank with tiles, numbered by rank,
// over the rank's own cells.
std::vector<Part_window> part_windows(const rank_layout &layout);
