// The longest flow path module's driver: start-up, then the lengths (from
// the engine or a raster of uflen's), the outlets, the trace of every path
// in parallel, their attributes and the vector output.
#include "lfp.h"

#include "diagnostics.h"
#include "direction_reader.h"
#include "encoding_turns.h"
#include "flow_length.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "pipeline.h"
#include "raster.h"
#include "timeval_diff.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

namespace {

// The file of a name as it stands: a raster replaced under its name (a copy
// renamed over it) between two reads differs in device, inode, size or
// time of modification. Not known for a name that is no local file.
struct file_state {
    bool known = false;
    struct stat status {};
};

file_state state_of(const char *name) {
    file_state state;
    state.known = stat(name, &state.status) == 0;
    return state;
}

void check_same_file(const char *name, const file_state &first) {
    const file_state now = state_of(name);
    if (!first.known)
        return;
    const struct stat &a = first.status;
    const struct stat &b = now.status;
    if (now.known && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
        a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec)
        return;
    G_fatal_error(_("Raster <%s> changed while it was read: it was rewritten, replaced or "
                    "removed since the lengths were computed, so the paths would mix two "
                    "rasters"),
                  name);
}

double seconds_between(const timeval &later, const timeval &earlier) {
    return static_cast<double>(timeval_diff(nullptr, &later, &earlier)) / 1000000.0;
}

// What the command line asks for: the directions and their reading as
// uflen takes them, and the paths.
struct path_request {
    run_request directions; // input=, format=, encoding=, -m and -o
    const char *outlets;
    const char *output;
    const char *output_format; // null for the one of the output's extension
    const char *elevation;     // null without one
    const char *length;        // null without one
    double min_length;
    const char *snap; // null for the default distance
    bool layer_only;
};

// The lengths of a raster that uflen wrote for this grid: on the grid of the
// current region, in its coordinate system, in single precision; its nulls
// become NaN.
raster_map *read_length_raster(const char *name, const grid_frame &grid) {
    Rast_close(Rast_open_old(name, ""));
    GDALDatasetUniquePtr dataset(
        GDALDataset::Open(name, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!dataset)
        G_fatal_error(_("Unable to open raster <%s>: %s"), name, CPLGetLastErrorMsg());
    const OGRSpatialReference *crs = dataset->GetSpatialRef();
    if ((crs == nullptr) != !grid.crs || (crs != nullptr && !crs->IsSame(grid.crs.get())))
        G_fatal_error(_("Length raster <%s> is not in the coordinate system of the flow "
                        "directions"),
                      name);
    GDALRasterBand *band = dataset->GetRasterBand(1);
    if (band->GetRasterDataType() != GDT_Float32)
        G_fatal_error(_("Length raster <%s> does not hold single-precision cells, as uflen "
                        "writes them"),
                      name);
    check_grid_fits(name, grid.rows, grid.cols);
    Cell_head region;
    Rast_get_window(&region);
    raster_map *map = allocate_grid(name, grid.rows, grid.cols, INT_MIN, region);
    int has_nodata = 0;
    const double nodata = band->GetNoDataValue(&has_nodata);
    for (int32_t row = 0; row < grid.rows; row++) {
        G_percent(row, grid.rows, 2);
        float *cells = map->cells + static_cast<uint64_t>(row) * grid.cols;
        if (band->RasterIO(GF_Read, 0, row, grid.cols, 1, cells, grid.cols, 1, GDT_Float32, 0, 0,
                           nullptr) != CE_None)
            G_fatal_error(_("Unable to read row %d of raster <%s>: %s"), row + 1, name,
                          CPLGetLastErrorMsg());
        if (has_nodata && !std::isnan(nodata))
            for (int32_t col = 0; col < grid.cols; col++)
                if (static_cast<double>(cells[col]) == nodata)
                    cells[col] = std::nanf("");
    }
    G_percent(1, 1, 2);
    map->null_value = std::nan("");
    return map;
}

// The run's lines that uflen-lfp says: only that it calculates the
// lengths (it has said the rest of the reading already).
class length_messages final : public run_messages {
  public:
    void plan(const run_plan &) override {}
    void stage_begins(run_stage stage, const char *text, const char *) override {
        if (stage == run_stage::compute)
            G_message("%s", text);
    }
    void stage_ends(run_stage, const char *, double) override {}
    void cells(int64_t) override {}
    void total(double) override {}
    bool says_units() const override { return false; }
};

// The lengths computed by the engine, as uflen computes them, on the step
// table `row_steps` of -m, kept in memory.
raster_map *compute_lengths(const path_request &request, const float *row_steps,
                            input_census &census) {
    raster_source source(row_steps);
    kept_grid_sink sink;
    length_messages messages;
    const run_plan plan = plan_run(request.directions, source, sink, this_process());
    census = run_upstream_length(request.directions, plan, source, sink, messages,
                                 *whole_grid_strategy(source, sink))
                 .input;
    return sink.grid();
}

// The conversion of the input's values that the lengths were computed with.
direction_conversion *conversion_for(const path_request &request, const input_census *census) {
    const char *format =
        census != nullptr ? census->encoding.format : settled_request_format(request.directions);
    return new_request_conversion(request.directions, format, 0);
}

// The most cells of paths traced and held at once, and the most outlets: a
// batch of outlets is traced in parallel and written before the next, so
// that the paths' memory stays bounded beside the grid's.
constexpr uint64_t batch_cells = uint64_t{1} << 22;
constexpr size_t batch_outlets = size_t{1} << 16;
// outlets=all beyond this many paths gets a warning.
constexpr size_t many_paths = 100000;

float shortest_step(const step_table &steps) {
    float shortest = 0.0f;
    for (const float step : steps.table)
        if (step > 0.0f && (shortest == 0.0f || step < shortest))
            shortest = step;
    return shortest;
}

// At most the cells of the path into a cell of this length: each step adds
// at least the shortest step (with room for the rounding of the sums).
uint64_t most_cells(float length, float shortest, uint64_t grid_cells) {
    if (!(shortest > 0.0f) || !(length >= 0.0f))
        return grid_cells;
    const double bound = static_cast<double>(length) / shortest * 1.01 + 2.0;
    return bound < static_cast<double>(grid_cells) ? static_cast<uint64_t>(bound) : grid_cells;
}

float length_at(const raster_map &lengths, grid_cell cell) {
    return lengths.cells[static_cast<uint64_t>(cell.row) * lengths.cols + cell.col];
}

// Traces the paths of outlets [begin, end) on the run's threads, in the
// outlets' order whatever the thread count.
std::vector<traced_outlet> trace_batch(const outlet_set &set, size_t begin, size_t end,
                                       const raster_map &lengths, direction_blocks &blocks,
                                       const step_table &steps, const path_request &request) {
    const size_t count = end - begin;
    std::vector<traced_outlet> paths(count);
    std::vector<std::string> problems(count);
#pragma omp parallel
    {
        direction_view directions(blocks);
        // Each thread writes only the entries of the outlets it takes.
#pragma omp for schedule(dynamic, 1)
        for (size_t i = 0; i < count; i++) {
            const outlet &from = set.outlets[begin + i];
            paths[i].from = &from;
            paths[i].length = length_at(lengths, from.cell);
            problems[i] = trace_path(lengths, directions, steps, from.cell, paths[i].path);
        }
    }
    for (const std::string &problem : problems) {
        if (problem.empty())
            continue;
        if (request.length != nullptr)
            G_fatal_error(_("Length raster <%s> does not hold the upstream flow lengths of <%s>: "
                            "at %s the length does not follow from the cells upstream"),
                          request.length, request.directions.input, problem.c_str());
        G_fatal_error(_("The lengths of <%s> do not follow from its directions at %s"),
                      request.directions.input, problem.c_str());
    }
    return paths;
}

// The snap distance of the outlets, in map units: snap=, else two cells.
double snap_distance(const path_request &request, const grid_frame &grid) {
    if (request.snap == nullptr)
        return default_snap_distance(grid);
    const double distance = std::strtod(request.snap, nullptr);
    if (!(distance >= 0) || !std::isfinite(distance))
        G_fatal_error(_("Value <%s> of option <snap> is not a distance of 0 or more"),
                      request.snap);
    return distance;
}

// What the paths are traced with, and written to.
struct path_run {
    const raster_map &lengths;
    direction_blocks &blocks;
    const step_table &steps;
    const path_request &request;
    elevation_reader *elevations;
    path_writer &writer;
    double trace_seconds = 0;
    double write_seconds = 0;
};

// Traces every outlet's path and writes it, batch by batch in the outlets'
// order, with its slopes where there is an elevation raster.
void trace_and_write(const outlet_set &set, path_run &run) {
    const raster_map &lengths = run.lengths;
    const float shortest = shortest_step(run.steps);
    const uint64_t grid_cells = static_cast<uint64_t>(lengths.rows) * lengths.cols;
    timeval start;
    timeval end;
    for (size_t begin = 0; begin < set.outlets.size();) {
        gettimeofday(&start, nullptr);
        size_t stop = begin;
        for (uint64_t cells = 0; stop < set.outlets.size() && stop - begin < batch_outlets;
             stop++) {
            cells += most_cells(length_at(lengths, set.outlets[stop].cell), shortest, grid_cells);
            if (stop > begin && cells > batch_cells)
                break;
        }
        std::vector<traced_outlet> paths =
            trace_batch(set, begin, stop, lengths, run.blocks, run.steps, run.request);
        if (run.elevations != nullptr)
            for (traced_outlet &traced : paths)
                traced.slopes = run.elevations->slopes_of(lengths, traced.path);
        gettimeofday(&end, nullptr);
        run.trace_seconds += seconds_between(end, start);
        run.writer.write(paths);
        gettimeofday(&start, nullptr);
        run.write_seconds += seconds_between(start, end);
        begin = stop;
    }
}

// outlets=all takes the grid's outlets a band of rows at a time, so that
// they are never all held (a grid of one-cell basins has one a cell): at
// most about 256 K cells a band.
int32_t band_rows(const raster_map &lengths) {
    return std::max<int32_t>(1, (int32_t{1} << 18) / std::max<int32_t>(1, lengths.cols));
}

// outlets=all: the grid's outlets taken band by band and traced and
// written a batch at a time, a batch gathered over as many bands as it
// takes (so that each batch keeps every thread busy, as one long path per
// band would not), in row order; the warning about their number once the
// count passes many_paths. Returns the number of paths.
size_t trace_and_write_grid_outlets(path_run &run) {
    const raster_map &lengths = run.lengths;
    size_t count = 0;
    outlet_set pending;
    for (int32_t row = 0; row < lengths.rows; row += band_rows(lengths)) {
        const outlet_set band = grid_outlets(lengths, run.blocks, run.request.min_length, row,
                                             std::min(lengths.rows, row + band_rows(lengths)));
        if (count <= many_paths && count + band.outlets.size() > many_paths)
            G_warning(_("outlets=all gives more than %zu paths; min_length keeps only the "
                        "longer ones"),
                      many_paths);
        count += band.outlets.size();
        pending.outlets.insert(pending.outlets.end(), band.outlets.begin(), band.outlets.end());
        if (pending.outlets.size() >= batch_outlets) {
            trace_and_write(pending, run);
            pending.outlets.clear();
        }
    }
    trace_and_write(pending, run);
    return count;
}

void run(const path_request &request) {
    timeval stage_start;
    timeval stage_end;
    gettimeofday(&stage_start, nullptr);
    const timeval run_start = stage_start;

    G_message(_("Reading flow direction raster <%s>..."), request.directions.input);
    float *row_steps = request.directions.metres ? metre_steps(request.directions.input) : nullptr;
    const bool in_metres = row_steps != nullptr;
    const file_state first_read = state_of(request.directions.input);
    const int descriptor = Rast_open_old(request.directions.input, "");
    check_direction_type(request.directions.input, descriptor);
    Rast_close(descriptor);
    const grid_frame grid = read_grid_frame(request.directions.input);
    report_units(request.directions.input, in_metres);
    // The step table is in metres on a geographic grid; on a projected one
    // (cells that are not square) it is in the system's own unit.
    const bool lengths_in_metres = in_metres && grid.crs && grid.crs->IsGeographic();

    // Every input is checked before the lengths are computed.
    std::unique_ptr<elevation_reader> elevations;
    if (request.elevation != nullptr)
        elevations = std::make_unique<elevation_reader>(request.elevation,
                                                        metres_per_length(grid, lengths_in_metres));
    const bool all = std::strcmp(request.outlets, "all") == 0;
    outlet_set set;
    double snap = 0;
    if (!all) {
        snap = snap_distance(request, grid);
        set = read_outlet_layer(request.outlets, grid);
        set.snapped = snap > 0;
        check_outlet_fields(set, elevations != nullptr);
        if (request.min_length != 0)
            G_warning(_("Option <min_length> applies only with outlets=all; it is ignored"));
    } else {
        if (request.min_length < 0)
            G_fatal_error(_("Value <%g> of option <min_length> is below 0"), request.min_length);
        if (request.snap != nullptr)
            G_warning(_("Option <snap> applies only to a layer of outlets; it is ignored"));
    }
    path_writer writer(request.output, request.output_format, grid, set, elevations != nullptr,
                       request.layer_only);
    std::vector<std::string> inputs = {request.directions.input};
    for (const char *input : {request.elevation, request.length, all ? nullptr : request.outlets})
        if (input != nullptr)
            inputs.emplace_back(input);
    writer.refuse_replacing(inputs);

    input_census census;
    raster_map *lengths = request.length != nullptr ? read_length_raster(request.length, grid)
                                                    : compute_lengths(request, row_steps, census);
    step_table steps = uniform_step_table(lengths->x_res, lengths->y_res);
    if (in_metres) {
        steps.table.assign(row_steps, row_steps + static_cast<size_t>(grid.rows) * steps_per_row);
        steps.stride = steps_per_row;
        G_free(row_steps);
    }
    direction_conversion *conversion =
        conversion_for(request, request.length != nullptr ? nullptr : &census);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Time for the upstream flow lengths: %f seconds"),
              seconds_between(stage_end, stage_start));

    gettimeofday(&stage_start, nullptr);
    {
        direction_blocks blocks(request.directions.input, *conversion, grid.rows, grid.cols);
        if (!all) {
            if (set.snapped)
                snap_outlets(set, *lengths, grid, snap, request.outlets);
            drop_outlets_without_length(set, *lengths, request.outlets);
        }
        if (all)
            G_message(_("Tracing the longest flow paths of the grid's outlets..."));
        else
            G_message(_("Tracing %zu longest flow paths..."), set.outlets.size());
        G_message(_("Writing longest flow paths <%s> as they are traced..."), request.output);
        path_run paths{*lengths, blocks, steps, request, elevations.get(), writer};
        if (all)
            G_message(_("Traced %zu longest flow paths"), trace_and_write_grid_outlets(paths));
        else
            trace_and_write(set, paths);
        // The directions are read three times (their type, the lengths,
        // the trace): all of one raster, or no paths.
        blocks.check_unchanged();
        check_same_file(request.directions.input, first_read);
        if (elevations)
            elevations->report();
        G_message(_("Trace time for longest flow paths: %f seconds"), paths.trace_seconds);
        G_message(_("Write time for longest flow paths: %f seconds"), paths.write_seconds);
    }
    free_direction_conversion(conversion);
    free_raster_map(lengths);
    gettimeofday(&stage_start, nullptr);
    writer.commit();
    gettimeofday(&stage_end, nullptr);
    G_message(_("Commit time for longest flow paths: %f seconds"),
              seconds_between(stage_end, stage_start));
    G_message(_("Total elapsed time: %lf seconds"), seconds_between(stage_end, run_start));
}

} // namespace

int main(int argc, char *argv[]) {
    G_gisinit(argv[0]);
    G_add_version_text("uflen-lfp " UFLEN_VERSION);
    Rast_describe_library();
    const lfp_options opt = define_lfp_options();

    if (G_parser(argc, argv))
        exit(EXIT_FAILURE);

    path_request request{};
    request.directions.input = opt.input->answer;
    request.directions.format = opt.format->answer;
    request.directions.encoding = opt.encoding->answer;
    request.outlets = opt.outlets->answer;
    request.output = opt.output->answer;
    request.output_format = opt.output_format->answer;
    request.elevation = opt.elevation->answer;
    request.length = opt.length->answer;
    request.min_length = std::strtod(opt.min_length->answer, nullptr);
    request.snap = opt.snap->answer;
    request.directions.metres = opt.metres->answer != 0;
    request.directions.outlets = opt.outlet_values->answer != 0;
    request.layer_only = opt.layer_only->answer != 0;
    if (std::strcmp(request.directions.format, "custom") == 0 &&
        request.directions.encoding == nullptr)
        G_fatal_error(_("Custom format requires <%s>"), opt.encoding->key);
    check_output_driver(request.output, request.output_format);

    const int nprocs = G_set_omp_num_threads(opt.nprocs);
    if (nprocs > 1)
        G_message(_("Parallel computing using %d threads..."), nprocs);
    else
        G_message(_("Serial computing..."));

    run(request);
    return EXIT_SUCCESS;
}
