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
