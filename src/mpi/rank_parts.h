// The output of uflen-mpi as a VRT over one GeoTIFF part per rank
// (output=NAME.vrt): every rank with tiles writes its own rectangle of the
// grid as pass 3 finishes it, all ranks at once, each compressing on GDAL's
// threads while it computes; rank 0 then writes the VRT, committed with the
// parts as one raster (raster_parts.h).
#pragma once

#include <string>

#include "raster_parts.h"
#include "uflen_mpi.h"

// The entry name of the parts' private directory, which rank 0 made (its
// `entry`), on every rank (a collective call).
std::string share_parts_directory(const std::string &entry);

// This rank's part of the raster `name` in the private directory `entry`,
// open for its own rows (Rast_put_row), or -1 for a rank without tiles.
int open_rank_part(const rank_layout &layout, const char *name, const std::string &entry);

// Closes this rank's part (-1: none) and, once every rank's is closed,
// writes the VRT over them on rank 0 (a collective call). Says with
// --verbose how long the slowest rank took to close its part.
void close_parts_of_ranks(const rank_layout &layout, int part, const char *name);
