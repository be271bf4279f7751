// Direction rasters with a geotransform and a coordinate system of the
// test's choice, for the tests of lengths on the ellipsoid.
#pragma once

#include <string>
#include <vector>

// Writes an Int16 GeoTIFF of `values` (row by row, nodata -32768 where they
// hold it). Without `transform` the file has no geotransform; with an empty
// `crs` no coordinate system, else the one that GDAL reads from that text
// (an EPSG code, a PROJ string or WKT).
void write_georeferenced_grid(const std::string &path, int rows, int cols,
                              const std::vector<long> &values, const double *transform,
                              const std::string &crs);

// Copies the raster `from` to a GeoTIFF `to` with another geotransform and
// coordinate system (as for write_georeferenced_grid).
void georeferenced_copy(const std::string &from, const std::string &to, const double *transform,
                        const std::string &crs);
