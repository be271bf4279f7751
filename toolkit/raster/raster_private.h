// State that the raster layer's files share: the current region and the
// table of open rasters with their strip buffers.
#pragma once

#include "raster.h"
#include "raster_gdal.h"

#include <ogr_spatialref.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvane_raster {

struct spatial_ref_releaser {
    void operator()(OGRSpatialReference *ref) const { ref->Release(); }
};
using spatial_ref_ptr = std::unique_ptr<OGRSpatialReference, spatial_ref_releaser>;

// The current region with what the output needs to be written on the same
// grid: the geotransform and coordinate system of the raster that set it.
struct region_grid {
    Cell_head head{};
    double transform[6] = {0, 1, 0, 0, 0, -1};
    bool georeferenced = false;
    spatial_ref_ptr crs; // null when the raster has none
};

// The first raster opened for reading sets the region; a later one must lie on
// the same grid. Either failure ends the run naming the raster. True when
// this raster set the region.
bool adopt_region(const char *name, GDALDataset &dataset);

// The region; ends the run when no raster has set it yet.
const region_grid &current_region();

// Rows of an input raster, held one strip at a time in the band's own type.
struct input_strips {
    GDALDataType native_type = GDT_Unknown;
    bool signed_bytes = false;    // a Byte band of signed values
    std::size_t native_bytes = 0; // bytes per cell
    null_source nulls;
    int strip_rows = 0; // rows per strip
    int first_row = -1; // first row held, -1 before the first read
    int held_rows = 0;  // rows held
    // Rows that a caller reads (Rast_set_read_rows): strips of rows inside
    // stop at its edges.
    int window_first = 0;
    int window_end = std::numeric_limits<int>::max();
    std::unique_ptr<std::byte[]> values;
    std::unique_ptr<std::uint8_t[]> mask; // only with a mask band
};

// Rows of an output raster, gathered into a strip in the raster's own type and
// handed to GDAL a strip at a time. Where the driver compresses blocks on its
// own threads (GeoTIFF), the strip is laid out block by block and each block
// goes straight to the driver, bypassing GDAL's block cache: the driver copies
// it into a compression job, so the strip is free again at once and no second
// copy of it waits in the cache.
// Starts the disk's writing of what has reached a file so far, without
// waiting for it, so that the sync before the commit finds little left to
// write. Does nothing where the file cannot be opened.
class early_writeback {
  public:
    early_writeback() = default;
    explicit early_writeback(const std::string &path);
    ~early_writeback();
    early_writeback(const early_writeback &) = delete;
    early_writeback &operator=(const early_writeback &) = delete;
    early_writeback &operator=(early_writeback &&other) noexcept;
    void start() const;

  private:
    int fd_ = -1;
};

struct output_strips {
    GDALDataType type = GDT_Unknown;
    std::size_t cell_bytes = 0;
    int strip_rows = 0;
    int first_row = 0; // row of the strip's first row
    int next_row = 0;  // the next row that Rast_put_row writes
    bool by_blocks = false;
    int block_cols = 0; // with by_blocks: the band's block size
    int block_rows = 0;
    int blocks_across = 0;
    // Floating-point null cells are stored as this number where it is not
    // NaN (the format's float_null); rows go through `nulled` then.
    double float_null = std::numeric_limits<double>::quiet_NaN();
    std::unique_ptr<std::byte[]> nulled;
    std::unique_ptr<std::byte[]> values;
    std::unique_ptr<std::byte[]> converted; // one row, for rows of another cell type
    early_writeback writeback;              // of the file that the strips go to
};

// The driver that writes a new raster and its creation options.
struct output_format {
    GDALDriver *driver = nullptr; // the final driver
    bool copies = false;          // it only copies: rows go to a staging GeoTIFF first
    string_list options;          // creation options of the final driver
    // The value that marks null floating-point cells in the file: NaN, or a
    // number in a format without a NaN convention (an ASCII grid).
    double float_null = std::numeric_limits<double>::quiet_NaN();
};

// The null value of floating-point cells that a driver's files hold.
double float_null_of(GDALDriver &driver);

// Chooses the output driver (KORVANE_OUTPUT_FORMAT, else the name's extension,
// else GeoTIFF) and its creation options for a raster of rows x cols cells
// (the defaults, each overridden by the KEY=VALUE items of
// KORVANE_CREATE_OPTIONS, and compression threads sized to the raster's
// blocks), validated against the driver. Returns why it cannot, or ""
// (raster_output_format.cpp).
std::string choose_output_format(const char *name, RASTER_MAP_TYPE type, int rows, int cols,
                                 output_format &format);

// The driver that a new raster of that name is written with (as
// choose_output_format picks it), or null.
GDALDriver *output_driver_of(const char *name);

// The format of a part of a raster written in parts (raster_parts.cpp):
// GeoTIFF, with the defaults and KORVANE_CREATE_OPTIONS of choose_output_format.
std::string choose_part_format(const char *name, RASTER_MAP_TYPE type, int rows, int cols,
                               output_format &format);

// The trials of a new raster of that name before any work: its format, its
// creation options, a trial raster that shows that the driver stores what a
// run writes, and every file written or removed beside it. Without a region,
// on a grid that the parser guesses; with one, on the region's grid and
// coordinate system (a driver may refuse cells that are not square, or a
// coordinate system), refusing also an output that would write or remove a
// file of the input raster that set the region. Returns why not, or ""
// (raster_output_format.cpp).
std::string output_trial_problem(const char *name);
std::string output_trial_problem(const char *name, const region_grid &region, GDALDataset &input);
// The trials again, on the region's grid, of every output that the parser
// checked, once the first input has set the region (Rast_open_old); ends
// the run naming the first that fails (new_raster.cpp).
void check_outputs_on_region(const region_grid &region, GDALDataset &input);

struct output_files;

// Reads a new raster back from its working files before the commit: its
// null value, geotransform and coordinate system must be those of the
// region, with no scale or offset. Returns why not, or "".
std::string written_grid_problem(const output_files &files, const output_format &format);

// The staging GeoTIFF's file in a private directory; hidden, so that it can
// never be the name of the raster itself.
inline constexpr const char *staging_file = ".stage.tif";

// Creation options of the staging GeoTIFF of a driver that only copies.
string_list staging_options(RASTER_MAP_TYPE type, int rows, int cols);

// Where a new raster is written until it is complete: a private directory
// beside the final name (no rights for others, created exclusively under a
// name no one can predict), holding the dataset under the final file name
// with every sidecar its driver writes. Both directories are held open from
// the private directory's creation to its removal, and everything inside it
// is reached through its descriptor (GDAL through "/proc/self/fd/N/NAME"),
// so that renaming or replacing either by name changes nothing. Committing
// renames each declared file into the final directory
// (raster_output_files.cpp).
struct output_files {
    std::string final_name; // the caller's name
    std::string directory;  // of the final name
    std::string base;       // file name of the final name
    int directory_fd = -1;  // the final directory, held
    int work_fd = -1;       // the private directory, held
    std::string work_entry; // the private directory's name in the final directory
    std::string work_dir;   // the private directory through its descriptor (/proc/self/fd/N)
    std::string work_name;  // work_dir/base
    std::string stage_name; // work_dir/<stage>.tif for drivers that only copy, else ""
    bool vector = false;    // a vector dataset, named so in messages
};

// The files of a new raster of that name, before its private directory exists.
output_files output_files_for(const char *name);
// Creates the private directory, exclusively, opens it and the final
// directory, and registers it for removal on a fatal signal.
void make_work_files(output_files &files);
// Removes the private directory with everything in it, through its
// descriptor. Reports nothing: it also runs on the way out of a failed run.
void discard_work_files(output_files &files);
// The files beside a new raster that GDAL would read as part of it
// (NAME.aux.xml, NAME.ovr, a world file STEM.tfw, ... by the rules of the
// output's driver) and that exist now, each looked up by its exact name
// (raster_sidecars.cpp).
std::vector<std::string> sidecars_present(const output_files &files);
// Why such a file stops the new raster: it is not a regular file; its name
// is one that any dataset of the stem may own (STEM.wld, STEM.aux); no
// earlier raster of the exact final name stands beside it (then it is
// another dataset's or a leftover, never removed); or the policy of new
// files refuses its removal. "" when --overwrite may remove it.
std::string sidecar_problem(const output_files &files, const std::string &file);
// Why a file that the driver writes beside the raster (STEM.prj, an ENVI
// header) may not be written: it exists with no earlier raster of the exact
// final name (another dataset's), or the policy of new files refuses it.
std::string written_beside_problem(const output_files &files, const std::string &file);
// The files of a dataset written in the private directory, by name, the
// main file last; `problem` says why there are none to commit.
std::vector<std::string> declared_work_files(const output_files &files, GDALDataset &written,
                                             std::string &problem);
// Moves the declared files onto their final names: both directories checked
// to be still where they were, each file checked to be a regular file of
// this run and synced, every target checked first (no overwriting without
// --overwrite, atomically; nothing but regular files and links replaced),
// the main file last, stale sidecars of an earlier raster removed, the
// directory synced. `beside`, under the directory's lock before the renames,
// says why the files beside the final name stop the commit, or lists in
// its argument files of the earlier dataset that the new one leaves out,
// removed then. With `hold_signals_after`, the fatal signals held during
// the renames stay held once they succeed (for the process's last output).
// Returns why it failed, or "" (either way the private directory is gone).
using beside_check = std::function<std::string(std::vector<std::string> &stale)>;
std::string commit_work_files(output_files &files, const std::vector<std::string> &declared,
                              const beside_check &beside = {}, bool hold_signals_after = false);

// While it lives, GDAL's own temporary files (CPL_TMPDIR) of this thread go
// into the private directory, so that they go with it; the thread's earlier
// setting comes back after, and other threads' and the process's stay theirs.
class private_temporaries {
  public:
    explicit private_temporaries(const output_files &files);
    ~private_temporaries();
    private_temporaries(const private_temporaries &) = delete;
    private_temporaries &operator=(const private_temporaries &) = delete;

  private:
    bool had_ = false;
    std::string previous_;
};

// Stops the process (SIGSTOP) at a named stage of writing an output when
// KORVANE_PAUSE_AT names that stage, so that tests can act at exactly that
// point: "made" (a private directory made and opened), "trial" (a trial
// raster written), "write" (the output created, before its rows), "copy"
// (halfway through the copy of a driver that only copies), "commit" (before
// the commit's checks), "committed" (a vector dataset committed).
void pause_point(const char *stage);

class new_raster; // its life, from the check to the commit (new_raster/new_raster.h)

// Rasters written in parts (raster_parts.cpp): whether `name` is one; the
// parts of the earlier raster of that name, added to the files that a run
// writes or removes beside it; the VRT of one waiting for its metadata, or
// null; its commit, if there is one.
bool writes_in_parts(const char *name);
void add_earlier_parts(const char *name, std::vector<std::string> &written);
GDALDataset *uncommitted_parts_dataset(const char *name);
void commit_parts(const char *name);

// What tells a file that is read apart from one rewritten or replaced: its
// device, inode, size and time of modification (to the nanosecond).
struct file_identity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    bool operator==(const file_identity &) const = default;
};
// The identity of the file at `path` now; false where it cannot be read.
bool identify_file(const std::string &path, file_identity &identity);

struct raster_descriptor {
    std::string name;
    std::vector<file_identity> files; // an input's files, as they were opened
    bool is_new = false;
    RASTER_MAP_TYPE map_type = CELL_TYPE;
    int rows = 0;
    int cols = 0;
    dataset_ptr dataset;
    GDALRasterBand *band = nullptr;
    input_strips in;
    output_strips out;
    new_raster *created = nullptr; // a new raster only, held until its commit
};

// Descriptor table: a descriptor is an index into it (raster_descriptors.cpp).
int add_descriptor(std::unique_ptr<raster_descriptor> descriptor);
raster_descriptor &descriptor_of(int descriptor, const char *caller);
void remove_descriptor(int descriptor);
// A raster of that name open for reading, or null.
raster_descriptor *open_input_named(const char *name);

// Strip sizes: a strip aims at target bytes in whole block rows and never
// exceeds cap bytes, with at least one row. Tests lower them to get many
// strips out of tiny rasters.
struct strip_limits {
    std::size_t target_bytes;
    std::size_t cap_bytes;
};
strip_limits get_strip_limits();
void set_strip_limits(strip_limits limits);

// Strip set-up and the end of writing (raster_rows.cpp).
void prepare_input_strips(raster_descriptor &raster);
// Reads the strip of an input raster that holds the given row, unless it is
// held already; false, with GDAL's text in failure, where the read fails.
bool hold_strip(raster_descriptor &raster, int row, std::string &failure);
// The blocks of the file that one strip of an input raster spans.
long long blocks_per_strip(const raster_descriptor &raster);
void prepare_output_strips(raster_descriptor &raster);
void write_remaining_rows(raster_descriptor &raster);

// Ends the writing of a new raster's rows (Rast_close): its last rows
// written and flushed; the raster waits for its title, history and commit
// (new_raster.cpp).
void finish_output(raster_descriptor &raster);

// The least bytes of a parallel read of rows that a thread joins for
// (raster_cells.cpp): a thread costs its start and its own open of the file.
// Tests lower it to read tiny rasters on several threads.
std::size_t get_thread_share();
void set_thread_share(std::size_t bytes);

} // namespace korvane_raster
