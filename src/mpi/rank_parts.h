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

// Writes the parts of the raster `name` in the private directory `entry`
// on every rank at once, each with tiles its own from its file of finished
// rows; rank 0 then writes the VRT over them (a collective call). Says with
// --verbose how long the slowest rank took.
void write_parts_of_ranks(const rank_layout &layout, int finished, const char *name,
                          const std::string &entry);
