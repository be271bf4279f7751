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
#include "raster.h"
#include "timeval_diff.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

namespace {

double seconds_between(const timeval &later, const timeval &earlier) {
    return static_cast<double>(timeval_diff(nullptr, &later, &earlier)) / 1000000.0;
}

struct run_request {
    const char *input;
    const char *format;
    const char *encoding;
    const char *outlets;
    const char *output;
    const char *output_format; // null for the one of the output's extension
    const char *elevation;     // null without one
    const char *length;        // null without one
    double min_length;
    bool metres;
    bool outlet_values;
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

// The lengths computed by the engine, as uflen computes them.
raster_map *compute_lengths(const run_request &request, const float *row_steps,
                            input_census &census) {
    raster_map *map = read_direction(request.input, request.format, request.encoding, &census,
                                     request.outlet_values);
    report_input(request.input, census);
    report_encoding_turns(request.input, census.checked_format, census.turns, census.detected);
    G_message(_("Calculating upstream flow length..."));
    if (row_steps != nullptr)
        uflen_leastmem(*map, row_steps);
    else
        uflen_leastmem(*map);
    report_lengths(census, nullify_raster_map(map));
    return map;
}

// The conversion of the input's values that the lengths were computed with.
direction_conversion *conversion_for(const run_request &request, const input_census *census) {
    if (census != nullptr)
        return new_direction_conversion(request.input, census->encoding.format, request.encoding, 0,
                                        request.outlet_values);
    const char *format = settled_direction_format(request.input, request.format, request.encoding,
                                                  request.outlet_values);
    return new_direction_conversion(request.input, format, request.encoding, 0,
                                    request.outlet_values);
}

// Traces every outlet's path on the run's threads; the paths keep the
// outlets' order whatever the thread count.
std::vector<traced_outlet> trace_all(const outlet_set &set, const raster_map &lengths,
                                     direction_blocks &blocks, const step_table &steps,
                                     const run_request &request) {
    const size_t count = set.outlets.size();
    std::vector<traced_outlet> paths(count);
    std::vector<std::string> problems(count);
#pragma omp parallel
    {
        direction_view directions(blocks);
#pragma omp for schedule(dynamic, 1)
        for (size_t i = 0; i < count; i++) {
            const grid_cell cell = set.outlets[i].cell;
            paths[i].from = &set.outlets[i];
            paths[i].length =
                lengths.cells[static_cast<uint64_t>(cell.row) * lengths.cols + cell.col];
            problems[i] = trace_path(lengths, directions, steps, cell, paths[i].path);
        }
    }
    for (const std::string &problem : problems) {
        if (problem.empty())
            continue;
        if (request.length != nullptr)
            G_fatal_error(_("Length raster <%s> does not hold the upstream flow lengths of <%s>: "
                            "at %s the length does not follow from the cells upstream"),
                          request.length, request.input, problem.c_str());
        G_fatal_error(_("The lengths of <%s> do not follow from its directions at %s"),
                      request.input, problem.c_str());
    }
    return paths;
}

void run(const run_request &request) {
    timeval stage_start;
    timeval stage_end;
    gettimeofday(&stage_start, nullptr);
    const timeval run_start = stage_start;

    G_message(_("Reading flow direction raster <%s>..."), request.input);
    float *row_steps = request.metres ? metre_steps(request.input) : nullptr;
    const bool in_metres = row_steps != nullptr;
    const int descriptor = Rast_open_old(request.input, "");
    check_direction_type(request.input, descriptor);
    Rast_close(descriptor);
    const grid_frame grid = read_grid_frame(request.input);
    report_units(request.input, in_metres);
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
    if (!all) {
        set = read_outlet_layer(request.outlets, grid);
        check_outlet_fields(set, elevations != nullptr);
        if (request.min_length != 0)
            G_warning(_("Option <min_length> applies only with outlets=all; it is ignored"));
    } else if (request.min_length < 0) {
        G_fatal_error(_("Value <%g> of option <min_length> is below 0"), request.min_length);
    }
    path_writer writer(request.output, request.output_format, grid, set, elevations != nullptr);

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
        direction_blocks blocks(request.input, *conversion, grid.rows, grid.cols);
        if (all)
            set = grid_outlets(*lengths, blocks, request.min_length);
        else
            drop_outlets_without_length(set, *lengths, request.outlets);
        G_message(_("Tracing %zu longest flow paths..."), set.outlets.size());
        std::vector<traced_outlet> paths = trace_all(set, *lengths, blocks, steps, request);
        if (elevations) {
            for (traced_outlet &traced : paths)
                traced.slopes = elevations->slopes_of(*lengths, traced.path);
            elevations->report();
        }
        gettimeofday(&stage_end, nullptr);
        G_message(_("Trace time for longest flow paths: %f seconds"),
                  seconds_between(stage_end, stage_start));

        gettimeofday(&stage_start, nullptr);
        G_message(_("Writing longest flow paths <%s>..."), request.output);
        writer.write(paths);
    }
    free_direction_conversion(conversion);
    free_raster_map(lengths);
    gettimeofday(&stage_end, nullptr);
    G_message(_("Output time for longest flow paths: %f seconds"),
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

    run_request request{};
    request.input = opt.input->answer;
    request.format = opt.format->answer;
    request.encoding = opt.encoding->answer;
    request.outlets = opt.outlets->answer;
    request.output = opt.output->answer;
    request.output_format = opt.output_format->answer;
    request.elevation = opt.elevation->answer;
    request.length = opt.length->answer;
    request.min_length = std::strtod(opt.min_length->answer, nullptr);
    request.metres = opt.metres->answer != 0;
    request.outlet_values = opt.outlet_values->answer != 0;
    if (std::strcmp(request.format, "custom") == 0 && request.encoding == nullptr)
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
