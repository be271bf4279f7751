// The scale factor of a projected coordinate system over a grid: how much
// longer a step in map units is than the same step on the ground. PROJ
// takes points of the grid back to longitude and latitude, and PROJ's
// geodesic routines measure the ground between them on the system's
// ellipsoid.
#include <cmath>

#include <geodesic.h>
#include <proj.h>

#include "geodesic_steps.h"
#include "raster.h"

namespace {

// Points along each axis, edges included: a 9 x 9 net holds the corners,
// the middles of the edges and the centre, and enough between them to find
// the extreme of a projection whose scale changes smoothly.
constexpr int net_points = 9;

// The objects of one measurement, released together.
struct proj_objects {
    PJ_CONTEXT *context = proj_context_create();
    PJ *crs = nullptr;
    PJ *conversion = nullptr; // the projection: base longitude and latitude to map units
    PJ *east_first = nullptr; // the same with longitude and easting first
    PJ *ellipsoid = nullptr;
    PJ *axes = nullptr;
    ~proj_objects() {
        for (PJ *object : {axes, ellipsoid, east_first, conversion, crs})
            proj_destroy(object);
        proj_context_destroy(context);
    }
};

// What a measurement needs: the inverse projection, the ellipsoid and the
// metres of one map unit.
struct projection {
    PJ *inverse = nullptr;
    geod_geodesic ellipsoid{};
    double metres_per_unit = 1.0;
};

bool prepare(proj_objects &proj, const std::string &crs, projection &out) {
    proj_log_level(proj.context, PJ_LOG_NONE);
    proj.crs = proj_create(proj.context, crs.c_str());
    if (proj.crs == nullptr || proj_get_type(proj.crs) != PJ_TYPE_PROJECTED_CRS)
        return false;
    proj.conversion = proj_crs_get_coordoperation(proj.context, proj.crs);
    proj.ellipsoid = proj_get_ellipsoid(proj.context, proj.crs);
    proj.axes = proj_crs_get_coordinate_system(proj.context, proj.crs);
    if (proj.conversion == nullptr || proj.ellipsoid == nullptr || proj.axes == nullptr)
        return false;
    proj.east_first = proj_normalize_for_visualization(proj.context, proj.conversion);
    double semi_major = 0.0;
    double inverse_flattening = 0.0;
    if (proj.east_first == nullptr ||
        !proj_ellipsoid_get_parameters(proj.context, proj.ellipsoid, &semi_major, nullptr, nullptr,
                                       &inverse_flattening) ||
        !proj_cs_get_axis_info(proj.context, proj.axes, 0, nullptr, nullptr, nullptr,
                               &out.metres_per_unit, nullptr, nullptr, nullptr))
        return false;
    out.inverse = proj.east_first;
    geod_init(&out.ellipsoid, semi_major,
              inverse_flattening == 0.0 ? 0.0 : 1.0 / inverse_flattening);
    return true;
}

// Longitude and latitude (degrees) of a point in map units; false outside
// the projection's domain.
bool ground_point(const projection &proj, double x, double y, double &longitude, double &latitude) {
    const PJ_COORD point = proj_trans(proj.inverse, PJ_INV, proj_coord(x, y, 0, 0));
    longitude = point.lp.lam;
    latitude = point.lp.phi;
    return std::isfinite(longitude) && std::isfinite(latitude);
}

// The scale of a step of `dx`, `dy` map units from (x, y): its length in
// metres over its length on the ground; 0 where it cannot be measured.
double step_scale(const projection &proj, double x, double y, double dx, double dy) {
    double lon1 = 0.0;
    double lat1 = 0.0;
    double lon2 = 0.0;
    double lat2 = 0.0;
    if (!ground_point(proj, x, y, lon1, lat1) || !ground_point(proj, x + dx, y + dy, lon2, lat2))
        return 0.0;
    double ground = 0.0;
    geod_inverse(&proj.ellipsoid, lat1, lon1, lat2, lon2, &ground, nullptr, nullptr);
    return ground > 0.0 ? std::hypot(dx, dy) * proj.metres_per_unit / ground : 0.0;
}

} // namespace

map_scale extreme_scale_factor(const std::string &crs, const Cell_head &region) {
    map_scale extreme;
    proj_objects objects;
    projection proj;
    if (!prepare(objects, crs, proj))
        return extreme;
    for (int i = 0; i < net_points; i++)
        for (int j = 0; j < net_points; j++) {
            // The net's points, each with one step east and one step south
            // inside the grid.
            const double x =
                region.west + (region.east - region.west - region.ew_res) * i / (net_points - 1);
            const double y = region.south + region.ns_res +
                             (region.north - region.south - region.ns_res) * j / (net_points - 1);
            for (const double factor : {step_scale(proj, x, y, region.ew_res, 0.0),
                                        step_scale(proj, x, y, 0.0, -region.ns_res)}) {
                // Of factors equal but for rounding, the first one found.
                if (factor > 0.0 &&
                    (!extreme.known ||
                     std::fabs(factor - 1.0) > std::fabs(extreme.factor - 1.0) + 1e-9)) {
                    double longitude = 0.0;
                    double latitude = 0.0;
                    ground_point(proj, x, y, longitude, latitude);
                    extreme = map_scale{true, factor, longitude, latitude};
                }
            }
        }
    return extreme;
}
