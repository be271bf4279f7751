// The longest flow path module: the records that pass between its stages
// and the functions that cross its source files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class OGRFeature;
class OGRFeatureDefn;
class OGRSpatialReference;
struct Option;
struct Flag;
struct direction_conversion;
struct raster_map;

// The module's option records, in definition order.
struct lfp_options {
    Option *input;
    Option *format;
    Option *encoding;
    Option *outlets;
    Option *output;
    Option *output_format;
    Option *elevation;
    Option *length;
    Option *min_length;
    Option *snap;
    Option *nprocs;
    Flag *metres;        // -m
    Flag *outlet_values; // -o
    Flag *layer_only;    // -l
};

// Defines the module record, its options and its flags.
lfp_options define_lfp_options();

struct grid_cell {
    int32_t row;
    int32_t col;
};

// Where the grid lies: its size, geotransform (a unit grid without one) and
// coordinate system (null without one), read from the direction raster.
struct grid_frame {
    int32_t rows = 0;
    int32_t cols = 0;
    double transform[6] = {0, 1, 0, 0, 0, -1};
    std::shared_ptr<OGRSpatialReference> crs;
    double centre_x(int32_t col) const { return transform[0] + (col + 0.5) * transform[1]; }
    double centre_y(int32_t row) const { return transform[3] + (row + 0.5) * transform[5]; }
};
grid_frame read_grid_frame(const char *name);

// The steps between neighbouring cells as the engine adds them: `table`
// holds three floats a row (east-west within the row, north-south and
// diagonal to the next row), with `stride` 3, or one entry for every row
// with `stride` 0.
struct step_table {
    std::vector<float> table;
    int32_t stride = 0;
};
// The engine's uniform steps for cells of these resolutions.
step_table uniform_step_table(double x_res, double y_res);

// The direction codes of the input raster, read again by blocks of rows
// around the cells asked for: the engine has overwritten the grid's codes
// with lengths. Blocks are shared by every thread; a bounded number stays
// held. Each cell gives the code byte that the engine reads from it (255
// where it has no direction, and for a null cell).
class direction_blocks {
  public:
    direction_blocks(const char *name, direction_conversion &conversion, int32_t rows,
                     int32_t cols);
    ~direction_blocks();
    direction_blocks(const direction_blocks &) = delete;
    direction_blocks &operator=(const direction_blocks &) = delete;

    using block = std::vector<uint8_t>;
    static constexpr int32_t block_rows = 64;
    // The block of rows that holds `row`, read when no thread holds it.
    std::shared_ptr<const block> fetch(int32_t index);
    int32_t cols() const { return cols_; }
    int32_t rows() const { return rows_; }
    // Ends the run when the raster changed since these blocks opened it.
    void check_unchanged() const;

  private:
    void evict();
    std::mutex guard_;
    int descriptor_;
    direction_conversion &conversion_;
    int32_t rows_;
    int32_t cols_;
    size_t capacity_; // blocks kept
    uint64_t clock_ = 0;
    struct held_block {
        std::shared_ptr<const block> cells;
        uint64_t used;
    };
    std::unordered_map<int32_t, held_block> held_;
    std::vector<int32_t> input_;
    std::vector<float> converted_;
};

// One thread's window on the blocks: the last few it used, read without a lock.
class direction_view {
  public:
    explicit direction_view(direction_blocks &blocks) : blocks_(blocks) {}
    uint8_t code(int32_t row, int32_t col);

  private:
    direction_blocks &blocks_;
    static constexpr int slots = 4;
    int32_t index_[slots] = {-1, -1, -1, -1};
    std::shared_ptr<const direction_blocks::block> block_[slots];
    int next_ = 0;
};

// An outlet to trace from: its feature (null for outlets=all), its point in
// the grid's system, its cell and the distance it was snapped by.
struct outlet {
    int64_t fid = -1;
    double x = 0;
    double y = 0;
    grid_cell cell{};
    double moved = 0;
    std::shared_ptr<OGRFeature> feature;
};

// The outlets of a point layer, each at the cell that contains it (after
// reprojection into the grid's system); the layer's fields in `fields`.
// Outlets outside the grid, on a null cell or without a length are
// reported by feature id and skipped; a layer of points that all lie
// outside the grid ends the run with both extents.
struct outlet_set {
    std::vector<outlet> outlets;
    std::shared_ptr<OGRFeatureDefn> fields; // null for outlets=all
    bool snapped = false;                   // the paths record the distance moved
};
outlet_set read_outlet_layer(const char *name, const grid_frame &grid);
// The snap distance without snap=: two cells (of the larger resolution).
double default_snap_distance(const grid_frame &grid);
// Moves each outlet to the cell of the largest length whose centre lies
// within `distance` of the centre of the outlet's cell (of equal lengths
// the nearest, then the first row by row), recording the distance moved.
// Warns, with the point's coordinates, of an outlet moved by more than one
// cell, and of one whose cell holds under 1 % of the largest length within
// twice the distance. Cells without a length are never chosen.
void snap_outlets(outlet_set &set, const raster_map &lengths, const grid_frame &grid,
                  double distance, const char *name);
// Drops, with a warning for each, the outlets on cells without a length.
void drop_outlets_without_length(outlet_set &set, const raster_map &lengths, const char *name);
// Every cell of rows [first_row, end_row) whose flow leaves the grid, drains
// into a null cell or that has no direction, with a length of at least
// `min_length`, in row order.
outlet_set grid_outlets(const raster_map &lengths, direction_blocks &blocks, double min_length,
                        int32_t first_row, int32_t end_row);

// A longest flow path: its cells from the source to the outlet.
struct flow_path {
    std::vector<grid_cell> cells;
};

// The longest path into `start`: from each cell to the upstream neighbour
// that drains into it with the largest length (the first in the engine's
// scan order NW, N, NE, W, E, SW, S, SE on a tie), each step checked to give
// the cell's length bit for bit. Returns "" or the cell where the lengths do
// not follow from the directions.
std::string trace_path(const raster_map &lengths, direction_view &directions,
                       const step_table &steps, grid_cell start, flow_path &path);

// What an elevation raster adds to a path, in metres and m/m.
struct path_slopes {
    bool elevations = false; // both ends have an elevation
    double source_elevation = 0;
    double outlet_elevation = 0;
    bool slopes = false; // mean and 10-85 slope known
    double mean_slope = 0;
    double slope_10_85 = 0;
    bool kirpich = false; // the time of concentration is known
    double kirpich_minutes = 0;
};

// The elevations of the cells of paths, read from a raster on the grid
// with its band's scale, offset, nodata value and mask applied.
class elevation_reader {
  public:
    // `metres_per_length`: metres per unit of the lengths, or 0 where they
    // are not linear (degrees), which leaves slopes unknown.
    elevation_reader(const char *name, double metres_per_length);
    ~elevation_reader();
    elevation_reader(const elevation_reader &) = delete;
    elevation_reader &operator=(const elevation_reader &) = delete;
    path_slopes slopes_of(const raster_map &lengths, const flow_path &path);
    // Warns, once for the run, about the paths whose slopes were left null.
    void report() const;

  private:
    bool elevation_at(grid_cell cell, double &value);
    struct dataset;
    std::unique_ptr<dataset> dataset_;
    std::string name_;
    double metres_per_length_;
    double metres_per_elevation_ = 1.0;
    uint64_t without_elevation_ = 0;
    uint64_t not_descending_ = 0;
};

// Metres per unit of a grid's lengths: 1 with lengths on the ellipsoid or
// without a coordinate system, the projected system's unit, or 0 for
// degrees.
double metres_per_length(const grid_frame &grid, bool in_metres);

// The paths with their attributes, in outlet order.
struct traced_outlet {
    const outlet *from;
    flow_path path;
    float length;
    path_slopes slopes;
};

// Ends the run where no OGR driver writes the output: the one that `format`
// names (null for none), else the one of the name's extension, GeoPackage
// for a name without one.
void check_output_driver(const char *name, const char *format);
// Ends the run where an outlet field has the name of one of the paths' own.
void check_outlet_fields(const outlet_set &set, bool with_elevation);

// The output from its creation, before the lengths are computed (so that
// a format, a coordinate system, an outlet field or a file beside it that
// cannot be written ends the run before any work), to its commit: the paths
// as line strings in the grid's system, in the output's private directory
// until complete. With `layer_only` the earlier GeoPackage keeps its other
// layers and only the paths' layer is replaced; without it, one with other
// layers is refused.
class path_writer {
  public:
    path_writer(const char *name, const char *format, const grid_frame &grid, const outlet_set &set,
                bool with_elevation, bool layer_only);
    ~path_writer();
    path_writer(const path_writer &) = delete;
    path_writer &operator=(const path_writer &) = delete;
    // Ends the run where the output would replace a file of one of the
    // input datasets `inputs`, whatever names either is given by.
    void refuse_replacing(const std::vector<std::string> &inputs) const;
    // Writes paths after those written before.
    void write(const std::vector<traced_outlet> &paths);
    // Closes the dataset and commits it, once it reads back whole.
    void commit();

  private:
    struct state;
    std::unique_ptr<state> state_;
};
