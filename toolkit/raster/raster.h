// Our layer of the Korvane raster library, on GDAL: rasters are GDAL
// datasets named by path, read and written row by row in the current region.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class GDALDataset;

typedef int CELL;     // 32-bit integer cells
typedef float FCELL;  // single-precision cells
typedef double DCELL; // double-precision cells
typedef int RASTER_MAP_TYPE;

constexpr RASTER_MAP_TYPE CELL_TYPE = 0;
constexpr RASTER_MAP_TYPE FCELL_TYPE = 1;
constexpr RASTER_MAP_TYPE DCELL_TYPE = 2;

// Exact range over the non-null cells of an integer raster.
struct Range {
    CELL min;
    CELL max;
    int first_time; // nonzero while no non-null cell has been seen
};

// The current region: the grid of the first raster opened for reading.
struct Cell_head {
    int rows;
    int cols;
    double north;
    double south;
    double east;
    double west;
    double ew_res; // absolute pixel width
    double ns_res; // absolute pixel height
};

// Where the current region lies on the earth, for lengths on the ellipsoid.
// Cell (row, col) has its centre at (origin_x + (col + 1/2) pixel_x,
// origin_y + (row + 1/2) pixel_y): longitude and latitude in degrees when
// the coordinate system is geographic, the system's own units otherwise.
struct Ellipsoid_grid {
    int georeferenced; // nonzero when the raster has a geotransform and a coordinate system
    int geographic;    // nonzero when that system is one of longitude and latitude
    double origin_x;   // west or east edge
    double origin_y;   // north or south edge
    double pixel_x;    // signed, as in the geotransform
    double pixel_y;
    double semi_major;         // of the system's ellipsoid, metres
    double inverse_flattening; // 0 for a sphere
};

// What the coordinate system of the current region says about its map units.
struct Region_units {
    int georeferenced; // nonzero when the raster that set the region has a geotransform
    int geographic;    // nonzero when its coordinate system is geographic: units are angles
    std::string name;  // the unit's name ("metre", "US survey foot", "degree"); empty without
                       // a coordinate system
    std::string crs;   // the coordinate system as WKT (WKT2), empty without one
};

// The history of a raster, stored as HISTORY_* metadata items.
struct History {
    std::string kind;
    std::string creator;
    std::string date;
    std::string command;
};

// The raster library's start-up, called once before the parser: adds the
// GDAL version to --version and the environment variables that the library
// reads to the help, and gives the parser the library's check of new
// rasters (G_set_new_raster_check), so that every output is tried before
// any work.
void Rast_describe_library(void);

int Rast_open_old(const char *name, const char *qualifier);
// A new raster's life (raster/new_raster/): Rast_open_new creates it in a
// private directory beside its final name (nothing at the final name is
// touched); rows go in with Rast_put_row; Rast_close writes the last rows
// and keeps the dataset open; title, unit and history go into that
// dataset; and Rast_commit_new_raster, the last call, reads everything back
// and commits the raster: its files are renamed onto their final names. A
// raster never committed is removed at exit, with a warning. Every failure
// on the way ends the run and leaves no file.
int Rast_open_new(const char *name, RASTER_MAP_TYPE type);
void Rast_close(int descriptor);
// Commits the new raster `name`, closed by now (see Rast_open_new).
void Rast_commit_new_raster(const char *name);
// A scratch file for a module's working data beside the new raster open as
// `descriptor`, in its private directory: open for reading and writing, with
// no rights for others and no name (or one removed at once where the file
// system gives no nameless files), so that nothing of it remains when the
// run ends, however it ends. The caller closes it. A failure ends the run.
int Rast_open_scratch(int descriptor);
// The same for a process that does not write the new raster `name` (one
// of several that compute it, on this machine or another): a scratch file
// in the directory of the raster's final name, reached without following a
// link at its last component, open for reading and writing, with no rights
// for others and no name (or one removed at once), closed by the caller. A
// failure ends the run.
int Rast_open_scratch_beside(const char *name);

RASTER_MAP_TYPE Rast_get_map_type(int descriptor);
int Rast_read_range(const char *name, const char *qualifier, struct Range *range);
// The non-null cells of a floating-point raster whose values are not whole
// numbers: how many, and the first in row order with its value.
struct Fractional_cells {
    unsigned long long cells = 0;
    long long row = -1;
    long long col = -1;
    double value = 0.0;
};
// Rast_read_range, counting the cells with fractional values on the way
// (none in an integer raster); the range truncates them toward zero.
int Rast_read_range_fractions(const char *name, const char *qualifier, struct Range *range,
                              struct Fractional_cells *fractions);
void Rast_get_range_min_max(const struct Range *range, CELL *min, CELL *max);

int Rast_window_rows(void);
int Rast_window_cols(void);
void Rast_get_window(struct Cell_head *region);
void Rast_get_ellipsoid_grid(struct Ellipsoid_grid *grid);
void Rast_get_region_units(struct Region_units *units);

void Rast_get_c_row(int descriptor, CELL *cells, int row);
// Progress of a long read: `done` of `total` cells, called on the calling
// thread only.
using cell_progress = std::function<void(long long done, long long total)>;
// Reads the rows from `first` to `end` (one past the last) of the raster open
// as `descriptor` into `cells`, row after row, each cell as Rast_get_c_row
// gives it, decoded on the run's threads (each with its own dataset), with
// the range of those cells and, where `fractions` is not null, the count and
// the first in row order of the non-null cells whose values are not whole,
// as Rast_read_range_fractions takes them. A value that does not fit a CELL
// ends the run with the message of Rast_get_c_row, for the first such cell
// in row order, as does a read that fails.
void Rast_read_c_rows(int descriptor, int first, int end, CELL *cells, struct Range *range,
                      struct Fractional_cells *fractions, const cell_progress &progress = {});
// Tells an input raster that only its rows from `first` to `end` (one past
// the last) will be read: the strips that hold them are read no further
// than those rows, so that a process reading its part of a raster reads
// nothing of the rest (but what GDAL decodes of blocks at the edges).
void Rast_set_read_rows(int descriptor, int first, int end);
// Ends the run where a file of the input raster open as `descriptor` is no
// longer what it was when the raster was opened (its device, inode, size or
// time of modification differ, or it is gone): a module that reads a raster
// more than once calls it before each later read and after the last, so
// that its result is never made of two different rasters.
void Rast_check_unchanged(int descriptor);
void Rast_put_row(int descriptor, const void *cells, RASTER_MAP_TYPE type);

void Rast_set_c_null_value(CELL *cells, size_t count);
void Rast_set_null_value(void *cells, size_t count, RASTER_MAP_TYPE type);
// Nonzero when an open raster marks its null cells: a nodata value or a mask.
int Rast_has_null_marking(int descriptor);

void Rast_put_cell_title(const char *name, const char *title);
void Rast_write_units(const char *name, const char *units);
void Rast_short_history(const char *name, const char *kind, struct History *history);
void Rast_command_history(struct History *history);
// Stores the history of the raster `name`: in the dataset of a new raster
// closed and not yet committed (see Rast_open_new), else in the raster's
// files.
void Rast_write_history(const char *name, const struct History *history);

// Why opening the dataset `name` for reading would read a pipe, device or
// socket (which could block the open, or change as it is read): its own
// file, the file behind a driver's prefix (CSV:FILE), a file beside it that
// shares its stem (STEM.prj beside a CSV) or a file in the directory it
// names; "" for none. Checked before GDAL opens a vector dataset.
std::string Rast_blocking_file_problem(const char *name);

// A new vector dataset, written through OGR with the safety of a new raster.
// Checks the name as the parser checks an output (G_new_vector_problem),
// and for a database of the OGR driver `driver` (GPKG, SQLite) that no
// journal or log of SQLite stands beside it; makes the private directory
// beside it and returns the path at which the dataset is to be created,
// inside that directory; a fatal error before the commit removes it with
// everything in it. With `from_earlier` the earlier dataset of that name, if
// there is one, is copied there first, to be updated in place of a new one.
std::string Rast_begin_vector_output(const char *name, const char *driver,
                                     bool from_earlier = false);
// Ends the run, before any work is done, where a file that the dataset being
// written lists beside its main file may not be committed (it exists with no
// earlier dataset of the final name, or the policy of new files refuses it),
// or where a file that OGR would read as part of it stands beside the final
// name (a shapefile's .prj or .cpg that the new one does not write, unless
// it is the earlier one's, its indexes).
void Rast_check_vector_output(const char *name, GDALDataset &dataset);
// Ends the run, before any work is done, where a file of the dataset being
// written (by its final name) is a file that one of the datasets `inputs`
// reads: its own files, the sources of a VRT, the companions of a
// shapefile, whatever names (aliases, /vsisubfile/, GTIFF_DIR:) either is
// given by. Files are compared by identity (device and inode).
void Rast_check_vector_inputs(const char *name, GDALDataset &dataset,
                              const std::vector<std::string> &inputs);
// Commits the files of the dataset, closed by now, that OGR lists for it onto
// the final name as a raster's are committed (synced, nothing but an earlier
// dataset of that name replaced and only with --overwrite, the main file
// last, the earlier one's files that the new one leaves out removed), once
// the dataset read back holds `features` features in `layer` and the checks
// of Rast_check_vector_output pass again. A failure ends the run. From its
// return on, the output is complete and a fatal signal no longer ends the
// process early: call it last.
void Rast_commit_vector_output(const char *name, const char *layer, long long features);
// For a caller that computes on grids held in memory (the Python module):
// forgets the current region and sets it, with the checks of a raster's
// grid, to `rows` by `cols` cells on `transform` (GDAL's geotransform order;
// null for a grid of unit cells without georeferencing) in the coordinate
// system `crs` (WKT, "EPSG:n" or another definition GDAL reads; null for
// none). `name` names the grid in messages.
void Rast_set_memory_region(const char *name, int rows, int cols, const double *transform,
                            const char *crs);
