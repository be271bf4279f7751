// What an elevation raster adds to a path: the elevations at its ends, its
// mean and 10-85 slope and the Kirpich time of concentration.
#include "lfp.h"

#include "gis.h"
#include "raster.h"
#include "raster_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

// The band's stored values become elevations through its scale and offset;
// its nodata value (of the stored values) and its mask make cells null.
struct elevation_reader::dataset {
    // Owns the dataset; the band and the mask below belong to it and are valid only while it is
    // open.
    GDALDatasetUniquePtr handle;
    GDALRasterBand *band = nullptr;
    bool has_nodata = false;
    double nodata = 0;
    double scale = 1;
    double offset = 0;
    GDALRasterBand *mask = nullptr; // null where the values alone decide
};

namespace {

// The cast to unsigned char matters: tolower is undefined for a negative char, which a unit with a
// degree sign or an accent can contain.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Metres per unit of an elevation band, from its unit's name; metres where
// it names none.
double metres_per_elevation(const char *name, const std::string &unit) {
    // Compared as a whole word without regard to case, so "Feet" matches but "feet (NAVD88)" falls
    // through to the warning and a factor of 1.
    const std::string word = lowered(unit);
    if (word.empty() || word == "m" || word == "metre" || word == "meter" || word == "metres" ||
        word == "meters")
        return 1.0;
    if (word == "ft" || word == "foot" || word == "feet" || word == "international foot")
        return 0.3048;
    // About 0.3048006 m, slightly longer than the international foot: the two differ by some 6 mm
    // over 10,000 feet.
    if (word == "us survey foot" || word == "us-ft" || word == "ftus")
        return 1200.0 / 3937.0;
    G_warning(_("Elevation raster <%s> states the unit <%s>, which is not known; its "
                "elevations are taken as metres"),
              name, unit.c_str());
    return 1.0;
}

float length_at(const raster_map &lengths, grid_cell cell) {
    return lengths
        .cells[static_cast<uint64_t>(cell.row) * lengths.cols + static_cast<uint64_t>(cell.col)];
}

} // namespace

// Gives 1 where the lengths are in metres already or the grid has no system to tell otherwise, and
// the system's own factor for projected units, such as 0.3048 for feet. The 0 for a geographic
// system is a marker, not a factor: degrees have no fixed length, and the reader then leaves
// slopes and times null.
double metres_per_length(const grid_frame &grid, bool in_metres) {
    if (in_metres || !grid.crs)
        return 1.0;
    if (grid.crs->IsGeographic())
        return 0.0;
    return grid.crs->GetLinearUnits();
}

elevation_reader::elevation_reader(const char *name, double metres_per_length)
    : dataset_(std::make_unique<dataset>()), name_(name), metres_per_length_(metres_per_length) {
    // On the grid of the current region, or the run ends here.
    Rast_close(Rast_open_old(name, ""));
    // Opened again through GDAL itself, as the code below needs the band's metadata and its mask,
    // and reads of single cells.
    dataset_->handle.reset(
        GDALDataset::Open(name, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!dataset_->handle)
        G_fatal_error(_("Unable to open raster <%s>: %s"), name, CPLGetLastErrorMsg());
    // On the grid, and in its coordinate system where both state one.
    Region_units units;
    Rast_get_region_units(&units);
    const OGRSpatialReference *crs = dataset_->handle->GetSpatialRef();
    OGRSpatialReference grid_crs;
    // Without this option two equal systems could compare as different merely because one maps its
    // axes in another order.
    const char *const same[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
    if (crs != nullptr && !units.crs.empty() &&
        grid_crs.importFromWkt(units.crs.c_str()) == OGRERR_NONE && !crs->IsSame(&grid_crs, same))
        G_fatal_error(_("Elevation raster <%s> is not in the coordinate system of the flow "
                        "directions"),
                      name);
    dataset_->band = dataset_->handle->GetRasterBand(1);
    // GetNoDataValue returns a number even for a band without nodata, so the flag alone tells
    // whether it counts. The same holds for the scale and the offset below, which otherwise keep
    // their defaults of 1 and 0.
    int has_nodata = 0;
    dataset_->nodata = dataset_->band->GetNoDataValue(&has_nodata);
    dataset_->has_nodata = has_nodata != 0;
    int has_scale = 0;
    int has_offset = 0;
    const double scale = dataset_->band->GetScale(&has_scale);
    const double offset = dataset_->band->GetOffset(&has_offset);
    if (has_scale)
        dataset_->scale = scale;
    if (has_offset)
        dataset_->offset = offset;
    // A mask of the nodata value alone is the comparison above.
    const int flags = dataset_->band->GetMaskFlags();
    // The mask band is kept only where it can say more than the values do, as with an alpha band
    // or a mask of the whole dataset. Otherwise it stays null and saves a second read for each
    // cell.
    if ((flags & GMF_ALL_VALID) == 0 && flags != GMF_NODATA)
        dataset_->mask = dataset_->band->GetMaskBand();
    metres_per_elevation_ = metres_per_elevation(name, dataset_->band->GetUnitType());
    if (metres_per_length_ == 0.0)
        G_warning(_("The grid's lengths are in degrees: the slopes and times of concentration "
                    "are left null (-m gives lengths in metres)"));
}

// Defined here because the dataset struct is complete only in this file, which the unique_ptr
// needs to delete it.
elevation_reader::~elevation_reader() = default;

// Reads one cell and returns its elevation in metres; false for a null cell, with `value` left as
// it was. A failed read ends the run instead, so false never stands for an error.
bool elevation_reader::elevation_at(grid_cell cell, double &value) {
    double read = 0;
    if (dataset_->band->RasterIO(GF_Read, cell.col, cell.row, 1, 1, &read, 1, 1, GDT_Float64, 0, 0,
                                 nullptr) != CE_None)
        G_fatal_error(_("Unable to read elevation raster <%s> at row %d: %s"), name_.c_str(),
                      cell.row + 1, CPLGetLastErrorMsg());
    // The nodata value is compared with the stored number, before scale and offset are applied.
    if (std::isnan(read) || (dataset_->has_nodata && read == dataset_->nodata))
        return false;
    if (dataset_->mask != nullptr) {
        uint8_t valid = 0;
        if (dataset_->mask->RasterIO(GF_Read, cell.col, cell.row, 1, 1, &valid, 1, 1, GDT_Byte, 0,
                                     0, nullptr) != CE_None)
            G_fatal_error(_("Unable to read the mask of elevation raster <%s> at row %d: %s"),
                          name_.c_str(), cell.row + 1, CPLGetLastErrorMsg());
        if (valid == 0)
            return false;
    }
    // With a scale of 0.1, an offset of 100 and feet as the unit, a stored 1234 becomes 223.4
    // feet, which is 68.09 m.
    value = (read * dataset_->scale + dataset_->offset) * metres_per_elevation_;
    return true;
}

// Fills the result in stages, each with a flag: the elevations at the ends, then the slopes, then
// the time. An early return leaves the later flags unset, and a value may be read only where its
// flag is set. The path must hold at least one cell, ordered from source to outlet.
path_slopes elevation_reader::slopes_of(const raster_map &lengths, const flow_path &path) {
    path_slopes slopes;
    const grid_cell source = path.cells.front();
    const grid_cell outlet = path.cells.back();
    if (!elevation_at(source, slopes.source_elevation) ||
        !elevation_at(outlet, slopes.outlet_elevation)) {
        ++without_elevation_;
        return slopes;
    }
    slopes.elevations = true;
    const double length = static_cast<double>(length_at(lengths, outlet));
    // A path of length zero would divide by zero below. It keeps its elevations and is not counted
    // as lacking any.
    if (metres_per_length_ == 0.0 || length <= 0.0)
        return slopes;
    const double metres = length * metres_per_length_;

    // The elevation at a distance from the outlet along the path, linear
    // between the cells around it; a cell's distance is the outlet's length
    // less its own.
    bool known = true;
    auto elevation_along = [&](double distance) {
        size_t i = path.cells.size() - 1; // from the outlet upstream
        // Stops at the pair of cells around the distance. If the cells lie 100, 60, 30 and 0 from
        // the outlet, a distance of 85 passes 30 and 60 and ends between 60 and 100, at 25/40 of
        // the way up; a distance of 10 stays between 0 and 30.
        while (i > 0 &&
               length - static_cast<double>(length_at(lengths, path.cells[i - 1])) < distance)
            --i;
        const grid_cell below = path.cells[i];
        const grid_cell above = path.cells[i > 0 ? i - 1 : 0];
        const double d_below = length - static_cast<double>(length_at(lengths, below));
        const double d_above = length - static_cast<double>(length_at(lengths, above));
        double e_below = 0;
        double e_above = 0;
        if (!elevation_at(below, e_below) || !elevation_at(above, e_above)) {
            // The 0 returned with it is never used, as the flag is tested before either elevation
            // is.
            known = false;
            return 0.0;
        }
        // Holds where the walk reached the source, so that both cells are the same, or where two
        // neighbours have equal lengths. Either would divide by zero.
        if (d_above <= d_below)
            return e_below;
        return e_below + (e_above - e_below) * (distance - d_below) / (d_above - d_below);
    };
    const double e10 = elevation_along(0.10 * length);
    const double e85 = elevation_along(0.85 * length);
    if (!known) {
        // The ends are known here, so their elevations stay in the result and only the slopes are
        // null. The earlier count returns at once, so a path is counted once at most.
        ++without_elevation_;
        return slopes;
    }
    slopes.slopes = true;
    // Metres over metres: a fall from 150 to 50 over 2000 m gives 0.05. The 0.75 below is the
    // share of the path between its 10 % and 85 % points.
    slopes.mean_slope = (slopes.source_elevation - slopes.outlet_elevation) / metres;
    slopes.slope_10_85 = (e85 - e10) / (0.75 * metres);
    // The negative power is infinite for a slope of zero and NaN for a negative one. For 2000 m at
    // a slope of 0.05 the formula, which takes metres, gives about 21.5 minutes.
    if (slopes.mean_slope > 0.0) {
        slopes.kirpich = true;
        slopes.kirpich_minutes =
            0.0195 * std::pow(metres, 0.77) * std::pow(slopes.mean_slope, -0.385);
    } else {
        ++not_descending_;
    }
    return slopes;
}

// Sums up the paths counted by slopes_of so far, in place of a warning for each, so it belongs
// after the last of them.
void elevation_reader::report() const {
    if (without_elevation_ > 0)
        G_warning(_("%llu paths have a null elevation on their way in <%s>: their slopes are "
                    "left null"),
                  static_cast<unsigned long long>(without_elevation_), name_.c_str());
    if (not_descending_ > 0)
        G_warning(_("%llu paths do not descend from source to outlet: their times of "
                    "concentration are left null"),
                  static_cast<unsigned long long>(not_descending_));
}
