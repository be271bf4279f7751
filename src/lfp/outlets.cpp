// The outlets to trace from: the points of a layer that OGR reads, each at
// the cell that contains it, or every outlet of the grid.
#include "lfp.h"

#include "gis.h"
#include "raster.h"
#include "raster_map.h"

#include <algorithm>
#include <cmath>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

namespace {

// Open options that make the CSV driver take points from columns named
// like coordinates.
const char *const csv_options[] = {"X_POSSIBLE_NAMES=x,X,lon,longitude,easting",
                                   "Y_POSSIBLE_NAMES=y,Y,lat,latitude,northing",
                                   "KEEP_GEOM_COLUMNS=NO", nullptr};

// Lets the smart pointer hand the transformation back through DestroyCT, so that the library that
// allocated it also frees it. Each return path of the callers then releases it without further
// code.
struct transform_releaser {
    void operator()(OGRCoordinateTransformation *transform) const {
        OGRCoordinateTransformation::DestroyCT(transform);
    }
};
using transform_ptr = std::unique_ptr<OGRCoordinateTransformation, transform_releaser>;

// The transformation from the layer's system into the grid's, or null where
// they are the same or either has none.
transform_ptr transform_into_grid(OGRLayer &layer, const grid_frame &grid, const char *name) {
    const OGRSpatialReference *from = layer.GetSpatialRef();
    // The notice needs a grid that does state a system. Where neither side has one, nothing is
    // assumed that the user could correct, and the points are taken as they are without a message.
    if (from == nullptr && grid.crs)
        G_message(_("Outlets <%s> state no coordinate system (a CSV's is read from a .prj "
                    "beside it): their points are taken in the grid's system"),
                  name);
    if (from == nullptr || !grid.crs || from->IsSame(grid.crs.get()))
        return nullptr;
    // The layer keeps ownership of its system and gives it out as const, so the axis order is set
    // on a copy.
    OGRSpatialReference source(*from);
    // Makes x the longitude or easting and y the latitude or northing, whatever order the
    // authority defines. Without it a system such as EPSG:4326, which is defined latitude first,
    // would take the two coordinates swapped.
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    transform_ptr transform(OGRCreateCoordinateTransformation(&source, grid.crs.get()));
    if (!transform)
        G_fatal_error(_("Unable to reproject outlets <%s> into the grid's coordinate system: %s"),
                      name, CPLGetLastErrorMsg());
    G_verbose_message(_("Outlets <%s> reprojected into the grid's coordinate system"), name);
    return transform;
}

// The cell that contains a point, false outside the grid.
bool cell_of(const grid_frame &grid, double x, double y, grid_cell &cell) {
    // Floor, not a plain cast, which rounds towards zero. With a west edge of 100 and cells 10
    // wide, x = 95 gives -0.5: floor makes it -1 and the point is refused, where a cast would put
    // it in column 0. A point on the edge between two columns belongs to the one with the higher
    // number.
    const double col = std::floor((x - grid.transform[0]) / grid.transform[1]);
    // The cell height at index 5 is negative for a grid with north up, so rows count southwards.
    // With a top edge of 500 and a height of -10, y = 485 gives 1.5 and so row 1.
    const double row = std::floor((y - grid.transform[3]) / grid.transform[5]);
    // Tested on the doubles, before the casts below, since casting a double outside the range of
    // int32_t is undefined. The negated form also refuses NaN, for which each comparison is false.
    if (!(col >= 0 && col < grid.cols && row >= 0 && row < grid.rows))
        return false;
    cell = {static_cast<int32_t>(row), static_cast<int32_t>(col)};
    return true;
}

// The point of a feature in the grid's system; false, with a warning, where
// it has none or cannot be reprojected.
bool point_of(OGRFeature &feature, OGRCoordinateTransformation *transform, const char *name,
              double &x, double &y) {
    // The feature keeps ownership of its geometry; the pointer is used only within this call. The
    // flattened type ignores Z and M, so a 3D point passes, while a multipoint is skipped even if
    // it holds a single point.
    const OGRGeometry *geometry = feature.GetGeometryRef();
    if (geometry == nullptr || geometry->IsEmpty() ||
        wkbFlatten(geometry->getGeometryType()) != wkbPoint) {
        G_warning(_("Outlet %lld of <%s> is not a point; skipped"),
                  static_cast<long long>(feature.GetFID()), name);
        return false;
    }
    const OGRPoint *point = geometry->toPoint();
    x = point->getX();
    y = point->getY();
    // Transform overwrites x and y in place. After a false return they hold nothing usable, and
    // the caller must skip the feature.
    if (transform != nullptr && !transform->Transform(1, &x, &y)) {
        G_warning(_("Outlet %lld of <%s> cannot be reprojected into the grid's coordinate "
                    "system; skipped"),
                  static_cast<long long>(feature.GetFID()), name);
        return false;
    }
    return true;
}

// The extent of points, for messages.
struct point_extent {
    // The bounds start inverted, so that the first point sets all four. Points (3, 7) and (5, 1)
    // give west 3, east 5, south 1 and north 7. With no point added the extent stays infinite, so
    // it is of use only after an add.
    double west = HUGE_VAL;
    double east = -HUGE_VAL;
    double south = HUGE_VAL;
    double north = -HUGE_VAL;
    void add(double x, double y) {
        west = std::min(west, x);
        east = std::max(east, x);
        south = std::min(south, y);
        north = std::max(north, y);
    }
};

// Ends the run where every point of the layer lies outside the grid: the
// points are not in the system they are taken in, or belong to another grid.
[[noreturn]] void refuse_points_off_grid(const char *name, const grid_frame &grid,
                                         const point_extent &points, size_t count,
                                         bool without_system) {
    // The edges come in grid order, not sorted. For y the second is the southern one where the
    // cell height is negative: 500 with 40 rows of -10 gives 500 and 100. The message therefore
    // takes the min and max of each pair.
    const double x_edges[2] = {grid.transform[0],
                               grid.transform[0] + grid.cols * grid.transform[1]};
    const double y_edges[2] = {grid.transform[3],
                               grid.transform[3] + grid.rows * grid.transform[5]};
    const std::string hint =
        without_system ? _(". The layer states no coordinate system, so its points are taken in "
                           "the grid's: for another system (longitude and latitude), state it "
                           "(for a CSV, in a .prj beside it)")
                       : "";
    G_fatal_error(_("None of the %zu points of outlets <%s> lies on the grid: the points span x "
                    "%.10g to %.10g, y %.10g to %.10g (in the grid's system), the grid x %.10g to "
                    "%.10g, y %.10g to %.10g%s"),
                  count, name, points.west, points.east, points.south, points.north,
                  std::min(x_edges[0], x_edges[1]), std::max(x_edges[0], x_edges[1]),
                  std::min(y_edges[0], y_edges[1]), std::max(y_edges[0], y_edges[1]), hint.c_str());
}

} // namespace

// Reads the first layer into a set of outlets, in the layer's order. Each point is brought into
// the grid's system and then matched to a cell; a feature that fails either step is left out. Two
// points in one cell both stay, as separate outlets. A layer without usable points gives an empty
// set and a warning, not an end of the run.
outlet_set read_outlet_layer(const char *name, const grid_frame &grid) {
    // The CSV driver with its options first, so that no other driver is told
    // of options it does not know; then any driver.
    const char *const csv_driver[] = {"CSV", nullptr};
    // An empty string means that there is no problem. The test comes before the first attempt to
    // open the name.
    if (const std::string problem = Rast_blocking_file_problem(name); !problem.empty())
        G_fatal_error(_("Unable to open outlets <%s> as a vector dataset: %s"), name,
                      problem.c_str());
    GDALDatasetUniquePtr dataset;
    {
        // A dataset of another format fails this first attempt as a matter of course, so its error
        // is kept from the user. The inner block ends the silence before the second attempt, whose
        // errors count.
        const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        dataset.reset(GDALDataset::Open(name, GDAL_OF_VECTOR | GDAL_OF_READONLY, csv_driver,
                                        csv_options, nullptr));
    }
    if (!dataset)
        dataset.reset(GDALDataset::Open(name, GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!dataset)
        G_fatal_error(_("Unable to open outlets <%s> as a vector dataset: %s"), name,
                      CPLGetLastErrorMsg());
    if (dataset->GetLayerCount() < 1)
        G_fatal_error(_("Outlets <%s> hold no layer"), name);
    if (dataset->GetLayerCount() > 1)
        G_warning(_("Outlets <%s> hold %d layers; the first is read"), name,
                  dataset->GetLayerCount());
    OGRLayer &layer = *dataset->GetLayer(0);
    const transform_ptr transform = transform_into_grid(layer, grid, name);

    outlet_set set;
    OGRFeatureDefn *defn = layer.GetLayerDefn();
    // The definition is reference counted. This extra reference keeps it alive after the dataset
    // closes at the end of this function, since the writer later reads the field names and types
    // from it.
    defn->Reference();
    set.fields.reset(defn, [](OGRFeatureDefn *held) { held->Release(); });
    layer.ResetReading();
    // Collected rather than warned of at once: if it turns out that no point lies on the grid, one
    // message with both extents replaces a warning for each point.
    std::vector<int64_t> outside;
    point_extent extent;
    for (OGRFeatureUniquePtr feature(layer.GetNextFeature()); feature;
         feature.reset(layer.GetNextFeature())) {
        outlet found;
        if (!point_of(*feature, transform.get(), name, found.x, found.y))
            continue;
        found.fid = feature->GetFID();
        // Added before the test against the grid, so points outside count too. The extent is read
        // only where all points lie outside, and then covers just those.
        extent.add(found.x, found.y);
        if (!cell_of(grid, found.x, found.y, found.cell)) {
            outside.push_back(found.fid);
            continue;
        }
        // Ownership moves from the loop's pointer to the outlet, so that the attributes can be
        // copied to the path later. The loop's pointer is null from here until the next feature is
        // read.
        found.feature.reset(feature.release(), [](OGRFeature *held) { delete held; });
        set.outlets.push_back(std::move(found));
    }
    // Needs at least one point outside. An empty layer, or one whose features were all skipped as
    // no points, has no extent to show and falls through to the warning below.
    if (set.outlets.empty() && !outside.empty())
        refuse_points_off_grid(name, grid, extent, outside.size(),
                               layer.GetSpatialRef() == nullptr);
    for (const int64_t fid : outside)
        G_warning(_("Outlet %lld of <%s> lies outside the grid; skipped"),
                  static_cast<long long>(fid), name);
    if (set.outlets.empty())
        G_warning(_("Outlets <%s> hold no point on the grid"), name);
    return set;
}

// Keeps the outlets whose cell has a length of zero or more, in their order, and warns of each
// other one. The cells must lie on the grid of the lengths, as the index is not tested here.
void drop_outlets_without_length(outlet_set &set, const raster_map &lengths, const char *name) {
    std::erase_if(set.outlets, [&](const outlet &at) {
        // The row is widened before the product: row 50000 of a grid with 50000 columns gives 2.5
        // billion, more than an int32_t can hold.
        const float length = lengths.cells[static_cast<uint64_t>(at.cell.row) * lengths.cols +
                                           static_cast<uint64_t>(at.cell.col)];
        if (std::isnan(length))
            G_warning(_("Outlet %lld of <%s> lies on a null cell; skipped"),
                      static_cast<long long>(at.fid), name);
        else if (length < 0.0f)
            G_warning(_("Outlet %lld of <%s> lies on a cell without a length (on a flow cycle, "
                        "or without direction while flow drains into it); skipped"),
                      static_cast<long long>(at.fid), name);
        // Written as a negation so that NaN is dropped together with the negative values; `length
        // < 0.0f` would keep it. A length of zero stays.
        return !(length >= 0.0f);
    });
}

// Finds the outlets among the rows from first_row up to, but not including, end_row. The neighbour
// a cell drains into may lie outside that range, so the lengths must cover the whole grid. Feature
// ids are numbered from 0 within each call, and no fields or features are set.
outlet_set grid_outlets(const raster_map &lengths, direction_blocks &blocks, double min_length,
                        int32_t first_row, int32_t end_row) {
    // The cell that each code drains into.
    static constexpr struct {
        // One bit for each direction, clockwise from east, with rows growing southwards. Code 32
        // in row 5, column 5 means a step of (-1, -1), into row 4, column 4.
        uint8_t code;
        int32_t drow;
        int32_t dcol;
    } ways[8] = {{1, 0, 1},   {2, 1, 1},    {4, 1, 0},   {8, 1, -1},
                 {16, 0, -1}, {32, -1, -1}, {64, -1, 0}, {128, -1, 1}};
    outlet_set set;
    direction_view directions(blocks);
    for (int32_t row = first_row; row < end_row; row++) {
        const float *here = lengths.cells + static_cast<uint64_t>(row) * lengths.cols;
        for (int32_t col = 0; col < lengths.cols; col++) {
            // The negation skips null cells as well as negative ones. The minimum is inclusive: a
            // cell whose length equals it is kept.
            if (!(here[col] >= 0.0f) || static_cast<double>(here[col]) < min_length)
                continue;
            const uint8_t code = directions.code(row, col);
            // Stays true for a code that is none of the eight, such as 0: the cell names no
            // neighbour to drain into, so its flow ends there.
            bool leaves = true;
            for (const auto &way : ways) {
                if (way.code != code)
                    continue;
                const int32_t to_row = row + way.drow;
                const int32_t to_col = col + way.dcol;
                // The bounds come first, so that the null test never reads outside the grid. With
                // 100 columns, code 1 in column 99 leads to column 100 and leaves. A neighbour
                // with a negative length is not null, so a cell that drains into it is no outlet.
                leaves = to_row < 0 || to_row >= lengths.rows || to_col < 0 ||
                         to_col >= lengths.cols ||
                         std::isnan(lengths.cells[static_cast<uint64_t>(to_row) * lengths.cols +
                                                  static_cast<uint64_t>(to_col)]);
            }
            if (leaves) {
                outlet found;
                found.fid = static_cast<int64_t>(set.outlets.size());
                found.cell = {row, col};
                set.outlets.push_back(std::move(found));
            }
        }
    }
    return set;
}
