// Files and child processes for the tests of faults through the binary:
// snapshots of a directory tree, small GeoTIFFs, and runs started in the
// background so that they can be caught in the middle of their work.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gdal.h>

// Every entry under a directory, by relative path: the bytes of each regular
// file, the target of each link, or the kind of anything else (no pipe or
// device is ever read).
using tree_snapshot = std::map<std::string, std::string>;
tree_snapshot snapshot(const std::string &root);

// Expects every entry of `before` in `after` unchanged and no new entry,
// but for the given names, which may change, appear or disappear.
void expect_only_outputs_changed(const tree_snapshot &before, const tree_snapshot &after,
                                 const std::set<std::string> &outputs);

// Writes a north-up GeoTIFF of one band from values row by row.
void write_geotiff(const std::string &path, int rows, int cols, GDALDataType type,
                   const std::function<double(int, int)> &value,
                   const std::vector<std::string> &options = {});

void write_text(const std::string &path, const std::string &text);

// The canonical codes, E to NE.
extern const long power2_codes[8];

// A side x side raster of random canonical codes (seeded by the side), as
// large as a test needs a run to take long enough to be caught.
void write_random_directions(const std::string &path, int side);

// A small valid direction raster of 4 x 5 cells.
void write_small_input(const std::string &path);

// Starts the binary in `directory` with `extra_environment` entries added;
// standard error goes to `error_file` (or is thrown away when empty).
// Returns the process id, or -1.
pid_t start_binary(const std::vector<std::string> &arguments, const std::string &directory,
                   const std::vector<std::string> &extra_environment,
                   const std::string &error_file = "");
// The same for the program words[0] (a path) with the rest as arguments.
pid_t start_command(std::vector<std::string> words, const std::string &directory,
                    const std::vector<std::string> &extra_environment,
                    const std::string &error_file = "");

// Waits for a child; its status as run_result gives it (128 + the signal
// number when a signal ended it).
int wait_for(pid_t child);
